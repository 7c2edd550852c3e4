// Program paths and the image-editing program chosen at start.
#include "settings/program_paths.h"

#include "settings/registry_tree.h"

#include "platform/locations.h"

#include <algorithm>
#include <filesystem>
#include <vector>

namespace tovarin::buttons {
namespace {

bool isWindowsXp(const platform::OsVersion& os) {
    return os.major == 5 && os.minor == 1;
}

} // namespace

std::string editorFromAppPath(std::string_view text, const platform::OsVersion& os) {
    if (isWindowsXp(os)) {
        // Pieces between "%" signs, empty ones skipped: the second is what follows the variable.
        std::vector<std::string_view> pieces;
        std::size_t start = 0;
        while (start <= text.size()) {
            const auto end = std::min(text.find('%', start), text.size());
            if (end > start) pieces.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        std::string result = platform::windowsDir().string();
        if (pieces.size() >= 2) {
            std::string rest(pieces[1]);
            std::replace(rest.begin(), rest.end(), '\\', '/');
            result += rest;
        }
        return result;
    }
    const auto first = text.find_first_not_of('"');
    if (first == std::string_view::npos) return {};
    const auto rest = text.substr(first);
    return std::string(rest.substr(0, rest.find('"')));
}

ProgramPaths readProgramPaths(platform::Registry& registry, const platform::OsVersion& os) {
    ProgramPaths paths;
    const SettingsKey top(registry, std::string(kKeyrelayKey));
    paths.programPath = top.readText("Program Path").value_or("");
    paths.exportPath = top.readText("Export Path").value_or("");

    SettingsKey scan = top.sub("Scan");
    std::string editor = scan.readText("AP FileName").value_or("");
    std::error_code ec;
    if (!editor.empty() && std::filesystem::is_regular_file(editor, ec)) {
        paths.imageEditor = editor;
        return paths;
    }
    const std::string appKey = std::string("Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") +
                               (isWindowsXp(os) ? "pbrush.exe" : "pelvaimg.exe");
    platform::RegValue value;
    // When the entry cannot be read the old text is used, as it is already in the buffer.
    if (registry.queryValue(appKey, "", value, 128) == platform::RegStatus::Ok &&
        value.type != platform::RegType::Dword)
        editor = value.text;
    editor = editorFromAppPath(editor, os);
    scan.writeText("AP FileName", editor);
    paths.imageEditor = editor;
    return paths;
}

} // namespace tovarin::buttons
