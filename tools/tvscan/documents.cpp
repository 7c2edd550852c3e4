// Pages collected into one document file through the imaging layer's writers.
#include "documents.h"

namespace tovarin::tvscan {

// Gathers pages into one growing document, keeping a single writer for as long as the path stays
// the same. A scanned page is checked, its rows are moved into a bitmap, and the second overload
// hands that bitmap to the writer. The writer starts on a .part file, which takes the final name
// once the first page is in. A call with another path replaces the writer and begins a new
// document.
bool DocumentFile::add(Page& page, const std::filesystem::path& path, FileFormat format, Compression compression,
                       std::string& error) {
    const bool biLevel = page.channels == 1 && page.bitsPerSample == 1;
    const bool grey = page.channels == 1 && page.bitsPerSample == 8;
    const bool colour = page.channels == 3 && page.bitsPerSample == 8;
    if (!biLevel && !grey && !colour) {
        error = "TIFF and PDF documents take bi-level, 8-bit grey and 24-bit colour pages";
        return false;
    }
    const int bits = biLevel ? 1 : grey ? 8 : 24;
    const auto palette = biLevel ? imaging::BiLevelPalette()
                         : grey  ? imaging::GreyPalette()
                                 : std::vector<imaging::PaletteEntry>{};
    // The rows move into the bitmap and back: a page is held once, however large.
    imaging::PageBitmap bitmap;
    if (bitmap.Adopt(static_cast<int>(page.pixels), static_cast<int>(page.lines), bits, std::move(page.data),
                     palette) != imaging::kSuccess) {
        error = "cannot hold the page for " + path.string();
        return false;
    }
    bitmap.SetResolution(page.dpi, page.dpi);
    bitmap.SetSrgb(colour && page.srgb);
    if (colour) bitmap.SetOutputProfile(page.outputProfile);
    const bool added = add(bitmap, path, format, compression, error);
    // The rows go back whether or not the page was added, because the caller may still read them,
    // as a verifying scan does.
    page.data = bitmap.Release();
    return added;
}

bool DocumentFile::add(const imaging::PageBitmap& bitmap, const std::filesystem::path& path, FileFormat format,
                       Compression compression, std::string& error, const imaging::TextLayer* text) {
    std::error_code ec;
    // Format and compression count only here, when the writer is made; later pages for the same
    // path use it as it was set up.
    if (!writer_ || path != path_) {
        path_ = path;
        part_ = path.string() + ".part";
        std::filesystem::remove(part_, ec);
        const int kit = format == FileFormat::Pdf ? imaging::kFormatPdf : imaging::kFormatTiff;
        writer_ = std::make_unique<imaging::DocumentWriter>(part_, kit);
        // Level 1 is libdeflate's fastest; 6 the libraries' default.
        writer_->SetTiffDeflate(compression == Compression::Fast ? 1 : 6);
    }
    const int rc = writer_->AddPage(bitmap, {}, text);
    if (rc != imaging::kSuccess) {
        error = "cannot write " + path.string() + " (result " + std::to_string(rc) + ")";
        return false;
    }
    // The document keeps growing in the file renamed after its first page.
    if (std::filesystem::exists(part_, ec)) std::filesystem::rename(part_, path, ec);
    // From the second page on no .part file is left, so nothing is renamed and ec stays clear.
    if (ec) {
        error = "cannot rename " + part_.string() + ": " + ec.message();
        return false;
    }
    return true;
}

} // namespace tovarin::tvscan
