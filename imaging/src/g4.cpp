// Group 4 coding of 1-bit pages by libtiff's CCITT coder, for documents that hold the code
// without a TIFF around it: the page goes through a TIFF in an anonymous memory file and its one
// strip comes back raw.
#include "writers.h"

#include <cerrno>
#include <memory>
#include <sys/mman.h>
#include <tiffio.h>
#include <unistd.h>

namespace tovarin::imaging::detail {
namespace {

struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// libtiff closes the descriptor it is given; each opening gets its own.
TiffHandle OpenOn(int fd, const char* mode) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return nullptr;
    const int own = ::dup(fd);
    if (own < 0) return nullptr;
    TIFF* tif = TIFFFdOpen(own, "g4", mode);
    if (tif == nullptr) ::close(own);
    return TiffHandle(tif);
}

} // namespace

int EncodeG4(RowSource& rows, std::vector<std::uint8_t>& out) {
    const PageBitmap& page = rows.Page();
    if (page.BitsPerPixel() != 1) return kInvalidBitsPerPixel;
    platform::UniqueFd memory(::memfd_create("g4", MFD_CLOEXEC));
    if (!memory) return KitCodeForErrno(errno);
    {
        TiffHandle tif = OpenOn(memory.get(), "w");
        if (!tif) return kNoMemory;
        TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(page.Width()));
        TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(page.Height()));
        TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        // The coder codes 1 bits as black under this photometric; the page's own sense is applied
        // below.
        TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(page.Height()));
        const bool invert = !page.ZeroIsWhite();
        std::vector<std::uint8_t> line(page.BytesPerLine());
        for (int y = 0; y < page.Height(); ++y) {
            const std::uint8_t* row = rows.Get(y);
            if (row == nullptr) return kUserCancelled;
            for (std::size_t i = 0; i < line.size(); ++i)
                line[i] = invert ? static_cast<std::uint8_t>(~row[i]) : row[i];
            if (TIFFWriteScanline(tif.get(), line.data(), static_cast<std::uint32_t>(y), 0) < 0)
                return kInternalError;
        }
        if (!TIFFWriteDirectory(tif.get())) return kInternalError;
    }
    TiffHandle tif = OpenOn(memory.get(), "r");
    if (!tif) return kInternalError;
    const tmsize_t size = TIFFRawStripSize(tif.get(), 0);
    if (size <= 0) return kInternalError;
    out.resize(static_cast<std::size_t>(size));
    if (TIFFReadRawStrip(tif.get(), 0, out.data(), size) != size) return kInternalError;
    return kSuccess;
}

} // namespace tovarin::imaging::detail
