// Reading tovarin.conf.
#include "config.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <langinfo.h>
#include <locale.h>
#include <strings.h>
#include <fstream>
#include <sstream>

namespace tovarin::sane {

namespace {

// Turns tovarin.conf into a Config and answers questions from it. loadConfig picks one file from a
// list of folders and hands it to parseConfig, which sorts each line by its first word into a
// field or into the problems. wanted and defaultPaperLength then read the finished Config, the
// latter falling back on the locale. installedConfigDir works out from the backend's own folder
// where the file may lie.
bool allDigits(const std::string& s)
{
    // At most five digits keep the later std::stoi and std::stol calls within range, and refusing
    // an empty string means they always find a number to convert.
    return !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string::npos;
}

bool startsWithNoCase(const std::string& text, const std::string& prefix)
{
    // An empty prefix matches any text, which is how a DeviceMatch without a model accepts every
    // model of its vendor.
    return text.size() >= prefix.size() && strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

constexpr std::uint16_t kLetter = 3300; // 11 inches
constexpr std::uint16_t kLegal = 4200;  // 14 inches
constexpr std::uint16_t kA4 = 3508;     // 297 mm

// Millimetres to 1/300 inch, rounded to nearest in whole numbers: 297 gives (891000 + 127) / 254 =
// 3508, the same as kA4. Callers cap mm at 5000, which gives 59055 and still fits 16 bits.
std::uint16_t unitsFromMm(long mm) { return static_cast<std::uint16_t>((mm * 3000 + 127) / 254); }

} // namespace

std::optional<ScsiAddress> systemGenericAddress(const std::string& path)
{
    // /sys/class/scsi_generic/sgN/device links to the device named host:channel:target:lun.
    const std::string name = std::filesystem::path(path).filename();
    std::error_code ec;
    const auto device = std::filesystem::read_symlink("/sys/class/scsi_generic/" + name + "/device", ec);
    if (ec)
        return std::nullopt;
    ScsiAddress a;
    int channel = 0, lun = 0;
    // All four numbers must be present, though channel and lun are then dropped: 2:0:5:0 becomes
    // adapter 2, target 5.
    if (std::sscanf(device.filename().c_str(), "%d:%d:%d:%d", &a.adapter, &channel, &a.target, &lun) != 4)
        return std::nullopt;
    return a;
}

Config parseConfig(std::istream& in, const std::function<std::optional<ScsiAddress>(const std::string&)>& genericAddress)
{
    Config c;
    std::string line;
    while (std::getline(in, line)) {
        if (const auto hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;)
            w.push_back(word);
        if (w.empty())
            continue;
        const std::string& key = w[0];
        bool understood = false;
        // Two numbers make a fixed address. With one out of range, as in "scsi 300 2", this branch
        // is still the one taken, so the line ends up in the problems and is not tried as a vendor
        // name.
        if (key == "scsi" && w.size() == 3 && allDigits(w[1]) && allDigits(w[2])) {
            const int adapter = std::stoi(w[1]), target = std::stoi(w[2]);
            if (adapter <= 255 && target <= 15) {
                c.addresses.push_back(ScsiAddress{adapter, target});
                understood = true;
            }
        } else if (key == "scsi" && w.size() >= 2 && w.size() <= 3 && !allDigits(w[1])) {
            // The usual "scsi VENDOR MODEL" form; further fields (type, bus, ...) are not taken.
            c.matches.push_back(DeviceMatch{w[1], w.size() == 3 ? w[2] : ""});
            understood = true;
        } else if (key.starts_with("/dev/") && w.size() == 1) {
            const auto at = genericAddress ? genericAddress(key) : systemGenericAddress(key);
            if (at) {
                c.addresses.push_back(*at);
                understood = true;
            }
        } else if (key == "library" && w.size() == 2) {
            c.library = w[1];
            understood = true;
        } else if (key == "lamp-wait" && w.size() == 2 && allDigits(w[1]) && w[1].size() <= 4) {
            c.lampWait = std::chrono::seconds(std::stoi(w[1]));
            understood = true;
        } else if (key == "paper" && w.size() == 2) {
            std::uint16_t length = 0;
            if (strcasecmp(w[1].c_str(), "letter") == 0)
                length = kLetter;
            else if (strcasecmp(w[1].c_str(), "legal") == 0)
                length = kLegal;
            else if (strcasecmp(w[1].c_str(), "a4") == 0)
                length = kA4;
            else if (allDigits(w[1]) && std::stol(w[1]) > 0 && std::stol(w[1]) <= 5000)
                length = unitsFromMm(std::stol(w[1]));
            understood = length != 0;
            if (understood)
                c.paperLength = length;
        }
        // The line has lost its comment by now. A refused line leaves the values set by earlier
        // lines as they were.
        if (!understood)
            c.problems.push_back(line);
    }
    return c;
}

std::uint16_t defaultPaperLength(const Config& c)
{
    if (c.paperLength != 0)
        return c.paperLength;
    // The user's paper from the environment's locale, whatever the frontend set for itself.
    std::uint16_t length = kLetter;
    if (locale_t loc = ::newlocale(LC_PAPER_MASK, "", nullptr); loc != nullptr) {
        // For this item glibc returns the number itself in place of a string pointer, so it is
        // cast and must not be dereferenced.
        const auto mm = static_cast<long>(reinterpret_cast<std::intptr_t>(::nl_langinfo_l(_NL_PAPER_HEIGHT, loc)));
        if (mm > 0 && mm <= 5000)
            length = unitsFromMm(mm);
        ::freelocale(loc);
    }
    return length;
}

bool wanted(const Config& c, const std::string& vendor, const std::string& model)
{
    if (c.matches.empty())
        return true;
    for (const auto& m : c.matches)
        if (startsWithNoCase(vendor, m.vendor) && startsWithNoCase(model, m.model))
            return true;
    return false;
}

Config loadConfig(const std::vector<std::filesystem::path>& defaultDirs)
{
    std::vector<std::filesystem::path> dirs;
    const char* env = std::getenv("SANE_CONFIG_DIR");
    // Unset and empty count alike. "/a:/b:" gives /a, /b and then the default folders, while
    // "/a:/b" leaves the defaults out.
    if (env != nullptr && *env != '\0') {
        std::string list = env;
        const bool addDefault = list.back() == ':';
        std::istringstream parts(list);
        for (std::string dir; std::getline(parts, dir, ':');)
            if (!dir.empty())
                dirs.emplace_back(dir);
        if (addDefault)
            dirs.insert(dirs.end(), defaultDirs.begin(), defaultDirs.end());
    } else {
        dirs = defaultDirs;
    }
    // The first file that opens is used alone; files in later folders are not merged into it.
    for (const auto& dir : dirs) {
        std::ifstream file(dir / "tovarin.conf");
        if (file)
            return parseConfig(file);
    }
    return Config{};
}

std::filesystem::path installedConfigDir(const std::filesystem::path& backendDir)
{
    // /usr/local/lib/sane gives /usr/local/etc/sane.d, and /usr/lib/x86_64-linux-gnu/sane gives
    // /etc/sane.d after one more step up.
    if (backendDir.filename() != "sane")
        return {};
    std::filesystem::path libdir = backendDir.parent_path();
    // lib/<multiarch> (x86_64-linux-gnu ...) sits one level deeper than lib or lib64.
    if (libdir.filename().string().find('-') != std::string::npos)
        libdir = libdir.parent_path();
    if (!libdir.filename().string().starts_with("lib"))
        return {};
    const std::filesystem::path prefix = libdir.parent_path();
    if (prefix == "/usr")
        return "/etc/sane.d";
    return prefix / "etc" / "sane.d";
}

} // namespace tovarin::sane
