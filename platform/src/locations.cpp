// Where the package keeps its state; every location can be moved by an environment variable.
#include "platform/locations.h"

#include <cstdlib>
#include <dlfcn.h>
#include <pwd.h>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#ifndef TOVARIN_INSTALL_LIBDIR
#define TOVARIN_INSTALL_LIBDIR "/usr/local/lib"
#endif
#ifndef TOVARIN_RELATIVE_LIBDIR
#define TOVARIN_RELATIVE_LIBDIR "lib"
#endif

namespace tovarin::platform {
namespace fs = std::filesystem;

namespace {

// An unset or empty variable counts as not given.
const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

fs::path homeDir() {
    if (const char* home = env("HOME")) return home;
    // getpwuid_r keeps this callable from several threads.
    passwd pw{};
    passwd* result = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &result) == 0 && result != nullptr && pw.pw_dir)
        return pw.pw_dir;
    return "/";
}

fs::path underRoot(const char* variable, const char* leaf) {
    if (const char* value = env(variable)) return value;
    return root() / leaf;
}

} // namespace

fs::path root() {
    if (const char* home = env("TOVARIN_HOME")) return home;
    if (const char* config = env("XDG_CONFIG_HOME")) return fs::path(config) / "tovarin";
    return homeDir() / ".config" / "tovarin";
}

fs::path registryFile() {
    return underRoot("TOVARIN_REGISTRY", "registry.reg");
}
fs::path windowsDir() {
    return underRoot("TOVARIN_WINDOWS_DIR", "windows");
}
fs::path fallbackDir() {
    return underRoot("TOVARIN_FALLBACK_DIR", "temp");
}
fs::path calibrationDir() {
    return underRoot("TOVARIN_CALIBRATION_DIR", "calibration");
}

fs::path deviceDir() {
    if (const char* value = env("TOVARIN_DEVICE_DIR")) return value;
    return "/dev/tovarin";
}

fs::path systemDir() {
    if (const char* value = env("TOVARIN_SYSTEM_DIR")) return value;
    // The package's libraries lie side by side, and programs sit in bin/ beside lib/: look beside
    // the module holding this code (the driver library inside a front end), then beside the program
    // (a build tree, or an install under any prefix), and only then at the configured folder.
    std::error_code ec;
    std::vector<fs::path> candidates;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&systemDir), &info) != 0 && info.dli_fname != nullptr)
        candidates.push_back(fs::path(info.dli_fname).parent_path());
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        candidates.push_back((exe.parent_path() / ".." / TOVARIN_RELATIVE_LIBDIR).lexically_normal());
        candidates.push_back((exe.parent_path() / ".." / "lib").lexically_normal());
    }
    for (const fs::path& dir : candidates)
        if (!dir.empty() && fs::exists(dir / "libwnaspi32.so", ec)) return dir;
    return TOVARIN_INSTALL_LIBDIR;
}

fs::path resolveDeviceName(std::string_view win32Name) {
    constexpr std::string_view prefix = R"(\\.\)";
    if (win32Name.size() <= prefix.size() || win32Name.substr(0, prefix.size()) != prefix) return {};
    const std::string_view leaf = win32Name.substr(prefix.size());
    // One plain component only: no way out of the device folder and no nested paths.
    if (leaf == "." || leaf == ".." || leaf.find_first_of("/\\") != std::string_view::npos ||
        leaf.find('\0') != std::string_view::npos)
        return {};
    return deviceDir() / std::string(leaf);
}

} // namespace tovarin::platform
