// TIFF writer on libtiff: uncompressed, group 4 or deflated with the horizontal predictor, one
// directory per page, resolution in inches.
#include "writers.h"

#include <algorithm>
#include <cerrno>
#include <tiffio.h>
#include <unistd.h>

namespace tovarin::imaging {

std::uint32_t TiffRowsPerStrip(std::size_t bytesPerLine) {
    constexpr std::size_t kStripBytes = 64 * 1024;
    const std::size_t rows = kStripBytes / std::max<std::size_t>(bytesPerLine, 1);
    return static_cast<std::uint32_t>(std::max<std::size_t>(rows, 1));
}

} // namespace tovarin::imaging

namespace tovarin::imaging::detail {

TiffFile::~TiffFile() {
    static_cast<void>(Close());
}

int TiffFile::Open(int fd, const std::filesystem::path& name, bool append) {
    // libtiff closes what it is given; the pending file keeps its own descriptor.
    const int own = ::dup(fd);
    if (own < 0) return KitCodeForErrno(errno);
    if (::lseek(own, 0, SEEK_SET) != 0) {
        ::close(own);
        return KitCodeForErrno(errno);
    }
    TIFF* tif = TIFFFdOpen(own, name.c_str(), append ? "a" : "w");
    if (tif == nullptr) {
        ::close(own);
        return kCannotOpen;
    }
    tiff_ = tif;
    return kSuccess;
}

int TiffFile::WritePage(RowSource& rows, const TiffCoding& coding, int pageNumber) {
    auto* tif = static_cast<TIFF*>(tiff_);
    if (tif == nullptr) return kInvalidParameter;
    const PageBitmap& page = rows.Page();
    const int bpp = page.BitsPerPixel();
    const bool g4 = coding.g4 && bpp == 1;
    if (coding.g4 && bpp != 1 && coding.deflateLevel == 0) return kInvalidBitsPerPixel;
    const bool deflate = !g4 && coding.deflateLevel > 0;
    const auto width = static_cast<std::uint32_t>(page.Width());
    const auto height = static_cast<std::uint32_t>(page.Height());
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, bpp == 24 ? 3 : 1);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bpp == 1 ? 1 : 8);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_COMPRESSION,
                 g4 ? COMPRESSION_CCITTFAX4 : deflate ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE);
    if (deflate) {
        TIFFSetField(tif, TIFFTAG_ZIPQUALITY, coding.deflateLevel);
        // Whole strips let libtiff deflate through libdeflate, about twice as fast as zlib; the
        // predictor turns smooth scanned areas into small differences that pack tighter.
#ifdef TIFFTAG_DEFLATE_SUBCODEC
        TIFFSetField(tif, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_LIBDEFLATE);
#endif
        if (bpp != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    }
    std::vector<std::uint16_t> map[3];
    if (bpp == 24) {
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        if (page.OutputProfile() != nullptr || page.Srgb()) {
            const auto& profile = page.OutputProfile() != nullptr ? *page.OutputProfile() : SrgbIccProfile();
            if (profile.empty()) return kInternalError;
            TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(profile.size()), profile.data());
        }
    } else if (bpp == 1) {
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                     page.ZeroIsWhite() ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
    } else if (page.PaletteIsGrey()) {
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    } else {
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
        for (auto& m : map)
            m.assign(256, 0);
        const auto& palette = page.Palette();
        for (std::size_t i = 0; i < palette.size(); ++i) {
            map[0][i] = static_cast<std::uint16_t>(palette[i].red * 257);
            map[1][i] = static_cast<std::uint16_t>(palette[i].green * 257);
            map[2][i] = static_cast<std::uint16_t>(palette[i].blue * 257);
        }
        TIFFSetField(tif, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
    }
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(page.XResolution()));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<float>(page.YResolution()));
    // A group 4 page is one strip: its coding refers each line to the one before.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, g4 ? height : TiffRowsPerStrip(page.BytesPerLine()));
    if (pageNumber > 0) {
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        // The total is not known while a batch is scanned.
        TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(pageNumber - 1),
                     static_cast<std::uint16_t>(0));
    }
    // Rows gather into whole strips (one row for group 4, whose coder takes rows one by one).
    const std::size_t line = page.BytesPerLine();
    const std::uint32_t stripRows = g4 ? 1 : TiffRowsPerStrip(line);
    std::vector<std::uint8_t> strip(line * stripRows);
    std::uint32_t filled = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = rows.Get(static_cast<int>(y));
        if (row == nullptr) return kUserCancelled;
        std::copy(row, row + line, strip.begin() + static_cast<std::ptrdiff_t>(line * filled));
        ++filled;
        errno = 0;
        if (g4) {
            if (TIFFWriteScanline(tif, strip.data(), y, 0) < 0) return KitCodeForErrno(errno);
            filled = 0;
        } else if (filled == stripRows || y + 1 == height) {
            const auto size = static_cast<tmsize_t>(line * filled);
            if (TIFFWriteEncodedStrip(tif, y / stripRows, strip.data(), size) < 0) return KitCodeForErrno(errno);
            filled = 0;
        }
    }
    errno = 0;
    if (!TIFFWriteDirectory(tif)) return KitCodeForErrno(errno);
    errno = 0;
    if (!TIFFFlush(tif)) return KitCodeForErrno(errno);
    return kSuccess;
}

int TiffFile::Close() {
    // Every page was flushed and checked when written; closing has nothing left to report.
    if (tiff_ != nullptr) TIFFClose(static_cast<TIFF*>(tiff_));
    tiff_ = nullptr;
    return kSuccess;
}

} // namespace tovarin::imaging::detail
