// Feeds arbitrary bytes to tvscand's ScanSettings reader, the one part of the server that parses what a
// network client sends in a body.
#include "scan_settings.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tovarin::tvscand;
    std::string error;
    const auto settings = parseScanSettings(std::string_view(reinterpret_cast<const char*>(data), size), error);
    // A refusal always says why; what is accepted lies within the limits the server relies on.
    if (!settings) {
        if (error.empty()) __builtin_trap();
        return 0;
    }
    const bool resolutions = settings->xResolution >= 1 && settings->xResolution <= 9600 &&
                             settings->yResolution >= 1 && settings->yResolution <= 9600;
    const bool region = !settings->haveRegion || (settings->width > 0 && settings->height > 0 &&
                                                  settings->width <= 65535 && settings->height <= 65535 &&
                                                  settings->left <= 65535 && settings->top <= 65535);
    const auto within = [](const std::optional<int>& v) { return !v || (*v >= -1000 && *v <= 1000); };
    if (!resolutions || !region || !within(settings->brightness) || !within(settings->contrast) ||
        !within(settings->threshold) || size > kMaxSettingsBytes)
        __builtin_trap();
    return 0;
}
