// Binding the Simple MAPI provider by name.
#include "email/email_action.h"

#include "platform/locations.h"

namespace tovarin::buttons {

// Drops any earlier binding, then fills the entries in kNames order, so an index means the same
// function in both; the first missing name stops it, and Unload clears what was bound.
int MapiBinding::Load(const std::filesystem::path& library) {
    Unload();
    if (!library_.load(library)) return 2;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        entries_[i] = library_.resolve(kNames[i]);
        if (entries_[i] == nullptr) return 4;
    }
    return 0;
}

void MapiBinding::Unload() {
    entries_.fill(nullptr);
    library_.unload();
}

std::filesystem::path MapiLibraryPath() {
    return platform::systemDir() / "libmapi32.so";
}

} // namespace tovarin::buttons
