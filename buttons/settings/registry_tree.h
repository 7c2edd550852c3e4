// The program's registry tree "Software\Scanner\Keyrelay": opened, never created by the program.
#pragma once

#include "platform/registry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovarin::buttons {

inline constexpr std::string_view kKeyrelayKey = "Software\\Scanner\\Keyrelay";
// Under it, the base resolution of the scanner that last answered (for the settings sheet when
// none answers); not a setting of the person's.
inline constexpr std::string_view kLastBaseResolution = "Last Base Resolution";

// One key of the tree, e.g. SettingsKey(registry, "Software\\Scanner\\Keyrelay\\Copy"). Reads and
// writes of a missing key fail quietly; the key is never created here. Borrows the registry.
class SettingsKey {
  public:
    SettingsKey(platform::Registry& registry, std::string path)
        : registry_(&registry), path_(std::move(path)) {}

    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] bool exists() const { return registry_->keyExists(path_); }

    // A REG_DWORD value into `value`; a missing value (or key) leaves `value` unchanged and gives false.
    bool readDword(std::string_view name, std::uint32_t& value) const;
    // A text value (REG_SZ or REG_EXPAND_SZ) read into a buffer of `maxBytes` (the text keeps at
    // most maxBytes - 1 characters); nullopt when missing.
    [[nodiscard]] std::optional<std::string> readText(std::string_view name,
                                                      std::size_t maxBytes = 128) const;
    bool writeDword(std::string_view name, std::uint32_t value);
    bool writeText(std::string_view name, std::string_view text,
                   platform::RegType type = platform::RegType::Sz);

    // The subkey of an action: SettingsKey(registry, Keyrelay\<action>).
    [[nodiscard]] SettingsKey sub(std::string_view name) const;

  private:
    platform::Registry* registry_;
    std::string path_;
};

} // namespace tovarin::buttons
