// Reading and writing one key of the program's registry tree without ever creating it.
#include "settings/registry_tree.h"

namespace tovarin::buttons {

using platform::RegStatus;
using platform::RegType;
using platform::RegValue;

bool SettingsKey::readDword(std::string_view name, std::uint32_t& value) const {
    RegValue v;
    if (registry_->queryValue(path_, name, v, 4) != RegStatus::Ok || v.type != RegType::Dword) return false;
    value = v.dword;
    return true;
}

std::optional<std::string> SettingsKey::readText(std::string_view name, std::size_t maxBytes) const {
    RegValue v;
    const auto status = registry_->queryValue(path_, name, v, maxBytes);
    // A text longer than the buffer fails as RegQueryValueEx does; the caller's buffer stays empty.
    if (status != RegStatus::Ok || v.type == RegType::Dword) return std::nullopt;
    return v.text;
}

bool SettingsKey::writeDword(std::string_view name, std::uint32_t value) {
    if (!exists()) return false;
    RegValue v;
    v.type = RegType::Dword;
    v.dword = value;
    return registry_->setValue(path_, name, v) == RegStatus::Ok;
}

bool SettingsKey::writeText(std::string_view name, std::string_view text, RegType type) {
    if (!exists()) return false;
    RegValue v;
    v.type = type;
    v.text = std::string(text);
    return registry_->setValue(path_, name, v) == RegStatus::Ok;
}

SettingsKey SettingsKey::sub(std::string_view name) const {
    return SettingsKey(*registry_, path_ + "\\" + std::string(name));
}

} // namespace tovarin::buttons
