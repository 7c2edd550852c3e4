// Reading an action's scan settings with their defaults.
#include "pages/page_settings.h"

#include "acquire/acquire.h"

namespace tovarin::buttons {

// Reads numeric settings and replaces unusable values with the caller's default, warning only when
// a value is out of range. ReadPageSettings applies it to three settings, each checked on its own,
// so one bad value leaves the others intact.
std::uint32_t ReadSetting(ActionContext& ctx, std::string_view name, std::uint32_t fallback, std::uint32_t low,
                          std::uint32_t high, bool zeroMeansDefault) {
    std::uint32_t value = fallback;
    ctx.settings.readDword(std::string(name), value);
    // Zero is tested before the range: resolution 0 quietly gives the default, while scan size 0
    // is a valid choice.
    if (value == 0 && zeroMeansDefault) return fallback;
    if (value >= low && value <= high) return value;
    std::string text = ctx.strings.format(ids::kSettingOutOfRange, static_cast<long>(value));
    if (const auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, name);
    text += std::string(ctx.strings.text(ids::kDefaultUsed)) + std::to_string(fallback);
    ctx.host.message(text, kMbIconWarning);
    return fallback;
}

PageSettings ReadPageSettings(ActionContext& ctx, const PageSettings& defaults) {
    PageSettings s;
    s.sizeIndex = ReadSetting(ctx, "Scan Size", defaults.sizeIndex, 0, kAutoCropSize);
    s.imageType = ReadSetting(ctx, "Image Type", defaults.imageType, 0, 4);
    s.resolution = ReadSetting(ctx, "Resolution", defaults.resolution, kMinResolution, kMaxResolution, true);
    return s;
}

} // namespace tovarin::buttons
