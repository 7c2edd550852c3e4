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
    // last one. The document is written beside `path` and renamed over it after every page, so it
    // is always whole. Bi-level TIFF pages are Group 4. False with a reason.
    bool add(const Page& page, const std::filesystem::path& path, FileFormat format, std::string& error);
    // The same for a page already in a bitmap; a PDF page gets `text` (when given) as its
    // invisible text layer.
    bool add(const imaging::PageBitmap& page, const std::filesystem::path& path, FileFormat format, std::string& error,
             const imaging::TextLayer* text = nullptr);

  private:
    std::unique_ptr<imaging::DocumentWriter> writer_;
    std::filesystem::path path_;
    std::filesystem::path part_;
};

} // namespace tovarin::tvscan
