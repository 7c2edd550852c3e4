// Per-test private locations for the driver's tests: every location variable and the lock object
// scope point at a fresh folder, and nothing of it outlives the test.
#pragma once

#include <filesystem>
#include <string>

namespace tovarin::driver_testing {

class PrivateLocations {
public:
    // Creates <temp>/<prefix>-<pid>-<n> with "dev", "run", "windows", "system" and points the
    // driver's location variables at it; trace output is switched off.
    explicit PrivateLocations(const std::string& prefix);
    // Unlinks the lock objects of the scope and removes the folder.
    ~PrivateLocations();
    PrivateLocations(const PrivateLocations&) = delete;
    PrivateLocations& operator=(const PrivateLocations&) = delete;

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }
    // The named-object scope of this test (TOVARIN_OBJECT_SCOPE).
    [[nodiscard]] const std::string& scope() const { return scope_; }

private:
    std::filesystem::path root_;
    std::string scope_;
};

} // namespace tovarin::driver_testing
