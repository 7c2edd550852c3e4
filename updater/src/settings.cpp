// Reading the updater's settings file.
#include "updater/settings.h"

#include "platform/ini_file.h"
#include "updater/texts.h"

#include <system_error>

#ifndef TOVARIN_RELATIVE_DATADIR
// Finds the program's folder and reads the .ini file there into a Settings value, putting defaults
// in place of missing or unusable entries. Nothing is cached: each call reads the file again.
#define TOVARIN_RELATIVE_DATADIR "share"
#endif

namespace tovarin::updater {

namespace {
constexpr std::size_t kValueLimit = 4096;
constexpr std::string_view kProgramName = "fwloader";
} // namespace

// The link names the running binary, whatever the working directory or argv[0] says. If it cannot
// be read, the current directory is used.
std::filesystem::path programFolder() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path(ec);
    return self.parent_path();
}

std::filesystem::path settingsFile(const std::filesystem::path& folder) {
    return folder / (std::string(kProgramName) + ".ini");
}

Settings readSettings(const std::filesystem::path& folder) {
    const auto ini = settingsFile(folder);
    Settings settings;
    std::string name = platform::iniReadString(ini, kConfigSection, kKeyFileName, kDefaultFileName, kValueLimit);
    // An entry that is present but empty counts as missing; otherwise the path would name the
    // folder itself.
    if (name.empty()) name = kDefaultFileName;
    // Prefixed as text, not joined as paths: an absolute name stays below the program folder.
    settings.firmwareFile = std::filesystem::path(folder.string() + "/" + name);
    // An installed package keeps data out of bin/: the image it ships lies in share/ beside it.
    std::error_code ec;
    // Only the default name falls back to the shipped file; a configured name that is missing
    // stays as it is and fails later. With the default data directory, a folder /opt/x/bin leads
    // to /opt/x/share/tovarin-scanner-support.
    if (name == kDefaultFileName && !std::filesystem::exists(settings.firmwareFile, ec)) {
        const auto shipped =
            (folder / ".." / TOVARIN_RELATIVE_DATADIR / "tovarin-scanner-support" / name).lexically_normal();
        if (std::filesystem::exists(shipped, ec)) settings.firmwareFile = shipped;
    }
    settings.fontSize = platform::iniReadInt(ini, kConfigSection, kKeyFontSize, kDefaultFontSize);
    settings.preCommand = platform::iniReadString(ini, kConfigSection, kKeyPreCommand, "", kValueLimit);
    settings.postCommand = platform::iniReadString(ini, kConfigSection, kKeyPostCommand, "", kValueLimit);
    const int timeout = platform::iniReadInt(ini, kConfigSection, kKeyTimeout, kDefaultTimeoutSeconds);
    // Zero and negative values give the default, so a request always has a positive limit.
    settings.requestTimeout = std::chrono::seconds(timeout > 0 ? timeout : kDefaultTimeoutSeconds);
    return settings;
}

// Reads the same key as readSettings, but with a default size of its own.
int readAlreadyRunFontSize(const std::filesystem::path& folder) {
    return platform::iniReadInt(settingsFile(folder), kConfigSection, kKeyFontSize, kDefaultAlreadyRunFontSize);
}

} // namespace tovarin::updater
