// Handing files to the desktop's mail program.
#include "handoff.h"

#include "platform/locations.h"
#include "platform/process.h"

#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace tovarin::mapi {

std::vector<std::string> splitPaths(std::string_view list, char delimiter) {
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(delimiter, start), list.size());
        if (end > start) paths.emplace_back(list.substr(start, end - start));
        start = end + 1;
    }
    return paths;
}

std::vector<std::string> mailCommand(const std::vector<std::string>& paths) {
    std::vector<std::string> argv{"xdg-email"};
    for (const auto& p : paths) {
        argv.emplace_back("--attach");
        argv.push_back(p);
    }
    return argv;
}

Runner processRunner() {
    return [](const std::vector<std::string>& argv) {
        const auto r = platform::runProcess(argv);
        return r.started ? r.exitCode : -1;
    };
}

std::string safeCopy(const std::string& path, std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (folder.empty()) {
        const fs::path base = platform::root() / "mail";
        fs::create_directories(base, ec);
        std::string made = (base / "XXXXXX").string();
        if (::mkdtemp(made.data()) == nullptr) return {};
        folder = made;
    }
    std::string name = fs::path(path).filename().string();
    for (char& c : name)
        if (mangledByLauncher(std::string_view(&c, 1))) c = '_';
    fs::path copy = fs::path(folder) / name;
    for (int n = 2; fs::exists(copy, ec); ++n)
        copy = fs::path(folder) / (std::to_string(n) + "-" + name);
    // A link costs nothing when both lie on one file system; else a copy.
    fs::create_hard_link(path, copy, ec);
    if (ec && !fs::copy_file(path, copy, ec)) return {};
    return copy.string();
}

void removeOldMailCopies() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path base = platform::root() / "mail";
    const auto before = fs::file_time_type::clock::now() - kMailCopyAge;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entryError;
        if (it->is_directory(entryError) && it->last_write_time(entryError) < before && !entryError)
            fs::remove_all(it->path(), entryError);
    }
}

HandoffResult handOff(const std::vector<std::string>& given, const Runner& run) {
    if (given.empty()) return HandoffResult::NoFiles;
    // Absolute paths: a relative name starting with "-" must not reach the scripts as an option.
    std::vector<std::string> paths;
    for (const auto& p : given) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(p, ec)) return HandoffResult::MissingFile;
        paths.push_back(std::filesystem::absolute(p, ec).string());
        if (ec) return HandoffResult::MissingFile;
    }
    // The mail program may read a copy only when the message is sent, long after it was started:
    // copies stay a day, and older ones go with the next hand-off.
    removeOldMailCopies();
    std::string copies;
    auto dropCopies = [&copies] {
        std::error_code ec;
        if (!copies.empty()) std::filesystem::remove_all(copies, ec);
    };
    for (auto& p : paths) {
        if (!mangledByLauncher(p)) continue;
        p = safeCopy(p, copies);
        if (p.empty()) {
            dropCopies();
            return HandoffResult::UnsafeName;
        }
    }
    if (run(mailCommand(paths)) == 0) return HandoffResult::Mailed;
    // No mail program took them: nobody will read the copies.
    dropCopies();
    return HandoffResult::Refused;
}

bool mangledByLauncher(std::string_view path) {
    return std::any_of(path.begin(), path.end(), [](char c) {
        return c == ',' || c == '"' || c == '\'' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
}

} // namespace tovarin::mapi
