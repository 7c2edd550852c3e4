// Process attach and detach of libscanlink32.so: run when the library is loaded and unloaded.
#include "link/lock.h"

#include <cstdlib>

namespace {

void onUnload() { tovarin::link::DetachProcess(); }

// Runs after the driver state exists (it is constructed at priority 101). Detach is registered with
// the C++ exit handlers of this library so that it runs before the state is destroyed, both at
// dlclose and at process exit.
__attribute__((constructor(102))) void onLoad() {
    // A refused attach leaves the library loaded but unusable: InitializeDriver then fails with 250.
    tovarin::link::AttachProcess();
    std::atexit(onUnload);
}

} // namespace
