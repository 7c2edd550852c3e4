// Button presses end to end: the program dispatches a "Copy" or "EMail" event, loads the real
// driver over the virtual TR5200D, and the action prints through a private CUPS server or hands
// the pages to a recording mail program through libmapi32.so.
#include "app/program.h"
#include "app/recording_host.h"
#include "copy/copy_action.h"
#include "cups_fixture.h"
#include "email/email_action.h"
#include "mail_fixture.h"
#include "virtual_host.h"

#include "platform/locations.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <fstream>
#include <iostream>

// The CUPS library's PPD cache keeps strings it never frees (its callers are Qt's print support and
// the spooler calls); under the leak checker that is not ours.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:_ppdCacheCreateWithPPD\nleak:libfontconfig\n";
}

namespace tovarin::buttons {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedEnv;

constexpr const char* kCopyEvent = "{0C0C0C0C-0000-0000-0000-000000000002}";
constexpr const char* kEMailEvent = "{0C0C0C0C-0000-0000-0000-000000000003}";

// The program's window shell, reduced to what a button press touches.
class QuietShell : public Shell {
  public:
    void post(int command) override { posted.push_back(command); }
    void addTray() override {}
    void modifyTray() override {}
    void removeTray() override {}
    void openSettings() override {}
    int selectSource() override { return 0; }
    void quit(int) override {}
    std::vector<int> posted;
};

class ButtonPress : public ::testing::Test {
  protected:
    // The virtual scanner `device` ("TR5200D:sheets=2"), and the driver library where the TWAIN settings name
    // it.
    void plugIn(const std::string& device) {
        std::string error;
        scanner = tvscan::VirtualHost::start(device, error);
        ASSERT_TRUE(scanner) << error;
        const auto folder = platform::windowsDir() / "twain_32";
        fs::create_directories(folder);
        fs::copy_file(SCANLINK32_LIBRARY, folder / "scanlink32.so", fs::copy_options::overwrite_existing);
        std::ofstream(folder / "ds.ini") << "[DS]\nPATH=\\twain_32\\\nINTERFACE=scanlink32.so\n";
        TwainStore(registry).SetTwainValue("DSLOC", (folder / "ds.ini").string());
        for (const char* key : {"", "\\Copy", "\\EMail"})
            ASSERT_EQ(registry.createKey(std::string(kKeyrelayKey) + key), platform::RegStatus::Ok);
        keyrelay().writeText(kCopyEvent, "Copy");
        keyrelay().writeText(kEMailEvent, "EMail");
        registerCopyAction(actions);
        registerEmailAction(actions);
    }
    SettingsKey keyrelay() { return SettingsKey(registry, std::string(kKeyrelayKey)); }
    SettingsKey action(const char* name) { return keyrelay().sub(name); }

    void press(const char* event) {
        ButtonProgram program(host, shell, strings, registry, actions, platform::OsVersion{});
        program.setCommandText(event);
        program.create();
        EXPECT_EQ(program.lastDispatch(), DispatchResult::Ran);
    }

    platform::testing::ScopedRoot root;
    platform::Registry registry{platform::registryFile()};
    RecordingHost host;
    QuietShell shell;
    StringTable strings{Language::Chinese};
    ActionRegistry actions;
    std::unique_ptr<tvscan::VirtualHost> scanner;
};

TEST_F(ButtonPress, CopyOfTwoSheetsWithTwoCopiesPrintsFourPages) {
    testing::PrivateCups cups;
    cups.addPdfQueue("tvtest");
    cups.holdJobs("tvtest"); // each page's job is released and read on its own
    const std::string copiesBefore = cups.defaultOption("tvtest", "copies");
    plugIn("TR5200D:sheets=2");
    action("Copy").writeText("Current Printer", "tvtest");
    action("Copy").writeDword("Copies", 2);
    action("Copy").writeDword("Scan Size", 0);
    action("Copy").writeDword("Image Type", 4);
    action("Copy").writeDword("Resolution", 100);
    action("Copy").writeDword("Printout Style", 0);

    press(kCopyEvent);

    EXPECT_EQ(scanner->sheetsFed(), 2u);
    const auto outputs = cups.releaseHeldJobs("tvtest");
    ASSERT_EQ(outputs.size(), 2u) << "one document per page";
    int pages = 0;
    for (const auto& pdf : outputs) {
        const auto facts = testing::inspectPdf(pdf);
        EXPECT_EQ(facts.pages, 2);
        for (const auto& colour : facts.imageColours)
            EXPECT_EQ(colour, "rgb");
        pages += facts.pages;
        std::cout << "pdfinfo " << pdf.filename().string() << ":\n"
                  << testing::capture({"pdfinfo", pdf.string()});
        // A folder to keep the printed files in, for a person to look at them.
        if (const char* keep = std::getenv("TOVARIN_KEEP_PRINTS"))
            fs::copy_file(pdf, fs::path(keep) / pdf.filename(), fs::copy_options::overwrite_existing);
    }
    EXPECT_EQ(pages, 4);
    EXPECT_EQ(cups.defaultOption("tvtest", "copies"), copiesBefore);
    EXPECT_TRUE(host.messages.empty());
}

TEST_F(ButtonPress, EmailOfThreeSheetsHandsThreeAttachmentsToTheMailProgram) {
    mapi::testing::MailDesktop desktop;
    desktop.registerMailProgram();
    // The provider is looked up in the platform's system folder.
    const fs::path system = root.path() / "system";
    fs::create_directories(system);
    fs::create_symlink(MAPI32_PATH, system / "libmapi32.so");
    ScopedEnv systemDir("TOVARIN_SYSTEM_DIR", system.c_str());
    plugIn("TR5200D:sheets=3");
    const fs::path exports = root.path() / "My Scans, 2026";
    keyrelay().writeText("Export Path", exports.string());
    action("EMail").writeDword("Scan Size", 0);
    action("EMail").writeDword("Image Type", 4);
    action("EMail").writeDword("Resolution", 100);

    press(kEMailEvent);

    EXPECT_EQ(scanner->sheetsFed(), 3u);
    std::vector<fs::path> batches;
    for (const auto& e : fs::directory_iterator(exports))
        batches.push_back(e.path());
    ASSERT_EQ(batches.size(), 1u);
    const auto mailed = desktop.mailedAttachments();
    ASSERT_EQ(mailed.size(), 1u) << "one message";
    // The comma in the folder would be split by the mail launcher: the files go as safe copies of
    // the same bytes, all in one folder.
    ASSERT_EQ(mailed[0].size(), 3u);
    const fs::path copies = fs::path(mailed[0][0]).parent_path();
    EXPECT_EQ(copies.parent_path(), platform::root() / "mail");
    for (int i = 0; i < 3; ++i) {
        const fs::path file = mailed[0][static_cast<std::size_t>(i)];
        const std::string name = "00000" + std::to_string(i + 1) + ".jpg";
        EXPECT_EQ(file, copies / name);
        EXPECT_TRUE(fs::is_regular_file(file)) << "kept for the mail program: " << file;
        EXPECT_TRUE(fs::equivalent(file, batches[0] / name) || fs::file_size(file) == fs::file_size(batches[0] / name));
    }
    EXPECT_TRUE(host.messages.empty());
}

} // namespace
} // namespace tovarin::buttons

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
