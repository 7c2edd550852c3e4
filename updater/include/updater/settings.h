// The updater's settings file beside the program ("Config" section) and the program folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace tovarin::updater {

struct Settings {
    std::filesystem::path firmwareFile; // always inside the program folder
    int fontSize = 12;
    std::string preCommand;  // empty: nothing is run
    std::string postCommand;
    std::chrono::seconds requestTimeout{60}; // the one bound of every request to the scanner
};

// The folder of the running program.
std::filesystem::path programFolder();
// <folder>/fwloader.ini: the program's own name with ".ini".
std::filesystem::path settingsFile(const std::filesystem::path& folder);

Settings readSettings(const std::filesystem::path& folder);
// "FontSize" for the already-running message, which has its own default.
int readAlreadyRunFontSize(const std::filesystem::path& folder);

} // namespace tovarin::updater
