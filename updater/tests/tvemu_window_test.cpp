// The window updating the virtual TR5200D on a tvemu bus end to end, offscreen, with screenshots.
#include "form9.h"
#include "gui_driver.h"
#include "tvemu_fixture.h"
#include "updater/texts.h"

#include <gtest/gtest.h>

// The system font library keeps a cache it never frees; under the leak checker that is not ours.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\n";
}

namespace tovarin::updater {
namespace {

using testing::app;
using testing::DialogDriver;
using testing::qs;
using testing::TvemuFixture;

// The parameter picks the completion mode of the virtual bus: false runs the suite as "Sync", true
// as "Async".
class WindowUpdate : public ::testing::TestWithParam<bool> {};

TEST_P(WindowUpdate, UpdatesTheVirtualScannerAndShowsTheResult) {
    app();
    TvemuFixture bus(GetParam());
    ASSERT_TRUE(bus.serve({"--device", "4=TR5200D"}));
    // Keeps the screenshots of the two modes apart, so the second run does not overwrite those of
    // the first.
    const std::string suffix = GetParam() ? "async" : "sync";
    AspiChannel channel;
    UpdaterOptions options;
    options.folder = bus.program();
    options.image = FirmwareImage();
    TForm9 form(channel, options);

    DialogDriver driver({"OK"}, [&](QWidget* dialog) {
        dialog->grab().save(QString::fromStdString(std::string(FWLOADER_SCREEN_DIR) + "/tvemu-result-" + suffix + ".png"));
    });
    driver.bar = form.ProgressBar1;
    bool grabbed = false;
    QTimer grabber;
    QObject::connect(&grabber, &QTimer::timeout, [&] {
        // A new window has a maximum of 100 and gets 1000 for the progress run, so this waits for
        // a bar that is at least 30 % full. The flag takes the result of save(), so a failed save
        // is tried again on the next tick.
        if (!grabbed && form.ProgressBar1->maximum() == 1000 && form.ProgressBar1->value() >= 300)
            grabbed = form.grab().save(
                QString::fromStdString(std::string(FWLOADER_SCREEN_DIR) + "/tvemu-window-" + suffix + ".png"));
    });
    grabber.start(50);
    form.show();
    // The grabber's timer fires only inside this event loop, so everything it captures has to be
    // connected and started before.
    QApplication::exec();

    EXPECT_TRUE(grabbed);
    EXPECT_FALSE(form.endedEarly());
    // The checks below index the first dialog, so the test has to stop here if none was seen.
    ASSERT_EQ(driver.seen.size(), 1u);
    EXPECT_EQ(driver.seen[0].message, qs(displayText(kMsgUpdateDone)));
    EXPECT_EQ(driver.seen[0].title, qs(kApplicationTitle));
    EXPECT_EQ(driver.seen[0].barValue, 1000);
    EXPECT_EQ(driver.seen[0].barMaximum, 1000);
    const auto traffic = bus.flashTraffic();
    EXPECT_EQ(traffic.infoReads, 2) << "one before writing, one to read the flash back";
    // Six full pieces make 6 × 32767 = 196602 bytes, and the last 6 bring the total to 196608,
    // which is 0x30000.
    EXPECT_EQ(traffic.writes, (std::vector<std::size_t>{32767, 32767, 32767, 32767, 32767, 32767, 6}));
    EXPECT_TRUE(TvemuFixture::readFlash(0, 4) == TvemuFixture::expectedFlash());
}

INSTANTIATE_TEST_SUITE_P(Completion, WindowUpdate, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Async" : "Sync"; });

TEST(WindowUpdateFailure, ThirdWriteFailsAndTheBarStaysAtItsStart) {
    app();
    TvemuFixture bus(false);
    ASSERT_TRUE(bus.serve({"--device", "2=TR5200D:fault=send.0x86:3:4/0x44/0"}));
    AspiChannel channel;
    UpdaterOptions options;
    options.folder = bus.program();
    options.image = FirmwareImage();
    TForm9 form(channel, options);
    DialogDriver driver({"Cancel"});
    driver.bar = form.ProgressBar1;
    form.show();
    QApplication::exec();
    ASSERT_EQ(driver.seen.size(), 1u);
    EXPECT_EQ(driver.seen[0].message, qs(kMsgUpdateFail));
    // The bar moves only after a successful transfer, so two accepted writes still leave it at 0.
    EXPECT_EQ(driver.seen[0].barValue, 0);
    // The refused third write is not counted as accepted, and no later one follows it.
    EXPECT_EQ(bus.flashTraffic().accepted, 2);
}

} // namespace
} // namespace tovarin::updater
