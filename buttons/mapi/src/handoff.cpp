// Handing files to the desktop's mail program, and the file manager when no mail program takes them.
#include "handoff.h"

#include "platform/message_sink.h"
#include "platform/process.h"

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
    if (run(mailCommand(paths)) == 0) return HandoffResult::Mailed;

    // No mail program took them: show where they are, so the scan is not lost on the user.
    std::vector<std::string> folders;
    for (const auto& p : paths) {
        auto folder = std::filesystem::path(p).parent_path().string();
        if (folder.empty()) folder = ".";
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    bool shown = false;
    for (const auto& folder : folders)
        shown = run({"xdg-open", folder}) == 0 || shown;
    std::string text = "No mail program could take the files. They are kept in ";
    for (std::size_t i = 0; i < folders.size(); ++i)
        text += (i ? ", " : "") + folders[i];
    text += ".";
    platform::showMessage("Mail", text, platform::MessageKind::Warning);
    return shown ? HandoffResult::FolderShown : HandoffResult::NothingShown;
}

} // namespace tovarin::mapi
