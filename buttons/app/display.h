// Whether a program started from here can open its windows.
#pragma once

#include <cstdlib>

namespace tovarin::buttons {

// A display Qt can open (an X or Wayland session, or a platform plugin named outright): without
// one its platform plugin aborts the process.
inline bool HaveDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

} // namespace tovarin::buttons
