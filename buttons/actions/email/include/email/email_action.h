// The "EMail" action: the scanned pages are saved as image files in a folder of their own and
// handed to the user's mail program through the Simple MAPI provider.
#pragma once

#include "app/action.h"
#include "copy/page_source.h"
#include "imaging/imaging.h"
#include "platform/shared_library.h"

#include <array>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

namespace tovarin::buttons {

// --- Files ------------------------------------------------------------------------------------

// The file format and extension a page of `bitsPerPixel` is mailed in: TIFF G4 ".tif" for
// bi-level pages, JPEG ".jpg" for grey and colour. False for other depths (not saved).
struct MailFormat {
    int format = 0;
    const char* extension = "";
};
[[nodiscard]] bool MailFormatFor(int bitsPerPixel, MailFormat& out);

// Creates a new folder for a batch under `exportFolder` (itself created when missing), named by
// the local date and time `when` ("20031107103820"), with "-2", "-3", ... added when a batch of
// the same second has the name already.
// Empty path when it cannot be created.
[[nodiscard]] std::filesystem::path CreateBatchFolder(const std::filesystem::path& exportFolder,
                                                      std::time_t when);
// The folder the e-mail batches go under: the export path, else the user's own state folder.
[[nodiscard]] std::filesystem::path MailExportFolder(const ProgramPaths& paths);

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
    std::filesystem::path exportFolder;                                     // where batch folders are made
    std::function<std::time_t()> clock = [] { return std::time(nullptr); }; // for folder and file names
};

// Runs the e-mail action with the given parts; `context.settings` is the "EMail" key.
void RunEmailAction(ActionContext& context, EmailParts& parts);

// Registers "EMail" with the program's parts (the scanner, the system folder's provider).
void registerEmailAction(ActionRegistry& registry);

} // namespace tovarin::buttons
