// Per-test private locations for the driver's tests.
#include "private_locations.h"

#include "platform/named_objects.h"

#include <cstdlib>
#include <unistd.h>

namespace tovarin::driver_testing {

// Gives one test its own folder and object names, and points the driver's environment variables at
// them before the driver is attached. The destructor removes the named objects and the folder, so
// the instance must outlive the driver's use of both.
PrivateLocations::PrivateLocations(const std::string& prefix)
{
    static int counter = 0;
    // The pid separates test programs running side by side, the counter the tests within one.
    scope_ = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    root_ = std::filesystem::temp_directory_path() / scope_;
    // Clears leftovers of an earlier run that had the same pid.
    std::filesystem::remove_all(root_);
    // The fallback and calibration folders are named below but not created.
    for (const char* sub : {"dev", "run", "windows", "system"})
        std::filesystem::create_directories(root_ / sub);
    ::setenv("TOVARIN_HOME", root_.c_str(), 1);
    ::setenv("TOVARIN_REGISTRY", (root_ / "registry.reg").c_str(), 1);
    ::setenv("TOVARIN_WINDOWS_DIR", (root_ / "windows").c_str(), 1);
    ::setenv("TOVARIN_SYSTEM_DIR", (root_ / "system").c_str(), 1);
    ::setenv("TOVARIN_DEVICE_DIR", (root_ / "dev").c_str(), 1);
    ::setenv("TOVARIN_FALLBACK_DIR", (root_ / "fallback").c_str(), 1);
    ::setenv("TOVARIN_CALIBRATION_DIR", (root_ / "calibration").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("TOVARIN_OBJECT_SCOPE", scope_.c_str(), 1);
    ::setenv("TOVARIN_OS_VERSION", "xp", 1);
    ::unsetenv("TOVARIN_TRACE");
}

PrivateLocations::~PrivateLocations()
{
    for (const char* name : {"TV_SCANNER", "SCAN_FLAG"})
        platform::NamedMutex::unlink(scope_ + "/" + name);
    platform::NamedEvent::unlink(scope_ + "/ACCESS_EVENT");
    platform::SharedCounter::unlink(scope_ + "/gAttachCount");
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

} // namespace tovarin::driver_testing
