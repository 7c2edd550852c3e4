// The values read when the main window is created, including the choice of the image editor.
#pragma once

#include "platform/os_version.h"
#include "platform/registry.h"

#include <string>

namespace tovarin::buttons {

// Values read when the main window is created.
struct ProgramPaths {
    std::string programPath; // "Program Path": working folder of the image-editing program
    std::string exportPath;  // "Export Path": folder of the scan action's files
    std::string imageEditor; // "AP FileName" of the "Scan" subkey, as chosen at start
};

// Reads "Program Path" and "Export Path" of the tree and chooses the image-editing program:
// the stored "AP FileName" when it names an existing file, else the system's default editor from
// its App Paths entry (written back as "AP FileName").
ProgramPaths readProgramPaths(platform::Registry& registry, const platform::OsVersion& os);

// The editor path from an App Paths text: on 5.1 the Windows directory followed by the text after
// the first %variable%; elsewhere the text up to the first quote after any leading quotes.
std::string editorFromAppPath(std::string_view text, const platform::OsVersion& os);

} // namespace tovarin::buttons
