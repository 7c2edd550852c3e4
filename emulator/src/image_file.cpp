// A user's PNG or binary PNM file as a scannable document.
#include <png.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "emulator/document.h"

namespace tovarin::emulator {
namespace {

// Decodes an image file into 8-bit RGB pixels and serves them as a Document measured in 1/1200
// inch. loadImageDocument checks the resolution, picks a reader from the first byte and moves the
// reader's pixels into a Bitmap. Both readers fill the same outputs, and on failure they set the
// error text and return false, which becomes a null document.
constexpr std::size_t kMaxPixels = std::size_t{1} << 28; // refuse absurd headers before allocating

class Bitmap final : public Document {
  public:
    Bitmap(std::uint32_t pw, std::uint32_t ph, unsigned dpi, std::vector<Rgb> pixels)
        : pw_(pw), ph_(ph), dpi_(dpi), pixels_(std::move(pixels)) {}
    std::uint32_t width() const override {
        // The product is widened to 64 bits before dividing: 2550 pixels at 300 dpi give 10200
        // units, and fractions are dropped.
        return static_cast<std::uint32_t>(std::uint64_t{pw_} * 1200 / dpi_);
    }
    std::uint32_t length() const override {
        return static_cast<std::uint32_t>(std::uint64_t{ph_} * 1200 / dpi_);
    }
    Rgb sample(std::uint32_t x, std::uint32_t y) const override {
        // Picks the pixel covering the position without interpolation: x = 7 at 300 dpi gives 7 *
        // 300 / 1200 = 1. Positions past the edge repeat the last pixel. The subtraction needs a
        // nonzero size, which both readers enforce.
        const auto px = std::min<std::uint64_t>(pw_ - 1, std::uint64_t{x} * dpi_ / 1200);
        const auto py = std::min<std::uint64_t>(ph_ - 1, std::uint64_t{y} * dpi_ / 1200);
        return pixels_[py * pw_ + px];
    }

  private:
    std::uint32_t pw_, ph_;
    unsigned dpi_;
    std::vector<Rgb> pixels_;
};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

bool readPng(const std::filesystem::path& path, std::uint32_t& w, std::uint32_t& h, std::vector<Rgb>& out,
             std::string& error) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = "cannot open " + path.string();
        return false;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_stdio(&image, file.get()) == 0) {
        error = "not a readable PNG file: " + path.string();
        return false;
    }
    // Beginning the read parses just the header, so the size can be rejected before any pixel
    // buffer exists. Leaving before the finishing call means the libpng state must be freed by
    // hand.
    if (image.width == 0 || image.height == 0 || std::size_t{image.width} * image.height > kMaxPixels) {
        png_image_free(&image);
        error = "PNG image size not supported: " + path.string();
        return false;
    }
    // The format must be set before PNG_IMAGE_SIZE, which depends on it. It also makes libpng
    // convert grey, palette and 16-bit files to three bytes per pixel.
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> buffer(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, buffer.data(), 0, nullptr) == 0) {
        error = std::string("PNG decoding failed: ") + image.message;
        png_image_free(&image);
        return false;
    }
    w = image.width;
    h = image.height;
    out.resize(std::size_t{w} * h);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = {buffer[3 * i], buffer[3 * i + 1], buffer[3 * i + 2]};
    }
    return true;
}

// Skips whitespace and any run of '#' lines before a number. The character after the digits stays
// unread, which readPnm relies on to find the raster.
bool readToken(std::istream& in, unsigned long& value) {
    in >> std::ws;
    while (in.peek() == '#') {
        std::string comment;
        std::getline(in, comment);
        in >> std::ws;
    }
    return static_cast<bool>(in >> value);
}

bool readPnm(const std::filesystem::path& path, std::uint32_t& w, std::uint32_t& h, std::vector<Rgb>& out,
             std::string& error) {
    std::ifstream in(path, std::ios::binary);
    char magic[2] = {};
    if (!in.read(magic, 2) || magic[0] != 'P' || (magic[1] != '5' && magic[1] != '6')) {
        error = "not a binary PNM (P5/P6) file: " + path.string();
        return false;
    }
    unsigned long width = 0, height = 0, maxval = 0;
    if (!readToken(in, width) || !readToken(in, height) || !readToken(in, maxval) || width == 0 ||
        height == 0 || maxval == 0 || maxval > 65535 || width * height > kMaxPixels) {
        error = "bad PNM header: " + path.string();
        return false;
    }
    // Exactly one byte is dropped here; skipping whitespace in general could swallow raster bytes
    // that happen to equal a space or newline.
    in.get(); // the single whitespace before the raster
    const std::size_t channels = magic[1] == '6' ? 3 : 1;
    const std::size_t sampleBytes = maxval > 255 ? 2 : 1;
    std::vector<std::uint8_t> raw(width * height * channels * sampleBytes);
    if (!in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()))) {
        error = "PNM raster is short: " + path.string();
        return false;
    }
    // Two-byte samples are big-endian. Clamping to maxval keeps the scaled result within 255: with
    // maxval 1023, a sample of 512 becomes 512 * 255 / 1023 = 127.
    auto sample = [&](std::size_t index) -> std::uint8_t {
        const unsigned long v = sampleBytes == 2
                                    ? (static_cast<unsigned long>(raw[2 * index]) << 8 | raw[2 * index + 1])
                                    : raw[index];
        return static_cast<std::uint8_t>(std::min(v, maxval) * 255 / maxval);
    };
    w = static_cast<std::uint32_t>(width);
    h = static_cast<std::uint32_t>(height);
    out.resize(width * height);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (channels == 3) {
            out[i] = {sample(3 * i), sample(3 * i + 1), sample(3 * i + 2)};
        } else {
            const std::uint8_t g = sample(i);
            out[i] = {g, g, g};
        }
    }
    return true;
}

} // namespace

DocumentPtr loadImageDocument(const std::filesystem::path& path, unsigned dpi, std::string& error) {
    // Zero must be refused here because Bitmap divides by the resolution.
    if (dpi == 0 || dpi > 4800) {
        error = "image resolution must be 1 to 4800 dpi";
        return nullptr;
    }
    std::ifstream probe(path, std::ios::binary);
    unsigned char head[8] = {};
    if (!probe.read(reinterpret_cast<char*>(head), 2)) {
        error = "cannot read " + path.string();
        return nullptr;
    }
    probe.close();
    std::uint32_t w = 0, h = 0;
    std::vector<Rgb> pixels;
    // 0x89 opens the PNG signature. Anything else goes to readPnm, whose magic check reports
    // unknown formats.
    const bool ok = head[0] == 0x89 ? readPng(path, w, h, pixels, error) : readPnm(path, w, h, pixels, error);
    if (!ok) {
        return nullptr;
    }
    return std::make_shared<Bitmap>(w, h, dpi, std::move(pixels));
}

} // namespace tovarin::emulator
