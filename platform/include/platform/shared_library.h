// A shared library loaded at run time, unloaded when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tovarin::platform {

class SharedLibrary {
public:
    SharedLibrary() = default;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    ~SharedLibrary();

    // Loads by path (RTLD_NOW | RTLD_LOCAL). False with lastError() set on failure.
    bool load(const std::filesystem::path& path);
    void unload();
    [[nodiscard]] bool isLoaded() const { return handle_ != nullptr; }
    // The address of an exported name, or nullptr.
    [[nodiscard]] void* resolve(std::string_view name) const;
    template <typename Fn> [[nodiscard]] Fn resolveAs(std::string_view name) const {
        return reinterpret_cast<Fn>(resolve(name));
    }
    [[nodiscard]] const std::string& lastError() const { return error_; }

private:
    void* handle_ = nullptr;
    std::string error_;
};

} // namespace tovarin::platform
