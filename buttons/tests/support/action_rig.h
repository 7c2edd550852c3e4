// The parts an action runs with in the tests of every action: a throwaway registry with the
// action's key, a recording host, the driver binding and the action context around them.
#pragma once

#include "app/action.h"
#include "app/recording_host.h"
#include "test_env.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tovarin::buttons::testing {

// In a fresh state root; the key Keyrelay\<action> exists. Throws when it cannot be created.
class ActionRig {
  public:
    explicit ActionRig(const std::string& action, Language language = Language::Chinese);

    platform::testing::ScopedRoot root;
    platform::Registry registry;
    RecordingHost host;
    StringTable strings;
    DriverBinding driver;
    TwainStore twain;
    ProgramPaths paths;
    ActionContext context;

    void setDword(const std::string& name, std::uint32_t value) {
        (void)context.settings.writeDword(name, value);
    }
    void setText(const std::string& name, const std::string& value) {
        (void)context.settings.writeText(name, value);
    }
    // The texts every scanning progress dialog showed last, in order.
    [[nodiscard]] std::vector<std::string> progressTexts() const;
};

} // namespace tovarin::buttons::testing
