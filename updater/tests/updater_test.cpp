// The update procedure against the in-process bus: discovery, checks, transfer, commands, messages.
#include "fake_aspi.h"
#include "test_support.h"
#include "updater/firmware_image.h"
#include "updater/texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tovarin::updater {
namespace {

using testing::Completion;
using testing::FakeAspi;
using testing::RecordingUi;
using testing::TempFolder;

// Builds what the flash must hold after a full update: the image without its first 16 bytes,
// filled with zeros up to 0x30000 (196608) bytes. An image shorter than 16 bytes would make the
// iterator range invalid.
std::vector<std::uint8_t> expectedFlash(std::span<const std::uint8_t> image) {
    std::vector<std::uint8_t> flash(image.begin() + 16, image.end());
    flash.resize(0x30000, 0);
    return flash;
}

class UpdaterTest : public ::testing::Test {
  protected:
    // The fake bus is one instance shared by all tests, so its state has to be reset before each
    // of them. The firmware file must exist too, because a run without it ends before the
    // transfer.
    void SetUp() override {
        fake().reset();
        folder.write("TR5200D_134.scc", "firmware file");
    }
    void TearDown() override { fake().reset(); }
    static FakeAspi& fake() { return FakeAspi::instance(); }

    // The body holds only "key=value" lines, each with its own line end; the section header is put
    // in front here.
    void writeSettings(const std::string& body) { folder.write("fwloader.ini", "[Config]\n" + body); }

    // Built anew for every run, so a test can change the image or onlyNewer between two runs. The
    // pauses and waits are cut to milliseconds to keep refusals and retries quick.
    UpdaterOptions options() {
        UpdaterOptions o;
        o.folder = folder.path();
        // An empty vector stands for the built-in image. Otherwise the span points into the
        // fixture's own vector, which must not be changed or resized while a run uses it.
        o.image = image.empty() ? FirmwareImage() : std::span<const std::uint8_t>(image);
        o.progressStep = std::chrono::milliseconds(0);
        o.inquiryRetryPause = std::chrono::milliseconds(1);
        o.lockWait = std::chrono::milliseconds(200);
        o.waitReportInterval = std::chrono::milliseconds(200);
        o.onlyNewer = onlyNewer;
        return o;
    }

    // Runs the procedure like the window: activate, wait for the threads, close.
    Activation run(bool* success = nullptr) {
        // The channel gets the entry points of the fake, so each command ends up in its record
        // instead of at a real driver.
        AspiChannel channel(FakeAspi::entryPoints());
        Updater updater(ui, channel, options());
        updater.create();
        const Activation a = updater.activate();
        if (a == Activation::TransferStarted) {
            // The polling stops after 30 seconds, so an update whose threads never end cannot keep
            // this loop going for ever.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!updater.threadsEnded() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // The result is stored only after a started transfer. When the procedure ends earlier,
            // the caller's variable and lastError keep their old values, which is why tests check
            // the returned Activation first.
            const bool ok = updater.close();
            if (success) *success = ok;
            lastError = updater.errorFlag();
        }
        fake().settle();
        // This second call is made after every run, also after one that ended early, so each test
        // checks as well that an updater cannot be started twice.
        EXPECT_EQ(updater.activate(), Activation::AlreadyStarted) << "the procedure runs once";
        return a;
    }

    std::vector<std::string> messageTexts() const {
        std::vector<std::string> texts;
        for (const auto& m : ui.messages)
            texts.push_back(m.text);
        return texts;
    }
    // Counts the recorded commands by their first CDB byte, the SCSI operation code. The test for
    // an empty CDB comes first and keeps the index valid; the comparison adds 1 or 0.
    std::size_t countOpcode(std::uint8_t opcode) const {
        std::size_t n = 0;
        for (const auto& c : fake().commands)
            n += !c.cdb.empty() && c.cdb[0] == opcode;
        return n;
    }

