// Shared pieces of the button program's tests: a state root, fake drivers and a recording shell.
#pragma once

#include "app/program.h"
#include "app/recording_host.h"
#include "settings/registry_tree.h"
#include "settings/twain_store.h"

#include "test_env.h"

#include "platform/locations.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tovarin::buttons::testing {

// Paths of the stand-in driver builds (see fake_driver.c).
inline const char* const kFakeDriver = FAKE_DRIVER_PATH;
inline const char* const kFakeDriverNoInitScanner = FAKE_DRIVER_NO_INIT_SCANNER_PATH;
inline const char* const kFakeDriverNoGamma = FAKE_DRIVER_NO_GAMMA_PATH;

// A shell that records what the logic asks of the window system.
class RecordingShell : public Shell {
  public:
    void post(int command) override { posted.push_back(command); }
    void addTray() override { tray.push_back("add"); }
    void modifyTray() override { tray.push_back("modify"); }
    void removeTray() override { tray.push_back("remove"); }
    void openSettings() override {
        ++settingsOpened;
        if (onSettings) onSettings();
    }
    int selectSource() override { return 0; }
    void quit(int code) override { quitCodes.push_back(code); }

    std::vector<int> posted;
    std::vector<std::string> tray;
    std::vector<int> quitCodes;
    int settingsOpened = 0;
    std::function<void()> onSettings;
};

// A fresh state root with the registry tree of an installed system, and helpers to shape it.
class ProgramTest : public ::testing::Test {
  protected:
    ProgramTest() {
        ::setenv("FAKE_LOG", (root.path() / "driver.log").c_str(), 1);
        // Qt wants a private runtime folder.
        std::filesystem::permissions(root.path() / "run", std::filesystem::perms::owner_all);
        EXPECT_EQ(registry.createKey("Software\\Scanner\\Keyrelay\\Scan"), platform::RegStatus::Ok);
        EXPECT_EQ(registry.createKey("Software\\Scanner\\Keyrelay\\Copy"), platform::RegStatus::Ok);
        EXPECT_EQ(registry.createKey("Software\\Scanner\\Keyrelay\\EMail"), platform::RegStatus::Ok);
    }

    SettingsKey top() { return SettingsKey(registry, std::string(kKeyrelayKey)); }
    // Points the TWAIN store's DSLOC at an INI naming `library` (copied into the Windows folder).
    void provideDriver(const std::string& library) {
        const auto folder = platform::windowsDir() / "twain_32";
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(library, folder / "driver.so",
                                   std::filesystem::copy_options::overwrite_existing);
        const auto ini = folder / "ds.ini";
        std::ofstream(ini) << "[DS]\nPATH=\\twain_32\\\nINTERFACE=driver.so\n";
        TwainStore(registry).SetTwainValue("DSLOC", ini.string());
        driverPath = (folder / "driver.so").string();
    }

    // The stand-in driver's calls so far, one name each.
    std::vector<std::string> driverCalls() const {
        std::vector<std::string> calls;
        std::ifstream in(root.path() / "driver.log");
        for (std::string line; std::getline(in, line);)
            calls.push_back(line);
        return calls;
    }

    platform::testing::ScopedRoot root;
    platform::Registry registry;
    std::string driverPath;
};

} // namespace tovarin::buttons::testing
