// Shared set-up for the link tests.
#include "link_fixture.h"

#include "link/transport.h"

#include <cstdlib>
#include <unistd.h>

namespace tovarin::link::testing {

void LinkTest::SetUp() {
    static int counter = 0;
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
    root_ = std::filesystem::temp_directory_path() / ("scanlink-test-" + tag);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "dev");
    std::filesystem::create_directories(root_ / "run");
    std::filesystem::create_directories(root_ / "windows");
    std::filesystem::create_directories(root_ / "system");
    ::setenv("TOVARIN_HOME", root_.c_str(), 1);
    ::setenv("TOVARIN_REGISTRY", (root_ / "registry.reg").c_str(), 1);
    ::setenv("TOVARIN_WINDOWS_DIR", (root_ / "windows").c_str(), 1);
    ::setenv("TOVARIN_SYSTEM_DIR", (root_ / "system").c_str(), 1);
    ::setenv("TOVARIN_DEVICE_DIR", (root_ / "dev").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("TOVARIN_OBJECT_SCOPE", ("scanlink-test-" + tag).c_str(), 1);
    ::setenv("TOVARIN_OS_VERSION", "xp", 1);
    ::unsetenv("TOVARIN_TRACE");
    resetStateForTests();
    SetEndpointOpener({});
}

void LinkTest::TearDown() {
    resetStateForTests();
    SetEndpointOpener({});
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

} // namespace tovarin::link::testing
