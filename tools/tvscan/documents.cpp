// Pages collected into one document file through the imaging layer's writers.
#include "documents.h"

#include <algorithm>

namespace tovarin::tvscan {

bool DocumentFile::add(const Page& page, const std::filesystem::path& path, FileFormat format,
                       std::string& error) {
    const bool biLevel = page.channels == 1 && page.bitsPerSample == 1;
    const bool grey = page.channels == 1 && page.bitsPerSample == 8;
    const bool colour = page.channels == 3 && page.bitsPerSample == 8;
    if (!biLevel && !grey && !colour) {
        error = "TIFF and PDF documents take bi-level, 8-bit grey and 24-bit colour pages";
        return false;
    }
    imaging::PageBitmap bitmap;
    const int bits = biLevel ? 1 : grey ? 8 : 24;
    const auto palette = biLevel ? imaging::BiLevelPalette()
                         : grey  ? imaging::GreyPalette()
                                 : std::vector<imaging::PaletteEntry>{};
    if (bitmap.Allocate(static_cast<int>(page.pixels), static_cast<int>(page.lines), bits, palette) !=
            imaging::kSuccess ||
        bitmap.BytesPerLine() != page.bytesPerLine) {
        error = "cannot hold the page for " + path.string();
        return false;
    }
    bitmap.SetResolution(page.dpi, page.dpi);
    bitmap.SetSrgb(colour && page.srgb);
    if (colour)
        bitmap.SetOutputProfile(page.outputProfile);
    std::copy(page.data.begin(), page.data.end(), bitmap.Pixels());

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
    const int rc = writer_->AddPage(bitmap);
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
