// Program paths read when the main window is created.
#include "settings/program_paths.h"

#include "settings/registry_tree.h"

namespace tovarin::buttons {

ProgramPaths readProgramPaths(platform::Registry& registry, const platform::OsVersion&) {
    ProgramPaths paths;
    const SettingsKey top(registry, std::string(kKeyrelayKey));
    paths.programPath = top.readText("Program Path").value_or("");
    paths.exportPath = top.readText("Export Path").value_or("");
    return paths;
}

} // namespace tovarin::buttons
