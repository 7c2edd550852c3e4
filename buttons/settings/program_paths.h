// The values read when the main window is created, including the choice of the image editor.
#pragma once

#include "platform/os_version.h"
#include "platform/registry.h"

#include <string>

namespace tovarin::buttons {

// Values read when the main window is created.
struct ProgramPaths {
    std::string programPath; // "Program Path": working folder of the image-editing program
    std::string exportPath;  // "Export Path": folder of the actions' files
};

// Reads "Program Path" and "Export Path" of the tree. Nothing is written: the image-editing
// program ("AP FileName") is read by the scan action when it runs and only ever set by the person.
ProgramPaths readProgramPaths(platform::Registry& registry, const platform::OsVersion& os);

} // namespace tovarin::buttons
