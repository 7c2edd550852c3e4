// The faults people meet, against the virtual scanner and the real driver, for each of the three
// actions through the shared page loop: what is kept (saved, printed, mailed), the one message,
// that no setting changed and that the scanner's lock was given back.
#include "copy/copy_action.h"
#include "email/email_action.h"
#include "pages/page_settings.h"
#include "file_size_limit.h"
#include "scan_rig.h"
#include "scan_to_app/scan_to_app.h"

#include "platform/locations.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <optional>
#include <sstream>

namespace tovarin::buttons {
namespace {

namespace fs = std::filesystem;
using testing::ScanRig;

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t FilesUnder(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    if (fs::is_directory(folder, ec))
        for (const auto& e : fs::recursive_directory_iterator(folder))
            n += e.is_regular_file() ? 1 : 0;
    return n;
}

struct OnePrinter : PrinterCatalog {
    std::string defaultPrinter() const override { return "tvtest"; }
    std::vector<std::string> printers() const override { return {"tvtest"}; }
};

struct CountingPrinter : PrintBackend {
    bool available(const std::string&) override { return true; }
    PrintOutcome print(const imaging::PageBitmap&, const PrintJob&, const PrintProgress& progress) override {
        ++printed;
        return progress(100) ? PrintOutcome::Printed : PrintOutcome::Aborted;
    }
    int printed = 0;
};

struct NoDialog : PrintingView {
    void setPercent(int) override {}
    bool stopRequested() const override { return false; }
};

enum class Action { Scan, Copy, EMail };
const char* NameOf(Action a) {
    return a == Action::Scan ? "Scan" : a == Action::Copy ? "Copy" : "EMail";
}

// What a row does to the account besides the scanner.
enum class Condition {
    None,
    FileSizeLimit,       // 256 bytes: no page file fits
    ExportFolderMissing, // its parent is missing as well
    ExportFolderBlocked, // a file where the folder should be
};

struct Outcome {
    unsigned kept; // pages saved, printed or mailed
    int message;   // the one message's string id (0: none)
};

struct Fault {
    const char* name;
    const char* device;              // the virtual scanner and its armed fault
    std::array<Outcome, 3> outcome;  // Scan, Copy, E-mail
    bool lockCheck;                  // a sheet is left and the scanner answers: the lock can be checked
    Condition condition = Condition::None;
};

constexpr std::array<Outcome, 3> Same(unsigned kept, int message) {
    return {Outcome{kept, message}, Outcome{kept, message}, Outcome{kept, message}};
}

// jam: sense 3/0x80/0x01; cover open: 3/0x80/0x02; lost: nothing answers.
const Fault kFaults[] = {
    {"all three sheets", "TR5200D:sheets=3,duplex=0", Same(3, 0), true},
    {"feeder empty", "TR5200D:sheets=0", Same(0, ids::kNoPaperInFeeder), false},
    {"jam on page 1", "TR5200D:sheets=3,duplex=0,fault=read.0x00:1:3/0x80/1", Same(0, ids::kPaperJam), true},
    {"jam starting page 2", "TR5200D:sheets=3,duplex=0,fault=scan:2:3/0x80/1", Same(1, ids::kPaperJam), true},
    {"cover open", "TR5200D:sheets=3,duplex=0,fault=scan:1:3/0x80/2", Same(0, ids::kCoverOpen), true},
    {"scanner lost in page 1", "TR5200D:sheets=3,duplex=0,fault=read.0x00:1-:nodevice", Same(0, ids::kScannerLost),
     false},
    {"scanner lost between pages", "TR5200D:sheets=3,duplex=0,fault=scan:2-:nodevice",
     Same(1, ids::kScannerLost), false},
    // Copy needs no export folder and its stand-in printer writes no file, so its pages print;
    // the real printer's temporary document under a file-size limit is tested with CUPS
    // (copy_print_test).
    {"file-size limit",
     "TR5200D:sheets=3,duplex=0",
     {Outcome{0, ids::kFileTooLarge}, Outcome{3, 0}, Outcome{0, ids::kFileTooLarge}},
     true,
     Condition::FileSizeLimit},
    {"export folder missing", "TR5200D:sheets=3,duplex=0", Same(3, 0), true, Condition::ExportFolderMissing},
    {"export folder cannot be made",
     "TR5200D:sheets=3,duplex=0",
     {Outcome{0, ids::kExportFolderMissing}, Outcome{3, 0}, Outcome{0, ids::kExportFolderMissing}},
     true,
     Condition::ExportFolderBlocked},
};

class FaultTable : public ::testing::TestWithParam<Action> {};

TEST_P(FaultTable, EachFaultGivesOneMessageKeepsThePagesBeforeAndChangesNoSetting) {
    const Action action = GetParam();
    for (const Fault& f : kFaults) {
        SCOPED_TRACE(std::string(NameOf(action)) + ": " + f.name);
        const Outcome expected = f.outcome[static_cast<std::size_t>(action)];
        ScanRig rig(f.device, NameOf(action));
        // A small area keeps the pages quick; the resolution is missing: the default is used.
        rig.setDword("Scan Size", 9);
        rig.setDword("Image Type", 3);
        fs::path exports = rig.root.path() / "exports";
        if (f.condition == Condition::ExportFolderMissing) exports = rig.root.path() / "not yet" / "exports";
        if (f.condition == Condition::ExportFolderBlocked) std::ofstream(exports) << "a file in the way";
        rig.paths.exportPath = exports.string();
        const fs::path editor = rig.root.path() / "editor";
        std::ofstream(editor) << "#!/bin/sh\nexit 0\n";
        fs::permissions(editor, fs::perms::owner_all);
        if (action == Action::Scan) rig.setText("AP FileName", editor.string());
        if (action == Action::Copy) rig.setText("Current Printer", "tvtest");
        const std::string settingsBefore = Slurp(platform::registryFile());

        unsigned kept = 0;
        {
            std::optional<testing::FileSizeLimit> limit;
            if (f.condition == Condition::FileSizeLimit) limit.emplace(256);
            if (action == Action::Scan) {
                ScanToApplication(rig.context);
                kept = static_cast<unsigned>(FilesUnder(exports));
            } else if (action == Action::Copy) {
                OnePrinter catalog;
                CountingPrinter printer;
                const auto pages = ScannerPageSource(rig.context);
                CopyParts parts{catalog, *pages, printer,
                                [](const PrintingTexts&) { return std::make_unique<NoDialog>(); }};
                RunCopyAction(rig.context, parts);
                kept = static_cast<unsigned>(printer.printed);
            } else {
                const fs::path log = rig.root.path() / "mapi.log";
                platform::testing::ScopedEnv logEnv("TOVARIN_FAKE_MAPI_LOG", log.c_str());
                const auto pages = ScannerPageSource(rig.context);
                EmailParts parts{*pages, FAKE_MAPI_OK, exports};
                RunEmailAction(rig.context, parts);
                std::istringstream lines(Slurp(log));
                for (std::string line; std::getline(lines, line);)
                    kept += line.starts_with(exports.string()) ? 1 : 0;
            }
        }
        if (action != Action::Copy && f.condition != Condition::ExportFolderBlocked) {
            EXPECT_EQ(FilesUnder(exports), kept) << "every file kept is whole and handed on, no temporary left";
        }

        EXPECT_EQ(kept, expected.kept);
        if (expected.message == 0) {
            EXPECT_TRUE(rig.host.messages.empty()) << rig.host.messages.front().text;
        } else {
            ASSERT_EQ(rig.host.messages.size(), 1u);
            const std::string& text = rig.host.messages[0].text;
            const std::string cause(rig.strings.text(expected.message));
            ASSERT_TRUE(text.starts_with(cause)) << text;
            const fs::path named = text.substr(cause.size());
            if (expected.message == ids::kFileTooLarge) {
                // The file that did not fit is named, and nothing of it is left.
                EXPECT_EQ(named.stem(), "000001") << text;
                EXPECT_TRUE(named.string().starts_with(exports.string())) << text;
                EXPECT_FALSE(fs::exists(named));
            } else if (expected.message == ids::kExportFolderMissing) {
                EXPECT_EQ(named, exports);
                EXPECT_EQ(rig.scanner->sheetsFed(), 0u) << "no sheet is fed for nothing";
            } else {
                EXPECT_EQ(named, "");
            }
        }
        if (action == Action::Copy && f.condition == Condition::ExportFolderMissing) {
            EXPECT_FALSE(fs::exists(exports)) << "Copy writes nothing there";
        }
        EXPECT_EQ(Slurp(platform::registryFile()), settingsBefore) << "no setting changed by itself";
        for (const auto& w : rig.host.windows)
            EXPECT_FALSE(w.open);
        if (f.lockCheck && rig.scanner->sheetsFed() < 3) {
            // The lock was given back: the next sheet scans at once (a kept lock would say "busy").
            rig.host.messages.clear();
            PageAcquisition next(rig.context);
            next.settings = {9, 3, 100};
            imaging::PageBitmap page;
            EXPECT_EQ(next.AcquirePage(page), 1);
            EXPECT_TRUE(rig.host.messages.empty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Actions, FaultTable, ::testing::Values(Action::Scan, Action::Copy, Action::EMail),
                         [](const auto& param) { return std::string(NameOf(param.param)); });

} // namespace
} // namespace tovarin::buttons
