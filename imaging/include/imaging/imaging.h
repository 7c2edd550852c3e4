// The imaging layer of btnmon: page bitmaps, the page file writers and document detection.
//
// It stands for the imaging kit the button actions were written against: bitmaps whose rows are
// exactly bytes-per-line apart, results as the kit's codes (1 saved, negative codes for failures)
// so the actions can show their message table, and saving that pulls rows through a per-line
// callback for progress and cancel. Nothing here talks to a scanner or shows anything.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imaging/text_layer.h"

namespace tovarin::imaging {

// --- Results --------------------------------------------------------------------------------

// The kit's result codes. Writers map real causes onto them (ENOSPC -> kWriteError, EACCES ->
// kCannotOpen, ...) so that the text shown for a code is true.
enum KitCode : int {
    kSuccess = 1,
    kNoMemory = -1,
    kInvalidBitmap = -2,
    kNoMemoryForImage = -3,
    kSeekError = -4,
    kWriteError = -5,
    kFileNotPresent = -6,
    kReadError = -7,
    kInvalidFileName = -8,
    kInvalidFileFormat = -9,
    kFileNotFound = 2,
    kInvalidSize = -11,
    kSubtypeNotSupported = -12,
    kInvalidParameter = -13,
    kCannotOpen = -14,
    kUnknownCompression = -15,
    kFormatNotAvailable = -16,
    kInvalidQualityFactor = -21,
    kInvalidCompression = -23,
    kInvalidBitsPerPixel = -27,
    kEscapePressed = -29,
    kInternalError = -30,
    kCancelled = -90,
    kUserCancelled = -100,
};


// --- Page bitmap ----------------------------------------------------------------------------

// One palette entry in the kit's order.
struct PaletteEntry {
    std::uint8_t blue = 0;
    std::uint8_t green = 0;
    std::uint8_t red = 0;
    std::uint8_t reserved = 0;
};

// A page: `height` rows of exactly `bytesPerLine` bytes, first row at the lowest address, no
// padding. 1-bit rows are packed most significant bit first; 24-bit pixels are red, green, blue
// in this order (the scanner's order). The bitmap owns its pixels. An empty bitmap (the state
// of a zero-filled kit record) has no pixels and width 0.
class PageBitmap {
  public:
    PageBitmap() = default;

    // Allocates the image: `width` pixels by `height` rows at `bitsPerPixel` (1, 8 or 24), rows of
    // (width * bitsPerPixel + 7) / 8 bytes, zero-filled. `palette` (at most 256 entries) sets the
    // colour count; none for 24 bits. Replaces a previous image. kSuccess, kInvalidSize,
    // kInvalidBitsPerPixel, kInvalidParameter or kNoMemoryForImage.
    [[nodiscard]] int Allocate(int width, int height, int bitsPerPixel,
                               std::span<const PaletteEntry> palette = {});
    // As Allocate, but takes `pixels` (the rows, exactly as many bytes as Allocate would make) as
    // the image instead of allocating one; kInvalidSize when the byte count differs.
    [[nodiscard]] int Adopt(int width, int height, int bitsPerPixel, std::vector<std::uint8_t>&& pixels,
                            std::span<const PaletteEntry> palette = {});
    // Gives the pixels back; the bitmap is empty afterwards.
    [[nodiscard]] std::vector<std::uint8_t> Release();
    // Frees the image; the bitmap is empty afterwards. Safe on an empty bitmap.
    void Free();

    [[nodiscard]] bool Allocated() const { return !pixels_.empty(); }
    // Pixel address, valid until Allocate or Free. Null when empty.
    [[nodiscard]] std::uint8_t* Pixels() { return pixels_.empty() ? nullptr : pixels_.data(); }
    [[nodiscard]] const std::uint8_t* Pixels() const { return pixels_.empty() ? nullptr : pixels_.data(); }
    // Row `y` (0 = first row); null when out of range.
    [[nodiscard]] std::uint8_t* Row(int y);
    [[nodiscard]] const std::uint8_t* Row(int y) const;
    // Copies up to `byteCount` bytes of row `y` into `buffer`; returns the number copied (0 when
    // the row does not exist).
    std::size_t CopyRow(std::uint8_t* buffer, int y, std::size_t byteCount) const;

    [[nodiscard]] int Width() const { return width_; }
    [[nodiscard]] int Height() const { return height_; }
    [[nodiscard]] int BitsPerPixel() const { return bitsPerPixel_; }
    [[nodiscard]] std::size_t BytesPerLine() const { return bytesPerLine_; }
    [[nodiscard]] int ColourCount() const { return static_cast<int>(palette_.size()); }
    [[nodiscard]] const std::vector<PaletteEntry>& Palette() const { return palette_; }
    [[nodiscard]] int XResolution() const { return xResolution_; }
    [[nodiscard]] int YResolution() const { return yResolution_; }
    void SetResolution(int x, int y) {
        xResolution_ = x;
        yResolution_ = y;
    }
    // Whether a 24-bit page's colours are sRGB (a colour-corrected scan): TIFF files then embed
    // the sRGB profile. Allocate and Free clear it.
    [[nodiscard]] bool Srgb() const { return srgb_; }
    void SetSrgb(bool srgb) { srgb_ = srgb; }
    // The ICC profile of a 24-bit page's colours when they were converted into a space other than
    // sRGB: page files embed it in place of the sRGB profile. Shared and never changed once set;
    // null when none. Allocate and Free clear it.
    [[nodiscard]] const std::shared_ptr<const std::vector<std::uint8_t>>& OutputProfile() const {
        return outputProfile_;
    }
    void SetOutputProfile(std::shared_ptr<const std::vector<std::uint8_t>> profile) {
        outputProfile_ = std::move(profile);
    }

