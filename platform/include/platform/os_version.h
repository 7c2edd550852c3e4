// The Windows version the package behaves as; chosen by setting, NT 5.1 by default.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovarin::platform {

enum class PlatformId : std::uint32_t { Win32Windows = 1 /* 9x family */, Win32Nt = 2 };

struct OsVersion {
    PlatformId platformId = PlatformId::Win32Nt;
    std::uint32_t major = 5;
    std::uint32_t minor = 1;

    [[nodiscard]] bool isNtFamily() const { return platformId == PlatformId::Win32Nt; }
};

// Reads $TOVARIN_OS_VERSION at every call: "95" (9x 4.0), "98" (9x 4.10), "me" (9x 4.90),
// "nt4" (NT 4.0), "2000" (NT 5.0), "xp" (NT 5.1), "vista" (NT 6.0), or "9x:4.10" / "nt:6.1".
// Missing or unreadable settings give NT 5.1.
OsVersion currentOsVersion();
std::optional<OsVersion> parseOsVersion(std::string_view text);

// Milliseconds since an arbitrary start, wrapping at 2^32 as GetTickCount does.
std::uint32_t tickCount();

} // namespace tovarin::platform
