// Reading tovarin.conf.
#include "config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tovarin::sane {

Config parseConfig(std::istream& in)
{
    Config c;
    std::string line;
    while (std::getline(in, line)) {
        if (const auto hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::string key, value, extra;
        if (!(words >> key))
            continue;
        int adapter = -1, target = -1;
        if (key == "scsi" && (words >> adapter >> target) && !(words >> extra) && adapter >= 0 && adapter <= 255 &&
            target >= 0 && target <= 15) {
            c.addresses.push_back(ScsiAddress{adapter, target});
            continue;
        }
        words >> value;
        if (key == "library" && !value.empty() && !(words >> extra)) {
            c.library = value;
        } else if (key == "lamp-wait" && !value.empty() && !(words >> extra) &&
                   value.find_first_not_of("0123456789") == std::string::npos && value.size() <= 4) {
            c.lampWait = std::chrono::seconds(std::stoi(value));
        } else {
            c.problems.push_back(line);
        }
    }
    return c;
}

Config loadConfig(const std::filesystem::path& defaultDir)
{
    std::vector<std::filesystem::path> dirs;
    const char* env = std::getenv("SANE_CONFIG_DIR");
    if (env != nullptr && *env != '\0') {
        std::string list = env;
        const bool addDefault = list.back() == ':';
        std::istringstream parts(list);
        for (std::string dir; std::getline(parts, dir, ':');)
            if (!dir.empty())
                dirs.emplace_back(dir);
        if (addDefault)
            dirs.push_back(defaultDir);
    } else {
        dirs.push_back(defaultDir);
    }
    for (const auto& dir : dirs) {
        std::ifstream file(dir / "tovarin.conf");
        if (file)
            return parseConfig(file);
    }
    return Config{};
}

} // namespace tovarin::sane