    TempFolder folder;
    RecordingUi ui;
    std::vector<std::uint8_t> image;
    // Written by run() only after a started transfer, so it can still hold the value of an earlier
    // run.
    bool lastError = false;
    // options() copies it at the start of each run, so it has to be set before run() is called.
    bool onlyNewer = false;
};

TEST_F(UpdaterTest, CompleteUpdateCommandsAndData) {
    for (Completion completion : {Completion::Sync, Completion::Async}) {
        SCOPED_TRACE(completion == Completion::Sync ? "sync" : "async");
        // Resetting the fake leaves the recording UI as it is, so the messages and the call
        // counter are emptied separately. Otherwise the second mode would also count those of the
        // first.
        fake().reset();
        fake().completion = completion;
        ui.messages.clear();
        ui.transferEndedCalls = 0;
        fake().addDevice(0, 2);
        writeSettings("FontSize=15\n");
        bool ok = false;
        ASSERT_EQ(run(&ok), Activation::TransferStarted);
        EXPECT_TRUE(ok);

        std::vector<std::vector<std::uint8_t>> cdbs;
        for (const auto& c : fake().commands)
            cdbs.push_back(c.cdb);
        // INQUIRY, flash information, seven writes, then the read-back: flash information (which
        // rewinds the flash) and seven reads of the firmware block.
        ASSERT_EQ(cdbs.size(), 17u);
        // Byte 4 of an INQUIRY is the allocation length, here 0x60 = 96 bytes.
        EXPECT_EQ(cdbs[0], (std::vector<std::uint8_t>{0x12, 0, 0, 0, 0x60, 0}));
        // Bytes 6 to 8 hold the transfer length with the highest byte first, so 0, 0, 40 asks for
        // 40 bytes.
        EXPECT_EQ(cdbs[1], (std::vector<std::uint8_t>{0x28, 0, 0x6A, 0, 0, 0, 0, 0, 40, 0}));
        // The length bytes 0, 0x7F, 0xFF give 0x7FFF = 32767 bytes for each of the six full pieces
        // at index 2 to 7.
        for (int i = 2; i < 8; ++i)
            EXPECT_EQ(cdbs[i], (std::vector<std::uint8_t>{0x2A, 0, 0x86, 0, 0, 2, 0, 0x7F, 0xFF, 0}));
        // The rest after six full pieces: 196608 - 6 × 32767 = 6 bytes.
        EXPECT_EQ(cdbs[8], (std::vector<std::uint8_t>{0x2A, 0, 0x86, 0, 0, 2, 0, 0, 6, 0}));
        EXPECT_EQ(cdbs[9], cdbs[1]);
        // The read-back is cut exactly like the writes, six times 32767 bytes and then 6, but uses
        // operation code 0x28 and 0x6B in byte 2.
        for (int i = 10; i < 16; ++i)
            EXPECT_EQ(cdbs[i], (std::vector<std::uint8_t>{0x28, 0, 0x6B, 0, 0, 2, 0, 0x7F, 0xFF, 0}));
        EXPECT_EQ(cdbs[16], (std::vector<std::uint8_t>{0x28, 0, 0x6B, 0, 0, 2, 0, 0, 6, 0}));
        for (const auto& c : fake().commands) {
            EXPECT_EQ(c.target, 2);
            EXPECT_TRUE(c.eventGiven) << "the event exists from discovery on";
        }
        EXPECT_EQ(fake().flash, expectedFlash(FirmwareImage()));

        EXPECT_EQ(ui.firmwareText, "Firmware Data :TR5200D_134.scc");
        // Position and maximum are both 1000 at the end, so the bar is shown full before the test
        // looks at the message.
        EXPECT_EQ(ui.lastPosition, 1000);
        EXPECT_EQ(ui.lastMaximum, 1000);
        EXPECT_EQ(ui.transferEndedCalls, 1);
        ASSERT_EQ(ui.messages.size(), 1u);
        EXPECT_EQ(ui.messages[0].text, kMsgUpdateDone);
        EXPECT_EQ(ui.messages[0].kind, DialogKind::Information);
        EXPECT_EQ(ui.messages[0].buttons, buttons(DialogButton::OK));
        // Comes from the FontSize=15 line written above; without the key the size would be 12.
        EXPECT_EQ(ui.messages[0].fontSize, 15);
    }
}

TEST_F(UpdaterTest, Discovery) {
    struct Case {
        const char* name;
        std::uint32_t support;
        std::vector<std::pair<int, int>> scanners;
        std::vector<std::pair<int, int>> others; // non-scanner devices
        bool found;
        int adapter, target;
    };
    // The low byte of the support information is the number of adapters and the high byte the
    // status, so 0x0100 is a working driver without adapters and 0x0102 one with two. Where two
    // scanners are present, they are listed with the expected one last, so the order of adding
    // cannot decide the result.
    const std::vector<Case> cases = {
        {"empty bus", 0x0101, {}, {}, false, 0, 0},
        {"no adapters", 0x0100, {{0, 1}}, {}, false, 0, 0},
        {"target 7 only", 0x0101, {{0, 7}}, {}, false, 0, 0},
        {"disk before the scanner", 0x0101, {{0, 4}}, {{0, 1}}, true, 0, 4},
        {"lowest adapter first", 0x0102, {{1, 0}, {0, 5}}, {}, true, 0, 5},
        {"lowest target first", 0x0101, {{0, 6}, {0, 2}}, {}, true, 0, 2},
        {"second adapter", 0x0102, {{1, 3}}, {}, true, 1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake().reset();
        fake().supportInfo = c.support;
        for (auto [a, t] : c.scanners)
            fake().addDevice(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(t));
        // The third argument is the SCSI device type; 0 is a direct-access device such as a disk,
        // which the search has to pass over.
        for (auto [a, t] : c.others)
            fake().addDevice(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(t), 0);
        AspiChannel ch(FakeAspi::entryPoints());
        // The search is called directly with the value from AspiOpen, so no settings, messages or
        // transfer take part in this test.
        const auto found = Updater::findScanner(ch, ch.AspiOpen());
        ASSERT_EQ(found.has_value(), c.found);
        if (found) {
            EXPECT_EQ(found->adapter, c.adapter);
            EXPECT_EQ(found->target, c.target);
        }
        // Checked over all recorded queries, so a search that went on to target 7 would fail here
        // even if it returned the right scanner. ID 7 is by convention the adapter's own.
        for (auto [a, t] : fake().deviceTypeQueries)
            EXPECT_LE(t, 6) << "targets 0 to 6 only";
    }
}

TEST_F(UpdaterTest, NoScannerRepeatsTheMessageUntilCancel) {
    // The shell takes the first word after its script as $0, so the log path passed behind the
    // quoted script is where "post" is appended. The other tests with a log use the same form.
    writeSettings("PreCommand=sh -c 'exit 0'\nPostCommand=sh -c 'echo post >> \"$0\"' " +
                  (folder.path() / "log").string() + "\n");
    // One answer for each showing: two retries bring the message back twice and Cancel ends it,
    // which gives the three equal texts expected below.
    ui.answers = {DialogButton::Retry, DialogButton::Retry, DialogButton::Cancel};
    fake().addDevice(0, 7); // switched on, but out of the searched range
    EXPECT_EQ(run(), Activation::Ended);
    EXPECT_EQ(messageTexts(), (std::vector<std::string>(3, std::string(kMsgCantFindScanner))));
    EXPECT_EQ(ui.messages[0].buttons, DialogButton::Cancel | DialogButton::Retry);
    EXPECT_EQ(ui.messages[0].kind, DialogKind::Error);
    // Seven queries are one pass over targets 0 to 6 of a single adapter; a new search for each
    // Retry would make 21.
    EXPECT_EQ(fake().deviceTypeQueries.size(), 7u) << "Retry does not search the bus again";
    EXPECT_TRUE(fake().commands.empty());
    // The closing command runs although no scanner was found, because the preparation command
    // ended with 0.
    EXPECT_EQ(folder.read("log"), "post\n");
}

TEST_F(UpdaterTest, AspiUnusableEndsWithPlainMessageAndNoPostCommand) {
    writeSettings("PostCommand=sh -c 'echo post >> \"$0\"' " + (folder.path() / "log").string() + "\n");
    fake().supportInfo = kAspiUnusable;
    EXPECT_EQ(run(), Activation::Ended);
    // This error goes through the plain message path, which is recorded apart from the messages
    // with buttons, so the other list has to stay empty.
    EXPECT_EQ(ui.plainMessages, (std::vector<std::string>{std::string(kMsgScsiError)}));
    EXPECT_TRUE(ui.messages.empty());
    // The log is never created in this run; reading it is expected to give an empty text.
    EXPECT_EQ(folder.read("log"), "");
}

TEST_F(UpdaterTest, FailuresBeforeTheTransfer) {
    struct Case {
        const char* name;
        std::string fileName; // FileName setting ("" leaves the key out)
        bool createFile;
        std::string product;   // scanner's product
        std::string imageText; // replaces the identification in the image when set
        std::string message;
        DialogButtons buttons;
        bool postCommandRuns;
    };
    // The first two expected texts contain the complete path. An absolute FileName is appended to
    // the folder as text, which leaves the double slash in "//etc/hostname"; joining with the path
    // operator would have dropped the folder.
    const std::vector<Case> cases = {
        {"firmware file missing", "", false, "TR5200D", "",
         folder.path().string() + "/TR5200D_134.scc: No such file or directory", buttons(DialogButton::Cancel), true},
        {"absolute FileName stays below the folder", "/etc/hostname", false, "TR5200D", "",
         folder.path().string() + "//etc/hostname: No such file or directory", buttons(DialogButton::Cancel), true},
        {"image for another model", "", true, "TR6100", "", std::string(kMsgWrongModel),
         buttons(DialogButton::Cancel), true},
        {"image version other than 1.34", "", true, "TR5200D", "TOVARIN TR5200D         1.40",
         std::string(kMsgVersionError), buttons(DialogButton::OK), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake().reset();
        fake().addDevice(0, 0);
        // The scanner's version stays 1.34 in every case, so only the product or the image can
        // cause the refusal.
        fake().setIdentity(c.product, "1.34");
        ui.messages.clear();
        // Files left by the case before would change the result: the firmware file would hide the
        // "missing" error and the log would hold an old line. Removing a file that does not exist
        // is not an error.
        std::filesystem::remove(folder.path() / "TR5200D_134.scc");
        std::filesystem::remove(folder.path() / "log");
        if (c.createFile) folder.write("TR5200D_134.scc", "x");
        // Back to the built-in image, since an empty vector selects it in options().
        image.clear();
        if (!c.imageText.empty()) {
            const auto builtIn = FirmwareImage();
            // The built-in image is read-only, so the altered identification is written into a
            // copy.
            image.assign(builtIn.begin(), builtIn.end());
            const std::string_view ident = kFirmwareIdentification;
            auto at = std::search(image.begin(), image.end(), ident.begin(), ident.end());
            // Without a match the copy below would write behind the end of the vector.
            ASSERT_NE(at, image.end());
            // Overwrites in place from the start of the identification, so the image keeps its
            // size and all other bytes stay where they were.
            std::copy(c.imageText.begin(), c.imageText.end(), at);
        }
        // An empty file name leaves the key out altogether, and the default TR5200D_134.scc
        // applies.
        writeSettings((c.fileName.empty() ? "" : "FileName=" + c.fileName + "\n") +
                      "PostCommand=sh -c 'echo post >> \"$0\"' " + (folder.path() / "log").string() + "\n");

        EXPECT_EQ(run(), Activation::Ended);
        ASSERT_EQ(ui.messages.size(), 1u);
        EXPECT_EQ(ui.messages[0].text, c.message);
        EXPECT_EQ(ui.messages[0].kind, DialogKind::Error);
        EXPECT_EQ(ui.messages[0].buttons, c.buttons);
        // Neither a write nor a flash read may have been sent. INQUIRY is left out of the sum,
        // because the model can only be compared after asking the scanner.
        EXPECT_EQ(countOpcode(0x2A) + countOpcode(0x28), 0u);
        // The wrong image version is the one case here that ends without the closing command; the
        // other three still run it.
        EXPECT_EQ(folder.read("log"), c.postCommandRuns ? "post\n" : "");
    }
}

TEST_F(UpdaterTest, FailureOnTheThirdWrite) {
    fake().addDevice(0, 0);
    fake().failingSend = 3;
    // Starts as true, so the false expected below shows that run() really stored the result of
    // close().
    bool ok = true;
    ASSERT_EQ(run(&ok), Activation::TransferStarted);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(lastError);
    // The refused write is recorded as well, so three commands stand against two pieces in the
    // flash.
    EXPECT_EQ(countOpcode(0x2A), 3u);
    const auto expected = expectedFlash(FirmwareImage());
    // Two accepted pieces leave 2 × 32767 = 65534 bytes in the flash; nothing of the third is
    // stored.
    EXPECT_EQ(fake().flash, std::vector<std::uint8_t>(expected.begin(), expected.begin() + 2 * 32767));
    EXPECT_EQ(ui.lastPosition, -1) << "no progress run after a failure";
    EXPECT_EQ(messageTexts(), (std::vector<std::string>{std::string(kMsgUpdateFail)}));
    EXPECT_EQ(ui.messages[0].buttons, buttons(DialogButton::Cancel));
}

TEST_F(UpdaterTest, FailedFlashInformationReadSendsNothing) {
    fake().addDevice(0, 0);
    fake().failFlashInfo = true;
    bool ok = true;
    ASSERT_EQ(run(&ok), Activation::TransferStarted);
    EXPECT_FALSE(ok);
    // The error flag stays down when the failure comes before the first write, although close()
    // reports no success. The flag alone therefore does not tell how an update ended.
    EXPECT_FALSE(lastError);
    EXPECT_EQ(countOpcode(0x2A), 0u);
    EXPECT_EQ(messageTexts(), (std::vector<std::string>{std::string(kMsgUpdateFail)}));
}

TEST_F(UpdaterTest, FlashThatDiffersFromTheImageFails) {
    fake().addDevice(0, 0);
    // Three pieces cover 98301 bytes, so byte 100000 lies 1699 bytes into the fourth. The status
    // text has to name the position in the whole flash, not the one within the piece.
    fake().corruptReadBackAt = 100000;
    bool ok = true;
    ASSERT_EQ(run(&ok), Activation::TransferStarted);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(lastError);
    EXPECT_EQ(countOpcode(0x2A), 7u) << "every piece was written and accepted";
    EXPECT_EQ(ui.lastPosition, -1) << "no progress run after a failure";
    EXPECT_EQ(messageTexts(), (std::vector<std::string>{std::string(kMsgUpdateFail)}));
    // Searched for among all status texts, since its place among the others is not part of the
    // rule.
    EXPECT_NE(std::find(ui.statuses.begin(), ui.statuses.end(),
                        "The flash differs from the image from byte 100000 on"),
              ui.statuses.end());
}

TEST_F(UpdaterTest, ScannerBusyRefusesBeforeAnythingIsSent) {
    // Another program (here: another thread) holds the driver's access lock.
    std::mutex m;
    std::condition_variable cv;
    bool ready = false, holding = false, done = false;
    // The lock is taken and released on this one thread, because a lock already owned by the
    // test's own thread would not show how the update meets a foreign owner.
    std::thread other([&] {
        auto lock = platform::NamedMutex::create(accessLockName());
        // A wait of zero only tries the lock: if another process has it, this reports a failure
        // instead of blocking.
        const bool held = lock && lock->wait(std::chrono::milliseconds(0)) == platform::WaitResult::Signalled;
        std::unique_lock l(m);
        holding = held;
        // Set even when the lock was not obtained, so the test's thread is always woken; whether
        // it worked is told by holding.
        ready = true;
        cv.notify_all();
        // Waiting gives up the mutex m, so the test can set done while this thread still holds the
        // access lock.
        cv.wait(l, [&] { return done; });
        if (held) lock->release();
    });
    {
        std::unique_lock l(m);
        cv.wait(l, [&] { return ready; });
    }
    // This does not leave the test on failure. Returning here would destroy a thread that has not
    // been joined, which ends the whole program.
    EXPECT_TRUE(holding);
    fake().addDevice(0, 0);
    writeSettings("PostCommand=sh -c 'echo post >> \"$0\"' " + (folder.path() / "log").string() + "\n");
    // The update waits for the lock for at most the 200 ms of lockWait and then gives up.
    EXPECT_EQ(run(), Activation::Ended);
    {
        std::lock_guard l(m);
        // Changed under the mutex, so the other thread cannot miss it between testing its
        // condition and going to sleep.
        done = true;
    }
    cv.notify_all();
    // After the join the access lock has been released, which the second run below depends on.
    other.join();
    EXPECT_EQ(messageTexts(), (std::vector<std::string>{std::string(kMsgScannerBusy)}));
    EXPECT_TRUE(fake().commands.empty()) << "not even an INQUIRY reaches the scanner";
    EXPECT_EQ(folder.read("log"), "post\n");

    // Once the other program is done, the lock is taken and given back by the update.
    fake().reset();
    fake().addDevice(0, 0);
    // The busy message of the first run is in the UI's list and not in the fake, so the reset does
    // not remove it.
    ui.messages.clear();
    bool ok = false;
    ASSERT_EQ(run(&ok), Activation::TransferStarted);
    EXPECT_TRUE(ok);
    // Opened again by name and tried without waiting, which works only if the update no longer
    // holds it.
    auto lock = platform::NamedMutex::create(accessLockName());
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->wait(std::chrono::milliseconds(0)), platform::WaitResult::Signalled) << "the update gave it back";
    lock->release();
}

TEST_F(UpdaterTest, HungRequestEndsAfterOneBoundWithWaitingReports) {
    for (Completion completion : {Completion::Sync, Completion::Async}) {
        SCOPED_TRACE(completion == Completion::Sync ? "sync" : "async");
        fake().reset();
        fake().completion = completion;
        fake().addDevice(0, 0);
        // The second write gets no answer, so the first piece goes through and the transfer stops
        // at the bound of the next one.
        fake().hangingSend = 2;
        ui.messages.clear();
        ui.statuses.clear();
        // Shortens the bound for a request from the default 60 seconds to one.
        writeSettings("Timeout=1\n");
        const auto start = std::chrono::steady_clock::now();
        bool ok = true;
        ASSERT_EQ(run(&ok), Activation::TransferStarted);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(ok);
        // The limits leave 100 ms on either side: one bound lasts 1000 ms and two in a row would
        // last 2000.
        EXPECT_GE(took, std::chrono::milliseconds(900));
        EXPECT_LT(took, std::chrono::milliseconds(1900)) << "one bound, not two stacked";
        EXPECT_EQ(countOpcode(0x2A), 2u) << "nothing is sent after the hung piece";
        EXPECT_EQ(messageTexts(), (std::vector<std::string>{std::string(kMsgUpdateFail)}));
        // Finding the prefix at position 0 means the text starts with it. The second part checks
        // that the bound is named too, as in " s of 1 s".
        const auto waiting = std::count_if(ui.statuses.begin(), ui.statuses.end(), [](const std::string& t) {
            return t.rfind("Waiting for the scanner: ", 0) == 0 && t.find(" s of 1 s") != std::string::npos;
        });
        // One second at 200 ms intervals has room for about four reports; three allow for a slow
        // machine.
        EXPECT_GE(waiting, 3) << "reported every 200 ms while the scanner keeps the request";
    }
}

TEST_F(UpdaterTest, OnlyANewerImageIsWrittenWhenAsked) {
    struct Case {
        const char* revision;
        bool onlyNewer;
        bool transfers;
    };
    // The image is version 1.34. "1.3" counts as 1.30 and is therefore older, an equal version is
    // not replaced, and a revision that cannot be read is refused as well. With the option off,
    // even a scanner at 1.40 is written.
    const std::vector<Case> cases = {
        {"1.20", true, true},   {"1.3", true, true},    {"1.34", true, false}, {"1.40", true, false},
        {"2.00", true, false},  {"x.yz", true, false},  {"    ", true, false}, {"1.34", false, true},
        {"1.40", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.revision) + (c.onlyNewer ? ", only newer" : ", any version"));
        fake().reset();
        fake().addDevice(0, 0);
        fake().setIdentity("TR5200D", c.revision);
        ui.messages.clear();
        // Has to be set before run(), which copies it into the options.
        onlyNewer = c.onlyNewer;
        EXPECT_EQ(run() == Activation::TransferStarted, c.transfers);
        if (!c.transfers) {
            ASSERT_EQ(ui.messages.size(), 1u);
            EXPECT_NE(ui.messages[0].text.find("is not newer than the scanner's firmware"), std::string::npos);
            EXPECT_EQ(countOpcode(0x2A), 0u);
        }
    }
}

TEST(RevisionNumber, Texts) {
    // The number is the part before the point times 100 plus two decimals, where a single digit
    // counts as tens: "1.5" gives 100 + 50 = 150 and "0.01" gives 1. A trailing blank is accepted;
    // a missing part, a third decimal or another character gives no number.
    const std::vector<std::pair<std::string, std::optional<int>>> cases = {
        {"1.34", 134}, {"1.5", 150}, {"1.50", 150}, {"1.50 ", 150}, {"12.3", 1230}, {"0.01", 1},
        {"", std::nullopt}, {"1.", std::nullopt}, {".34", std::nullopt}, {"1.234", std::nullopt},
        {"a.bc", std::nullopt}, {"1-34", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(revisionNumber(text), expected) << '"' << text << '"';
}

TEST_F(UpdaterTest, InquiryAttemptsAreBounded) {
    struct Case {
        int failing;
        bool transfers;
        std::size_t inquiries;
    };
    // Five attempts are the limit: after four failures the fifth still succeeds, while 5 and 1000
    // failures both stop after five INQUIRYs and end in the message for a missing scanner.
    for (const Case& c : {Case{4, true, 5}, Case{5, false, 5}, Case{1000, false, 5}}) {
        SCOPED_TRACE(c.failing);
        fake().reset();
        fake().addDevice(0, 0);
        fake().failingInquiries = c.failing;
        ui.messages.clear();
        const Activation a = run();
        EXPECT_EQ(a == Activation::TransferStarted, c.transfers);
        EXPECT_EQ(countOpcode(0x12), c.inquiries);
        if (!c.transfers) {
            EXPECT_EQ(messageTexts(), (std::vector<std::string>{std::string(kMsgCantFindScanner)}));
        }
    }
}

// INQUIRYs the scanner keeps waiting run off the window's thread: the window is served all
// through the waits, and shows that it waits for the scanner and which attempt runs.
TEST_F(UpdaterTest, InquiryRetriesLeaveTheWindowServedAndShowTheWait) {
    fake().addDevice(0, 0);
    // The first two INQUIRYs stay unanswered for one second each and the third succeeds, which
    // gives the three commands counted below.
    fake().hangingInquiries = 2;
    writeSettings("Timeout=1\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(), Activation::TransferStarted);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1900)) << "two attempts waited their bound";
    EXPECT_EQ(countOpcode(0x12), 3u);
    // Every 10 ms while two 1-second requests wait (a window thread held by them got none).
    EXPECT_GE(ui.eventRounds, 100);
    // Counts the status texts that start with the prefix, so the changing seconds behind it do not
    // matter.
    auto shown = [this](const std::string& prefix) {
        return std::count_if(ui.statuses.begin(), ui.statuses.end(),
                             [&prefix](const std::string& t) { return t.rfind(prefix, 0) == 0; });
    };
    EXPECT_GE(shown("Waiting for the scanner: "), 2);
    // Attempts 2 and 3 are each announced once; the first is not a repetition and has no such
    // text.
    EXPECT_EQ(shown("Asking the scanner again: attempt 2 of 5"), 1);
    EXPECT_EQ(shown("Asking the scanner again: attempt 3 of 5"), 1);
}

TEST_F(UpdaterTest, PostCommandRunsOnlyAfterPreCommandExitedWithZero) {
    struct Case {
        const char* name;
        std::string pre;
        bool postRuns;
        bool createProcessMessage;
    };
    const std::string log = (folder.path() / "log").string();
    // Only an exit code of 0 or an empty command allows the closing command. An unterminated quote
    // is treated like a program that cannot be started: the message appears and the closing
    // command is left out.
    const std::vector<Case> cases = {
        {"exit 0", "sh -c 'echo pre >> \"$0\"' " + log, true, false},
        {"exit 3", "sh -c 'echo pre >> \"$0\"; exit 3' " + log, false, false},
        {"empty counts as 0", "", true, false},
        {"cannot start", "/nonexistent/program", false, true},
        {"unterminated quote", "sh -c 'exit 0", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake().reset();
        fake().addDevice(0, 0);
        ui.messages.clear();
        ui.plainMessages.clear();
        // Both commands append to the log, so lines of the case before would otherwise be compared
        // again.
        std::filesystem::remove(log);
        writeSettings("PreCommand=" + c.pre + "\nPostCommand=sh -c 'echo post >> \"$0\"' " + log + "\n");
        bool ok = false;
        ASSERT_EQ(run(&ok), Activation::TransferStarted);
        EXPECT_TRUE(ok) << "the preparation command's result does not stop the update";
        // Derived from the command itself: the case with exit code 3 has written its line before
        // it fails, so "pre" is expected there without "post".
        const std::string pre = c.pre.find("echo pre") != std::string::npos ? "pre\n" : "";
        // One comparison checks the order as well, since "pre" has to stand before "post" in the
        // file.
        EXPECT_EQ(folder.read("log"), pre + (c.postRuns ? "post\n" : ""));
        EXPECT_EQ(ui.plainMessages.size(), c.createProcessMessage ? 1u : 0u);
        if (c.createProcessMessage) {
            EXPECT_EQ(ui.plainMessages[0], kMsgCreateProcessFailed);
        }
    }
}

TEST(CmdRun, ExitCodesQuotingAndWaiting) {
    TempFolder folder;
    RecordingUi ui;
    const std::string target = (folder.path() / "a file").string();
    // A command of nothing but blanks counts as done with 0 and starts no program.
    EXPECT_EQ(cmdrun("   ", ui), 0);
    EXPECT_EQ(cmdrun("sh -c 'exit 7'", ui), 7);
    EXPECT_EQ(cmdrun("touch \"" + target + "\"", ui), 0);
    EXPECT_TRUE(std::filesystem::exists(target)) << "a quoted argument with a blank stays one word";
    // A program that cannot be started returns a value of its own, so callers can tell it from the
    // program's exit code.
    EXPECT_EQ(cmdrun("/nonexistent/program", ui), kCommandNotStarted);
    // Exactly one message: the exit code 7 above is passed on without telling the user.
    EXPECT_EQ(ui.plainMessages, (std::vector<std::string>{std::string(kMsgCreateProcessFailed)}));
    // The commands before may have added rounds, so the counter starts again for the one that
    // takes half a second.
    ui.eventRounds = 0;
    EXPECT_EQ(cmdrun("sleep 0.5", ui), 0);
    EXPECT_GE(ui.eventRounds, 2) << "the window is kept responsive while the command runs";
}

TEST(Settings, DefaultsAndValues) {
    TempFolder folder;
    // There is no settings file yet, so these are the defaults.
    auto s = readSettings(folder.path());
    EXPECT_EQ(s.firmwareFile, folder.path().string() + "/TR5200D_134.scc");
    EXPECT_EQ(s.fontSize, 12);
    EXPECT_EQ(s.preCommand, "");
    EXPECT_EQ(s.postCommand, "");
    // The same FontSize key has two defaults: 12 for the messages of the update and 16 for the one
    // about a second copy. A value in the file applies to both, as the 9 below shows.
    EXPECT_EQ(readAlreadyRunFontSize(folder.path()), 16);
    EXPECT_EQ(s.requestTimeout, std::chrono::seconds(60));

    folder.write("fwloader.ini", "[Config]\nFileName=\nFontSize=9\nPreCommand=a b\nPostCommand=\"c d\"\n");
    s = readSettings(folder.path());
    EXPECT_EQ(s.firmwareFile, folder.path().string() + "/TR5200D_134.scc")
        << "empty FileName uses the default";
    EXPECT_EQ(s.fontSize, 9);
    EXPECT_EQ(readAlreadyRunFontSize(folder.path()), 9);
    EXPECT_EQ(s.preCommand, "a b");

    folder.write("fwloader.ini", "[Config]\nTimeout=5\n");
    EXPECT_EQ(readSettings(folder.path()).requestTimeout, std::chrono::seconds(5));
    folder.write("fwloader.ini", "[Config]\nTimeout=0\n");
    // Zero is not taken as "no limit" but replaced by the default of 60 seconds.
    EXPECT_EQ(readSettings(folder.path()).requestTimeout, std::chrono::seconds(60)) << "no request goes unbounded";

    folder.write("fwloader.ini", "[Config]\nFileName=sub/other.bin\n");
    // A relative name with a subfolder is kept below the program's folder.
    EXPECT_EQ(readSettings(folder.path()).firmwareFile, folder.path().string() + "/sub/other.bin");
}

} // namespace
} // namespace tovarin::updater
