// The Windows version profile the package behaves as, and the millisecond tick counter.
#include "platform/os_version.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>
#include <time.h>

namespace tovarin::platform {
namespace {

// Turns a version text such as "xp" or "nt:5.1" into a platform family with major and minor
// numbers, and separately reads a millisecond counter. currentOsVersion takes its text from the
// environment on each call and hands it to parseOsVersion, which lower-cases it, tries the fixed
// names and then the family form. Text that fits neither ends as the same default OsVersion as an
// unset variable.
std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool parseNumber(std::string_view text, std::uint32_t& out) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text must be consumed, so "nt:5.1.2" is refused because its minor part is "1.2"; a
    // number above 32 bits fails through ec.
    return ec == std::errc() && end == text.data() + text.size();
}

} // namespace

std::optional<OsVersion> parseOsVersion(std::string_view text) {
    const std::string t = lowered(text);
    struct Named {
        const char* name;
        OsVersion version;
    };
    static const Named named[] = {
        {"95", {PlatformId::Win32Windows, 4, 0}},  {"98", {PlatformId::Win32Windows, 4, 10}},
        {"me", {PlatformId::Win32Windows, 4, 90}}, {"nt4", {PlatformId::Win32Nt, 4, 0}},
        {"2000", {PlatformId::Win32Nt, 5, 0}},     {"xp", {PlatformId::Win32Nt, 5, 1}},
        {"vista", {PlatformId::Win32Nt, 6, 0}},
    };
    for (const auto& n : named)
        if (t == n.name) return n.version;

    // "9x:M.m" or "nt:M.m"
    const auto colon = t.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string_view family = std::string_view(t).substr(0, colon);
    const std::string_view number = std::string_view(t).substr(colon + 1);
    OsVersion v;
    if (family == "9x")
        v.platformId = PlatformId::Win32Windows;
    else if (family == "nt")
        v.platformId = PlatformId::Win32Nt;
    else
        return std::nullopt;
    const auto dot = number.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    if (!parseNumber(number.substr(0, dot), v.major) || !parseNumber(number.substr(dot + 1), v.minor))
        return std::nullopt;
    return v;
}

OsVersion currentOsVersion() {
    const char* setting = std::getenv("TOVARIN_OS_VERSION");
    if (setting == nullptr) return OsVersion{};
    return parseOsVersion(setting).value_or(OsVersion{});
}

std::uint32_t tickCount() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are widened before multiplying, so only the final cast wraps: 4294968 s makes
    // 4294968000 ms, returned as 704.
    const auto ms =
        static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms); // wraps at 2^32 like the Win32 counter
}

} // namespace tovarin::platform
