// The "EMail" action: the scanned pages are saved as image files in a folder of their own and
// handed to the user's mail program through the Simple MAPI provider.
#pragma once

#include "app/action.h"
#include "pages/page_source.h"
#include "imaging/imaging.h"
#include "platform/shared_library.h"

#include <array>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

namespace tovarin::buttons {

// --- Simple MAPI ------------------------------------------------------------------------------

// The provider library of the platform's system folder, bound by name.
class MapiBinding {
  public:
    static constexpr std::array<const char*, 12> kNames = {
        "MAPILogon",      "MAPILogoff",   "MAPISendMail", "MAPISendDocuments",
        "MAPIFindNext",   "MAPIReadMail", "MAPISaveMail", "MAPIDeleteMail",
        "MAPIFreeBuffer", "MAPIAddress",  "MAPIDetails",  "MAPIResolveName"};

    // 0 when loaded with all twelve names, 2 when the library cannot be loaded, 4 when a name is
    // missing (the library is then left loaded until Unload, as the caller unloads in any case).
    [[nodiscard]] int Load(const std::filesystem::path& library);
    // Forgets the entries and frees the library (also after a failed load).
    void Unload();

    [[nodiscard]] void* entry(std::size_t index) const { return entries_[index]; }
    template <typename Fn> [[nodiscard]] Fn entryAs(std::size_t index) const {
        return reinterpret_cast<Fn>(entries_[index]);
    }

  private:
    platform::SharedLibrary library_;
    std::array<void*, 12> entries_{};
};

// systemDir()/libmapi32.so.
[[nodiscard]] std::filesystem::path MapiLibraryPath();

// --- The action -------------------------------------------------------------------------------

struct EmailParts {
    PageSource& pages;
    std::filesystem::path mapiLibrary;                                      // the provider to load
    std::filesystem::path exportFolder; // where batch folders are made (created when missing)
    std::function<std::time_t()> clock = [] { return std::time(nullptr); }; // for folder and file names
};

// Runs the e-mail action with the given parts; `context.settings` is the "EMail" key.
void RunEmailAction(ActionContext& context, EmailParts& parts);

// Registers "EMail" with the program's parts (the scanner, the system folder's provider).
void registerEmailAction(ActionRegistry& registry);

} // namespace tovarin::buttons