    // True when the palette is the two-colour white/black or black/white pair or a grey ramp:
    // the writers store such pages as bi-level or grey rather than as palette images.
    [[nodiscard]] bool PaletteIsGrey() const;
    // True when palette entry 0 is white (a bi-level page whose 0 bits are paper).
    [[nodiscard]] bool ZeroIsWhite() const;

  private:
    std::vector<std::uint8_t> pixels_;
    std::vector<PaletteEntry> palette_;
    int width_ = 0;
    int height_ = 0;
    int bitsPerPixel_ = 0;
    std::size_t bytesPerLine_ = 0;
    int xResolution_ = 0;
    int yResolution_ = 0;
    bool srgb_ = false;
    std::shared_ptr<const std::vector<std::uint8_t>> outputProfile_;
};

// Palettes the scanner's page types use: entry 0 white, entry 1 black; grey ramp entry i = grey i.
[[nodiscard]] std::vector<PaletteEntry> BiLevelPalette();
[[nodiscard]] std::vector<PaletteEntry> GreyPalette();

// --- Saving ---------------------------------------------------------------------------------

// The kit's file format codes, and PDF, which the kit had not.
enum FileFormat : int {
    kFormatPcx = 1,
    kFormatTiff = 3,
    kFormatBmp = 6,
    kFormatJpeg = 10,
    kFormatTiffG4 = 29,
    kFormatPdf = 1000,
};

// The kit's quality factor 10, the value the actions pass, is JPEG quality 90: small files with
// text that stays sharp.
constexpr int kDefaultQualityFactor = 10;
[[nodiscard]] int JpegQualityFor(int qualityFactor);

// Supplies rows while saving: fill `buffer` with `rowCount` rows of the bitmap's bytes per line,
// starting at row `firstRow`. Return false to stop the save (it then fails with kUserCancelled).
using LineCallback =
    std::function<bool(const PageBitmap& page, std::uint8_t* buffer, int firstRow, int rowCount)>;

// Saves `page` as `format` at `path`. `bitsPerPixel` 0 keeps the page's depth; otherwise it must
// equal it. Without a callback the rows come straight from the bitmap. The file is written under a
// temporary name in the same folder and renamed to `path` only when complete; an existing file at
// `path` is never replaced (kCannotOpen). Every format records the page's resolution.
// `text`, when given, is laid over a PDF page as its invisible, searchable text (other formats
// ignore it). Returns kSuccess or a negative kit code.
[[nodiscard]] int SaveBitmap(const std::filesystem::path& path, const PageBitmap& page, int format,
                             int bitsPerPixel, int qualityFactor, const LineCallback& callback = {},
                             const TextLayer* text = nullptr);

// A file of several pages (multi-page TIFF, TIFF G4 or PDF), written page by page: each page's
// image goes to the file once, as soon as the page is coded, and what must come last (the PDF
// page tree and trailer, the TIFF directory chain) ends the file again after every page. Memory
// stays at one page's coding plus a few bytes a page, whatever the page count. The file has its
// final name from the first page on and is a whole document after every page. A page that fails
// (a full disk, a cancel) is cut off again, leaving the document of the pages before; when that
// cannot be done the file is removed, so a broken document is never left. The first AddPage
// refuses a path that is already taken.
class DocumentWriter {
  public:
    DocumentWriter(std::filesystem::path path, int format, int qualityFactor = kDefaultQualityFactor);
    ~DocumentWriter();
    DocumentWriter(const DocumentWriter&) = delete;
    DocumentWriter& operator=(const DocumentWriter&) = delete;

    // Multi-page TIFF: 1-9 deflates pages other than 1-bit ones at that level with the horizontal
    // predictor and codes 1-bit pages in group 4; 0 (the default) keeps the format's own coding
    // (kFormatTiff uncompressed, kFormatTiffG4 group 4). Set before the first page. PDF ignores it.
    void SetTiffDeflate(int level);

    // Adds `page`. `text`, when given, is the page's recognised text (borrowed for the call), laid
    // over a PDF page's image as invisible, searchable text (TIFF ignores it).
    [[nodiscard]] int AddPage(const PageBitmap& page, const LineCallback& callback = {},
                              const TextLayer* text = nullptr);
    [[nodiscard]] int PageCount() const;
    [[nodiscard]] const std::filesystem::path& Path() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// --- What every page file writer shares ------------------------------------------------------

// Rows per strip of an uncompressed or deflated TIFF page with rows of `bytesPerLine` bytes:
// strips of about 64 KB (at least one row), few enough to keep the strip table small and
// small enough to be written as the rows arrive.
[[nodiscard]] std::uint32_t TiffRowsPerStrip(std::size_t bytesPerLine);

// The sRGB colour profile, as Little CMS builds it, that files of sRGB pages embed. Built once; the
// reference stays valid for the life of the process. Empty when it could not be built.
[[nodiscard]] const std::vector<std::uint8_t>& SrgbIccProfile();

// --- Document detection ---------------------------------------------------------------------

// Bounding rectangle in image pixels, top-down; right and bottom are exclusive. Empty when
// right <= left or bottom <= top.
struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    [[nodiscard]] bool Empty() const { return right <= left || bottom <= top; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// A 24-bit image of the prescan: rows `stride` bytes apart, first row at the top, pixels in the
// order blue, green, red.
struct ImageView {
    const std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    std::size_t stride = 0;
};

// Finds the document against the scanner's background: the background's colour is estimated
// from the image border, and the rectangle bounds the pixels that differ from it clearly, with
// isolated specks ignored. A document darker or lighter than the background both work. The
// whole image when no background shows at the border; empty for an image without a document.
[[nodiscard]] Rect FindDocument(const ImageView& image);

} // namespace tovarin::imaging
