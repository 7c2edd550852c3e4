// Pages collected into one document file: a multi-page TIFF or a PDF.
#pragma once

#include "image_files.h"
#include "options.h"

#include "imaging/imaging.h"

#include <filesystem>
#include <memory>
#include <string>

namespace tovarin::tvscan {

class DocumentFile {
  public:
    // Adds `page` to the document at `path`, starting a new document when `path` differs from the
    // last one. The page's image goes to the file at once and the file is a whole document after
    // every page; the first page is written beside `path` and renamed over it. TIFF pages other
    // than bi-level ones are deflated at `compression`'s level with the horizontal predictor,
    // bi-level pages are Group 4. The page's rows are lent to the writer and given back. False
    // with a reason.
    bool add(Page& page, const std::filesystem::path& path, FileFormat format, Compression compression,
             std::string& error);
    // The same for a page already in a bitmap; a PDF page gets `text` (when given) as its
    // invisible text layer.
    bool add(const imaging::PageBitmap& page, const std::filesystem::path& path, FileFormat format,
             Compression compression, std::string& error, const imaging::TextLayer* text = nullptr);

  private:
    std::unique_ptr<imaging::DocumentWriter> writer_;
    std::filesystem::path path_;
    std::filesystem::path part_;
};

} // namespace tovarin::tvscan
