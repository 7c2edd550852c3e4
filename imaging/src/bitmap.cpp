// Page bitmaps and their palettes.
#include "imaging/imaging.h"

#include <cstring>
#include <new>

namespace tovarin::imaging {

namespace {

// The checks Allocate and Adopt share; kSuccess with the row length in `bytesPerLine`.
int CheckShape(int width, int height, int bitsPerPixel, std::span<const PaletteEntry> palette,
               std::size_t& bytesPerLine) {
    // The row length below and the palette limits that follow rest on these three depths.
    if (bitsPerPixel != 1 && bitsPerPixel != 8 && bitsPerPixel != 24) return kInvalidBitsPerPixel;
    if (width <= 0 || height <= 0) return kInvalidSize;
    // A palette may be missing or shorter than the depth allows, but not longer: a 1-bit page
    // takes at most 2 entries, an 8-bit page 256, a 24-bit page none.
    if (palette.size() > 256 || (bitsPerPixel == 24 && !palette.empty()) ||
        (bitsPerPixel == 1 && palette.size() > 2))
        return kInvalidParameter;
    // Rows end on a whole byte with no further padding: 10 pixels take (10 + 7) / 8 = 2 bytes at 1
    // bit and 30 at 24 bits. Widening before the product keeps a wide row from overflowing int.
    bytesPerLine = (static_cast<std::size_t>(width) * static_cast<std::size_t>(bitsPerPixel) + 7) / 8;
    return kSuccess;
}

} // namespace

// Works on a local buffer and touches the members only once it exists, so an error code leaves the
// former page as it was.
int PageBitmap::Allocate(int width, int height, int bitsPerPixel, std::span<const PaletteEntry> palette) {
    std::size_t bytesPerLine = 0;
    if (const int rc = CheckShape(width, height, bitsPerPixel, palette, bytesPerLine); rc != kSuccess) return rc;
    std::vector<std::uint8_t> pixels;
    try {
        // Zero bytes are white on a 1-bit page without a palette and black on 8- and 24-bit ones.
        // A size beyond what the vector can hold throws length_error rather than bad_alloc, hence
        // both handlers.
        pixels.assign(bytesPerLine * static_cast<std::size_t>(height), 0);
    } catch (const std::bad_alloc&) {
        return kNoMemoryForImage;
    } catch (const std::length_error&) {
        return kNoMemoryForImage;
    }
    pixels_ = std::move(pixels);
    palette_.assign(palette.begin(), palette.end());
    width_ = width;
    height_ = height;
    bitsPerPixel_ = bitsPerPixel;
    bytesPerLine_ = bytesPerLine;
    // The colour description belonged to the former pixels and must not carry over.
    srgb_ = false;
    outputProfile_.reset();
    return kSuccess;
}

int PageBitmap::Adopt(int width, int height, int bitsPerPixel, std::vector<std::uint8_t>&& pixels,
                      std::span<const PaletteEntry> palette) {
    std::size_t bytesPerLine = 0;
    if (const int rc = CheckShape(width, height, bitsPerPixel, palette, bytesPerLine); rc != kSuccess) return rc;
    // The size must match exactly, since Row steps by the unpadded length: 10 x 4 pixels at 1 bit
    // need 8 bytes. Returning before the move leaves the caller's vector untouched.
    if (pixels.size() != bytesPerLine * static_cast<std::size_t>(height)) return kInvalidSize;
    // Clears the colour flag and profile too, which are not set again below.
    Free();
    pixels_ = std::move(pixels);
    palette_.assign(palette.begin(), palette.end());
    width_ = width;
    height_ = height;
    bitsPerPixel_ = bitsPerPixel;
    bytesPerLine_ = bytesPerLine;
    return kSuccess;
}

std::vector<std::uint8_t> PageBitmap::Release() {
    // Moved out first, because Free drops whatever storage is still held. An empty page gives an
    // empty vector.
    std::vector<std::uint8_t> pixels = std::move(pixels_);
    Free();
    return pixels;
}

void PageBitmap::Free() {
    // Swapping with a temporary gives the memory back, where clear() would keep the capacity.
    std::vector<std::uint8_t>().swap(pixels_);
    palette_.clear();
    width_ = height_ = bitsPerPixel_ = 0;
    bytesPerLine_ = 0;
    srgb_ = false;
    outputProfile_.reset();
}

std::uint8_t* PageBitmap::Row(int y) {
    if (y < 0 || y >= height_ || pixels_.empty()) return nullptr;
    return pixels_.data() + static_cast<std::size_t>(y) * bytesPerLine_;
}

const std::uint8_t* PageBitmap::Row(int y) const {
    if (y < 0 || y >= height_ || pixels_.empty()) return nullptr;
    return pixels_.data() + static_cast<std::size_t>(y) * bytesPerLine_;
}

std::size_t PageBitmap::CopyRow(std::uint8_t* buffer, int y, std::size_t byteCount) const {
    const std::uint8_t* row = Row(y);
    if (row == nullptr || buffer == nullptr) return 0;
    // Clamped to the row; the count returned tells a caller with a larger buffer where the copied
    // bytes end.
    const std::size_t n = byteCount < bytesPerLine_ ? byteCount : bytesPerLine_;
    std::memcpy(buffer, row, n);
    return n;
}

bool PageBitmap::PaletteIsGrey() const {
    if (bitsPerPixel_ == 1) {
        // Either order of black and white passes for 1-bit pages; which one it is comes from
        // ZeroIsWhite. An 8-bit palette must map each index to itself, so a reversed or shortened
        // grey ramp fails.
        if (palette_.empty()) return true;
        if (palette_.size() != 2) return false;
        auto grey = [](const PaletteEntry& e, std::uint8_t v) {
            return e.red == v && e.green == v && e.blue == v;
        };
        return (grey(palette_[0], 255) && grey(palette_[1], 0)) ||
               (grey(palette_[0], 0) && grey(palette_[1], 255));
    }
    if (bitsPerPixel_ != 8) return false;
    if (palette_.empty()) return true;
    if (palette_.size() != 256) return false;
    for (std::size_t i = 0; i < 256; ++i) {
        const auto v = static_cast<std::uint8_t>(i);
        if (palette_[i].red != v || palette_[i].green != v || palette_[i].blue != v) return false;
    }
    return true;
}

bool PageBitmap::ZeroIsWhite() const {
    if (palette_.empty()) return bitsPerPixel_ == 1; // the scanner's bi-level convention
    return palette_[0].red == 255 && palette_[0].green == 255 && palette_[0].blue == 255;
}

// The same meaning of bits as a 1-bit page without a palette has, so writing it out does not
// change the picture.
std::vector<PaletteEntry> BiLevelPalette() {
    return {PaletteEntry{255, 255, 255, 0}, PaletteEntry{0, 0, 0, 0}};
}

std::vector<PaletteEntry> GreyPalette() {
    std::vector<PaletteEntry> palette(256);
    for (std::size_t i = 0; i < 256; ++i) {
        const auto v = static_cast<std::uint8_t>(i);
        palette[i] = PaletteEntry{v, v, v, 0};
    }
    return palette;
}

} // namespace tovarin::imaging
