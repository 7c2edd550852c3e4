// Feeds arbitrary bytes to tvcolor's image readers (PNG, TIFF, binary PNM) through a file in memory.
#include "image_io.h"

#include <sys/mman.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The readers take a path: an anonymous in-memory file serves as one, without touching the disk.
    static const int fd = [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        return ::memfd_create("image", MFD_CLOEXEC);
    }();
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // A small pixel limit keeps every run quick; the size checks work the same at any limit.
    tovarin::tvcolor::Image image;
    std::string error;
    try {
        if (tovarin::tvcolor::readImage(path, image, error, 1u << 20)) {
            // Whatever a reader accepts must be exactly as large as it says.
            const std::size_t expected = image.pixelCount() * 3 * static_cast<std::size_t>(image.bits / 8);
            if (image.data.size() != expected || (image.bits != 8 && image.bits != 16)) __builtin_trap();
        }
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
