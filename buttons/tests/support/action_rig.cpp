// The action context the action tests share.
#include "action_rig.h"

#include "platform/locations.h"

#include <stdexcept>

namespace tovarin::buttons::testing {

// Members are built in the order the class declares them, not the order written here: root comes
// first, so registryFile() is called with the throwaway root in place, and context comes last,
// after the parts handed to it. For action "Scan" the settings key is kKeyrelayKey followed by
// "\Scan".
ActionRig::ActionRig(const std::string& action, Language language)
    : registry(platform::registryFile()), strings(language), driver(host, strings),
      twain(registry), context{driver,
                               host,
                               strings,
                               SettingsKey(registry, std::string(kKeyrelayKey) + "\\" + action),
                               SettingsKey(registry, std::string(kKeyrelayKey)),
                               twain,
                               paths,
                               platform::OsVersion{},
                               0,
                               {}} {
    // The setters ignore write results, so a missing key has to stop the test here.
    if (registry.createKey(context.settings.path()) != platform::RegStatus::Ok)
        throw std::runtime_error("cannot create the action key");
}

std::vector<std::string> ActionRig::progressTexts() const {
    std::vector<std::string> texts;
    for (const auto& w : host.windows)
        if (w.progress) texts.push_back(w.text);
    return texts;
}

} // namespace tovarin::buttons::testing
