// The tone curve sent with every page: window, contrast, brightness and gamma.
#include "acquire/acquire.h"

#include <algorithm>
#include <cmath>

namespace tovarin::buttons {

// Builds the 256-entry curve loaded into the driver for both the prescan and the page. Each level
// is stretched between lo and hi, compressed if contrast is negative, shifted by brightness,
// clamped, and last raised to 100 / gamma. Gamma 0 counts as 100.
ToneTable BuildToneTable(const ScanRequest& request) {
    const int shadow = request.shadow;
    const int highlight = request.highlight;
    const int k = request.contrast;
    int lo = shadow;
    int hi = highlight;
    std::array<int, 256> compress{};
    if (k >= 0) {
        const int d = (highlight - shadow) * k / 255;
        lo = shadow + d;
        hi = highlight - d;
    } else {
        // Contrast -51 maps 0 to 51 and 255 to 204, pulling both ends inwards.
        for (int i = 0; i < 256; ++i)
            compress[static_cast<std::size_t>(i)] = i * (255 + 2 * k) / 255 - k;
    }
    std::array<int, 256> entry{};
    for (int i = 0; i < 256; ++i) {
        // The division is reached only for lo <= i < hi, so its divisor is positive even when
        // shadow equals highlight.
        int e;
        if (i < lo)
            e = 0;
        else if (i >= hi)
            e = 255;
        else
            e = (i - lo) * 255 / (hi - lo);
        if (k < 0) e = compress[static_cast<std::size_t>(std::clamp(e, 0, 255))];
        if (request.brightness != 0) e += request.brightness;
        entry[static_cast<std::size_t>(i)] = std::clamp(e, 0, 255);
    }
    const float g = request.gamma == 0 ? 100.0f : static_cast<float>(request.gamma);
    const float exponent = 100.0f / g;
    ToneTable table{};
    for (std::size_t i = 0; i < 256; ++i) {
        const float base = static_cast<float>(entry[i]) * 0.003921569f;
        const double v = 255.0 * static_cast<double>(std::pow(base, exponent)) + 0.5;
        table[i] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(v), 0, 255));
    }
    return table;
}

} // namespace tovarin::buttons
