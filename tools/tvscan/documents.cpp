// Pages collected into one document file through the imaging layer's writers.
#include "documents.h"

#include "document_steps.h"

#include <algorithm>

namespace tovarin::tvscan {

bool DocumentFile::add(const Page& page, const std::filesystem::path& path, FileFormat format,
                       std::string& error) {
    imaging::PageBitmap bitmap;
    if (!toBitmap(page, bitmap, error)) {
        error = "TIFF and PDF documents: " + error + " (" + path.string() + ")";
        return false;
    }
    return add(bitmap, path, format, error);
}

bool DocumentFile::add(const imaging::PageBitmap& bitmap, const std::filesystem::path& path, FileFormat format,
                       std::string& error, const imaging::TextLayer* text) {
    const bool biLevel = bitmap.BitsPerPixel() == 1;
    std::error_code ec;
    if (!writer_ || path != path_) {
        path_ = path;
        part_ = path.string() + ".part";
        std::filesystem::remove(part_, ec);
        const int kit = format == FileFormat::Pdf ? imaging::kFormatPdf
                        : biLevel                 ? imaging::kFormatTiffG4
                                                  : imaging::kFormatTiff;
        writer_ = std::make_unique<imaging::DocumentWriter>(part_, kit);
    }
    const int rc = writer_->AddPage(bitmap, {}, text);
    if (rc != imaging::kSuccess) {
        error = "cannot write " + path.string() + " (result " + std::to_string(rc) + ")";
        return false;
    }
    // A growing TIFF keeps its pages in the file already renamed; a PDF is new after each page.
    if (std::filesystem::exists(part_, ec)) std::filesystem::rename(part_, path, ec);
    if (ec) {
        error = "cannot rename " + part_.string() + ": " + ec.message();
        return false;
    }
    return true;
}

} // namespace tovarin::tvscan
