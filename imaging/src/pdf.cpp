// PDF writer on libharu: bi-level pages as group 4, grey and colour pages as their JPEG stream;
// the page size follows from the pixels and the resolution.
#include "writers.h"

#include <hpdf.h>

namespace tovarin::imaging::detail {
namespace {

// Turns pages into PDF in two steps: EncodePdfPage codes one page into a PdfPage that stands apart
// from its rows, and WritePdf builds a whole document from a list of them through libharu. The
// error handler only sets a flag and returns, so WritePdf has to test that flag after groups of
// libharu calls. The document is put together in libharu's own stream first and copied to the
// Output in chunks once complete, so a failure before that leaves the Output untouched.
void OnError(HPDF_STATUS, HPDF_STATUS, void* data) {
    *static_cast<bool*>(data) = true;
}

struct Document {
    // libharu keeps the flag's address for as long as the document lives, so the flag must outlive
    // it: WritePdf declares it before the Document.
    explicit Document(bool* failed) : doc(HPDF_New(OnError, failed)) {}
    ~Document() {
        if (doc != nullptr) HPDF_Free(doc);
    }
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    HPDF_Doc doc;
};

} // namespace

int EncodePdfPage(RowSource& rows, int quality, PdfPage& out) {
    const PageBitmap& page = rows.Page();
    out.width = page.Width();
    out.height = page.Height();
    // At 72 a pixel becomes one point, and the divisor in WritePdf is never zero.
    out.xResolution = page.XResolution() > 0 ? page.XResolution() : 72;
    out.yResolution = page.YResolution() > 0 ? page.YResolution() : 72;
    out.biLevel = page.BitsPerPixel() == 1;
    if (!out.biLevel) return EncodeJpeg(rows, quality, out.data);
    // Rows with 1 = black, whatever the page's own palette says.
    const bool invert = !page.ZeroIsWhite();
    // WritePdf reads these rows back with a stride of (width + 7) / 8, so that is the line length
    // the data has to have.
    const std::size_t line = page.BytesPerLine();
    out.data.resize(line * static_cast<std::size_t>(page.Height()));
    for (int y = 0; y < page.Height(); ++y) {
        const std::uint8_t* row = rows.Get(y);
        if (row == nullptr) return kUserCancelled;
        std::uint8_t* dst = out.data.data() + line * static_cast<std::size_t>(y);
        for (std::size_t i = 0; i < line; ++i)
            dst[i] = invert ? static_cast<std::uint8_t>(~row[i]) : row[i];
    }
    return kSuccess;
}

int WritePdf(const std::vector<PdfPage>& pages, Output& out) {
    bool failed = false;
    Document d(&failed);
    if (d.doc == nullptr) return kNoMemory;
    // Image compression turns the bi-level pages into group 4; JPEG streams pass unchanged.
    HPDF_SetCompressionMode(d.doc, HPDF_COMP_IMAGE);
    for (const PdfPage& p : pages) {
        HPDF_Image image = nullptr;
        if (p.biLevel) {
            const auto line = static_cast<HPDF_UINT>((p.width + 7) / 8);
            // libharu codes these rows as group 4; with 1 = black it wants black_is1 false.
            image = HPDF_Image_LoadRaw1BitImageFromMem(d.doc, p.data.data(), static_cast<HPDF_UINT>(p.width),
                                                       static_cast<HPDF_UINT>(p.height), line, HPDF_FALSE,
                                                       HPDF_TRUE);
        } else {
            image = HPDF_LoadJpegImageFromMem(d.doc, p.data.data(), static_cast<HPDF_UINT>(p.data.size()));
        }
        if (image == nullptr || failed) return kInternalError;
        HPDF_Page pdfPage = HPDF_AddPage(d.doc);
        // A point is 1/72 inch: 2480 pixels at 300 dpi give 595.2 points.
        const HPDF_REAL w = static_cast<HPDF_REAL>(p.width) * 72.0f / static_cast<HPDF_REAL>(p.xResolution);
        const HPDF_REAL h = static_cast<HPDF_REAL>(p.height) * 72.0f / static_cast<HPDF_REAL>(p.yResolution);
        HPDF_Page_SetWidth(pdfPage, w);
        HPDF_Page_SetHeight(pdfPage, h);
        HPDF_Page_DrawImage(pdfPage, image, 0, 0, w, h);
        if (failed) return kInternalError;
    }
    if (HPDF_SaveToStream(d.doc) != HPDF_OK || failed) return kNoMemory;
    HPDF_ResetStream(d.doc);
    std::vector<HPDF_BYTE> chunk(1 << 16);
    for (;;) {
        // n carries the room in the chunk in and the bytes read out, so it is set afresh for each
        // read.
        HPDF_UINT32 n = static_cast<HPDF_UINT32>(chunk.size());
        const HPDF_STATUS st = HPDF_ReadFromStream(d.doc, chunk.data(), &n);
        // The read that reports the end can still bring bytes, so they are written before the
        // status is looked at.
        if (n > 0 && !out.Write(chunk.data(), n)) return KitCodeForErrno(out.Error());
        if (st == HPDF_STREAM_EOF) break;
        if (st != HPDF_OK) return kInternalError;
    }
    return kSuccess;
}

} // namespace tovarin::imaging::detail
