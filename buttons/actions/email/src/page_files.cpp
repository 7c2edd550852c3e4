// Where the e-mail action's page files go and in which format.
#include "email/email_action.h"

#include "platform/locations.h"
#include "scan_to_app/scan_to_app.h"

#include <system_error>

namespace tovarin::buttons {

namespace fs = std::filesystem;

bool MailFormatFor(int bitsPerPixel, MailFormat& out) {
    switch (bitsPerPixel) {
    case 1:
        out = {imaging::kFormatTiffG4, ".tif"};
        return true;
    case 8:
    case 24:
        out = {imaging::kFormatJpeg, ".jpg"};
        return true;
    default:
        return false;
    }
}

fs::path CreateBatchFolder(const fs::path& exportFolder, std::time_t when) {
    std::error_code ec;
    fs::create_directories(exportFolder, ec);
    const std::string name = BatchFolderName(when);
    // A batch never shares its folder: files a mail program may still read stay untouched.
    for (int n = 1; n < 1000; ++n) {
        const fs::path folder = exportFolder / (n == 1 ? name : name + "-" + std::to_string(n));
        if (fs::create_directory(folder, ec)) return folder;
        if (ec) return {};
    }
    return {};
}

fs::path MailExportFolder(const ProgramPaths& paths) {
    if (!paths.exportPath.empty()) return paths.exportPath;
    return platform::root() / "EMail";
}

} // namespace tovarin::buttons
