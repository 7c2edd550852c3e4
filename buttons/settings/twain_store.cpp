// The TWAIN settings store and its INI fallback for systems whose registry cannot be written.
#include "settings/twain_store.h"

#include "platform/ini_file.h"
#include "platform/locations.h"

#include <system_error>

namespace tovarin::buttons {
namespace {

using platform::RegStatus;
using platform::RegType;
using platform::RegValue;

// Keeps named values under one registry key and turns to an INI file when a registry write fails.
// Both setters try writeValue first; on failure they run setUpFallback, unless the fallback is
// already on, and then writeFallback. The flag and the stored path together steer the getters: the
// INI file is read only when the flag is set and the path is that of the current fallback folder.
constexpr std::string_view kFallbackSection = "TWAIN";
// A text read back from the fallback INI file keeps at most this many characters.
constexpr std::size_t kFallbackTextBuffer = 60;

std::filesystem::path fallbackIni() {
    return platform::fallbackDir() / "twain32.ini";
}

bool writeValue(platform::Registry& registry, std::string_view name, const RegValue& value) {
    // Unlike SettingsKey, this creates a missing key, and a failure to create it counts as a
    // failed write.
    if (!registry.keyExists(kTwainKey) && registry.createKey(kTwainKey) != RegStatus::Ok) return false;
    return registry.setValue(kTwainKey, name, value) == RegStatus::Ok;
}

} // namespace

bool TwainStore::SetTwainValue(std::string_view name, std::string_view text) {
    RegValue value;
    value.type = RegType::ExpandSz;
    value.text = std::string(text);
    if (writeValue(registry_, name, value)) {
        // One successful write ends the fallback, so reads come from the registry again and a
        // later failure runs setUpFallback afresh.
        useIniFallback_ = false;
        return true;
    }
    if (!useIniFallback_) setUpFallback();
    writeFallback(name, text);
    // False at this point, since setUpFallback leaves the flag set on both of its ways out.
    return !useIniFallback_;
}

bool TwainStore::SetTwainValue(std::string_view name, std::uint32_t number) {
    RegValue value;
    value.type = RegType::Dword;
    value.dword = number;
    if (writeValue(registry_, name, value)) {
        useIniFallback_ = false;
        return true;
    }
    if (!useIniFallback_) setUpFallback();
    writeFallback(name, std::to_string(number));
    return !useIniFallback_;
}

bool TwainStore::GetTwainValue(std::string_view name, std::string& text, std::size_t bufferBytes) {
    text.clear();
    RegValue value;
    const bool ok = registry_.queryValue(kTwainKey, name, value, bufferBytes) == RegStatus::Ok &&
                    value.type != RegType::Dword;
    if (ok) text = value.text;
    // The INI text replaces even a good registry read, yet the result still reports the registry
    // alone, so false can come with a usable text.
    if (useIniFallback_ && !fallbackPath_.empty() && fallbackPath_ == fallbackIni()) {
        text = platform::iniReadString(fallbackPath_, kFallbackSection, name, "",
                                       std::min(bufferBytes, kFallbackTextBuffer));
    }
    return ok;
}

bool TwainStore::GetTwainValue(std::string_view name, std::uint32_t& number) {
    // A failed read gives 0 here, whereas SettingsKey::readDword leaves the caller's number as it
    // was.
    number = 0;
    RegValue value;
    const bool ok =
        registry_.queryValue(kTwainKey, name, value, 4) == RegStatus::Ok && value.type == RegType::Dword;
    if (ok) number = value.dword;
    if (useIniFallback_ && !fallbackPath_.empty() && fallbackPath_ == fallbackIni())
        number = static_cast<std::uint32_t>(platform::iniReadInt(fallbackPath_, kFallbackSection, name, 0));
    return ok;
}

void TwainStore::setUpFallback() {
    // The path must be empty before SAVEPATH is read below: the flag is already set, and a path
    // left from an earlier fallback would let the INI file answer in place of the registry.
    fallbackPath_.clear();
    useIniFallback_ = true;
    std::string savePath;
    GetTwainValue("SAVEPATH", savePath, 50);
    // A save folder the data source already knows means the registry still serves reads.
    if (!savePath.empty()) return;
    fallbackPath_ = fallbackIni();
    // With the error code passed in, a folder that cannot be created does not throw.
    std::error_code ec;
    std::filesystem::create_directories(platform::fallbackDir(), ec);
    std::string folder = platform::fallbackDir().string();
    if (!folder.ends_with('/')) folder += '/';
    platform::iniWriteString(fallbackPath_, kFallbackSection, "SAVEPATH", folder);
}

void TwainStore::writeFallback(std::string_view name, std::string_view text) {
    if (!fallbackPath_.empty() && fallbackPath_ == fallbackIni())
        platform::iniWriteString(fallbackPath_, kFallbackSection, name, text);
}

} // namespace tovarin::buttons
