// The numeric settings of an action's key, with the defaults `tvbuttond --provision` writes: a
// missing or zero value means the default; a value out of range is refused, the default used and
// the person told (never wrapped into range).
#pragma once

#include "app/action.h"
#include "pages/page_source.h"

#include <cstdint>
#include <string_view>

namespace tovarin::buttons {

inline constexpr PageSettings kScanDefaults{0, 4, 300};
inline constexpr PageSettings kCopyDefaults{0, 3, 300};
inline constexpr PageSettings kMailDefaults{0, 4, 150};
inline constexpr std::uint32_t kDefaultImageFormat = 3;
inline constexpr std::uint32_t kMinResolution = 50;
inline constexpr std::uint32_t kMaxResolution = 2400;

// The value `name` of the action's key within [low, high]: `fallback` when it is missing, or
// zero while `zeroMeansDefault`; `fallback` with a message when it is out of range.
[[nodiscard]] std::uint32_t ReadSetting(ActionContext& ctx, std::string_view name, std::uint32_t fallback,
                                        std::uint32_t low, std::uint32_t high, bool zeroMeansDefault = false);

// "Scan Size", "Image Type" and "Resolution" of the action's key.
[[nodiscard]] PageSettings ReadPageSettings(ActionContext& ctx, const PageSettings& defaults);

} // namespace tovarin::buttons
