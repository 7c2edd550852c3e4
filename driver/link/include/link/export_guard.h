// Keeps C++ exceptions from crossing the exported C functions.
#pragma once

#include "link/state.h"

#include <new>

namespace tovarin::link {

// Runs the body of an export; an exception becomes a failure (127 for memory, else 129).
template <typename Body> int guardedExport(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        g.gErrorCode = kErrNoMemory;
    } catch (...) {
        g.gErrorCode = kErrNoScanner;
    }
    return 0;
}

} // namespace tovarin::link
