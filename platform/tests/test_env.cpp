// Throwaway state root for platform tests.
#include "test_env.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tovarin::platform::testing {

namespace {
// Gives a test its own state folder and puts changed environment variables back. The environment
// belongs to the whole process, so these objects suit nested scopes, with the last one built
// undone first. The variables listed here are cleared by ScopedRoot so that values from the
// caller's shell do not reach the test.
const char* const locationVariables[] = {
    "TOVARIN_REGISTRY",        "TOVARIN_WINDOWS_DIR", "TOVARIN_SYSTEM_DIR", "TOVARIN_FALLBACK_DIR",
    "TOVARIN_CALIBRATION_DIR", "TOVARIN_DEVICE_DIR",  "TOVARIN_OS_VERSION"};
}

ScopedRoot::ScopedRoot() {
    // mkdtemp overwrites the XXXXXX in place, so it needs this writable string, and path_ is taken
    // from it afterwards.
    std::string templ = (std::filesystem::temp_directory_path() / "tovarin-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
    ::setenv("TOVARIN_HOME", path_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (path_ / "run").c_str(), 1);
    std::filesystem::create_directory(path_ / "run");
    for (const char* name : locationVariables)
        ::unsetenv(name);
}

ScopedRoot::~ScopedRoot() {
    // Errors go into ec because a destructor must not throw. Each folder gets its owner rights
    // before the increment descends into it.
    std::error_code ec;
    // Tests may have left read-only folders behind; open them up so removal works without root.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
    std::filesystem::remove_all(path_, ec);
    ::unsetenv("TOVARIN_HOME");
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    hadOld_ = old != nullptr;
    // Copied, since a later setenv may invalidate the pointer from getenv.
    if (hadOld_) old_ = old;
    if (value != nullptr)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (hadOld_)
        ::setenv(name_.c_str(), old_.c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

} // namespace tovarin::platform::testing
