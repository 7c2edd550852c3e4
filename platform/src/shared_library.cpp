// Run-time loading of shared libraries by path.
#include "platform/shared_library.h"

#include <dlfcn.h>
#include <string>
#include <utility>

namespace tovarin::platform {

// Holds one dlopen handle, with null meaning nothing is loaded, and the text of the last failed
// load. Loading and move assignment first release the handle already held, and moving out leaves
// the source null, so two objects never close the same one.
SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        unload();
        handle_ = std::exchange(other.handle_, nullptr);
        error_ = std::move(other.error_);
    }
    return *this;
}

SharedLibrary::~SharedLibrary() {
    unload();
}

bool SharedLibrary::load(const std::filesystem::path& path) {
    unload();
    error_.clear();
    if (path.empty()) {
        error_ = "empty library path";
        return false;
    }
    // A bare name would make dlopen search the system folders; callers name a file.
    std::string file = path.string();
    if (file.find('/') == std::string::npos) file = "./" + file;
    // RTLD_NOW makes missing symbols fail here instead of at a first call; RTLD_LOCAL keeps the
    // library's symbols out of later libraries' lookups.
    handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        error_ = why != nullptr ? why : "cannot load " + file;
        return false;
    }
    return true;
}

void SharedLibrary::unload() {
    if (handle_ != nullptr) {
        ::dlclose(handle_);
        handle_ = nullptr;
    }
}

void* SharedLibrary::resolve(std::string_view name) const {
    if (handle_ == nullptr || name.empty()) return nullptr;
    // dlsym needs a terminated string, which a string_view does not promise.
    const std::string symbol(name);
    ::dlerror();
    return ::dlsym(handle_, symbol.c_str());
}

} // namespace tovarin::platform
