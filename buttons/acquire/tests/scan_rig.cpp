// The page-acquisition rig: virtual scanner, real driver library, action context.
#include "scan_rig.h"

#include "image_files.h"

#include <fstream>
#include <stdexcept>
#include <vector>

namespace tovarin::buttons::testing {
namespace {

// Runs a virtual scanner inside the test process and loads the driver library against it, so a
// test can acquire pages and check them pixel by pixel. The base rig is built first, then the
// scanner host, and only then is the driver loaded and its abilities captured. A failure at either
// step throws with no usable rig left behind.
std::unique_ptr<tvscan::VirtualHost> StartScanner(const std::string& device) {
    std::string error;
    auto host = tvscan::VirtualHost::start(device, error);
    if (!host) throw std::runtime_error("virtual scanner: " + error);
    return host;
}

} // namespace

ScanRig::ScanRig(const std::string& device, const std::string& action)
    : ActionRig(action), scanner(StartScanner(device)) {
    if (driver.LoadScannerDriver(SCANLINK32_LIBRARY) != 1) throw std::runtime_error("driver did not load");
    driver.CaptureAbilities();
}

// The body runs before the members are destroyed, so the driver is unloaded while the virtual
// scanner still exists.
ScanRig::~ScanRig() {
    driver.Unload();
}

std::string ScanRig::compare(const imaging::PageBitmap& page, unsigned sheet) const {
    tvscan::Page p;
    p.pixels = static_cast<std::uint32_t>(page.Width());
    p.lines = static_cast<std::uint32_t>(page.Height());
    p.bytesPerLine = static_cast<std::uint32_t>(page.BytesPerLine());
    // A 24-bit page becomes 3 channels of 8 bits, a 1-bit page 1 channel of 1 bit, and every other
    // depth 1 channel of 8 bits.
    p.channels = page.BitsPerPixel() == 24 ? 3 : 1;
    p.bitsPerSample = page.BitsPerPixel() == 1 ? 1 : 8;
    p.dpi = static_cast<std::uint16_t>(page.XResolution());
    // Whole rows are copied, padding included, which is why bytesPerLine carries the page's own
    // stride.
    p.data.assign(page.Pixels(),
                  page.Pixels() + page.BytesPerLine() * static_cast<std::size_t>(page.Height()));
    return scanner->compare(p, false, sheet);
}

void WriteCardImage(const std::filesystem::path& file, int width, int height, int background, int paper,
                    int left, int top, int right, int bottom) {
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << width << ' ' << height << "\n255\n";
    std::vector<char> row(static_cast<std::size_t>(width) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool inside = x >= left && x < right && y >= top && y < bottom;
            int v = inside ? paper : background;
            // One-pixel print lines lie at 6, 18, 30 and so on below the top edge, 8 pixels clear
            // of each side: with left 10 and right 50 they cover x 18 to 41.
            if (inside && (y - top) % 12 == 6 && x >= left + 8 && x < right - 8) v = 20;
            const auto c = static_cast<char>(v);
            row[3 * static_cast<std::size_t>(x)] = row[3 * static_cast<std::size_t>(x) + 1] =
                row[3 * static_cast<std::size_t>(x) + 2] = c;
        }
        out.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
}

} // namespace tovarin::buttons::testing
