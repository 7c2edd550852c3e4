// Where the e-mail action's page files go and what they are called.
#include "email/email_action.h"

#include "platform/locations.h"

#include <cstdio>
#include <system_error>

namespace tovarin::buttons {

namespace fs = std::filesystem;

bool MailFormatFor(int bitsPerPixel, MailFormat& out) {
    switch (bitsPerPixel) {
    case 1: out = {imaging::kFormatTiffG4, ".tif"}; return true;
    case 8:
    case 24: out = {imaging::kFormatJpeg, ".jpg"}; return true;
    default: return false;
    }
}

std::string PageFileName(bool feederBatch, std::uint32_t pageCounter, std::time_t when) {
    char text[32];
    if (feederBatch) {
        std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(pageCounter));
        return text;
    }
    // Days since 1 January 1995 (taken as a daylight-saving time) and seconds of the day, in hex.
    std::tm now{};
    localtime_r(&when, &now);
    std::tm reference{};
    reference.tm_year = 95;
    reference.tm_mday = 1;
    reference.tm_isdst = 1;
    const std::time_t start = std::mktime(&reference);
    const long days = static_cast<long>((when - start) / 86400);
    const long seconds = now.tm_hour * 3600L + now.tm_min * 60L + now.tm_sec;
    std::snprintf(text, sizeof text, "%03lx%05lx", static_cast<unsigned long>(days),
                  static_cast<unsigned long>(seconds));
    return std::string(text).substr(0, 8);
}

std::string BatchFolderName(std::time_t when) {
    std::tm t{};
    localtime_r(&when, &t);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return text;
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
