// Loading and initialising the driver: failures and their messages, the lamp wait, abilities.
#include "driver_binding/driver_binding.h"

#include "test_support.h"

#include <cstring>

namespace tovarin::buttons {
namespace {

using platform::testing::ScopedEnv;
using testing::ProgramTest;

// Loads a scripted fake driver library through DriverBinding and checks what the user would see
// and which driver entries ran. Effects are read from two records: the host keeps messages,
// windows and waited time, and the driver's own log gives the order of its calls. A test sets the
// environment script and calls provideDriver before it loads, because the fake reads its answers
// when its entries are called. A failed load must return 0, leave one message and leave no entries
// loaded; a good one returns 1 and fills the ability record.
class DriverBindingTest : public ProgramTest {
  protected:
    const StringTable zh{Language::Chinese};
    RecordingHost host;
    DriverBinding binding{host, zh};
};

TEST_F(DriverBindingTest, LibraryThatCannotBeLoadedShowsMessage10217) {
    EXPECT_EQ(binding.LoadScannerDriver(root.path() / "no-such-driver.so"), 0);
    ASSERT_EQ(host.messages.size(), 1U);
    EXPECT_EQ(host.messages[0].text, zh.text(10217));
    EXPECT_TRUE(host.messages[0].text.starts_with("扫描器未就绪或者扫描器驱动程式没安装正确 \n.请检查 ."));
    EXPECT_FALSE(binding.entries().loaded());
}

// The entry is looked up before the driver is started, so InitializeDriver is absent from the log.
// TerminateDriver still runs, because giving up goes through the normal unloading, and the status
// window must be closed on this path too.
TEST_F(DriverBindingTest, MissingInitializeScannerIsRefusedWithAMessage) {
    provideDriver(testing::kFakeDriverNoInitScanner);
    EXPECT_EQ(binding.ResolveDriverPath(*std::make_unique<TwainStore>(registry)), 0);
    ASSERT_EQ(host.messages.size(), 1U);
    EXPECT_TRUE(host.messages[0].text.starts_with(zh.text(ids::kDriverIncomplete))) << host.messages[0].text;
    EXPECT_FALSE(binding.entries().loaded());
    EXPECT_EQ(driverCalls(), std::vector<std::string>{"TerminateDriver"});
    ASSERT_EQ(host.windows.size(), 1U);
    EXPECT_FALSE(host.windows[0].open);
}

TEST_F(DriverBindingTest, MissingEntryThatActionsCallIsRefusedWithAMessage) {
    provideDriver(testing::kFakeDriverNoGamma);
    TwainStore store(registry);
    EXPECT_EQ(binding.ResolveDriverPath(store), 0);
    ASSERT_EQ(host.messages.size(), 1U);
    // The message is the table's text with the missing entry's name appended, so it shows which
    // function the library lacks.
    EXPECT_EQ(host.messages[0].text, std::string(zh.text(ids::kDriverIncomplete)) + "SetGammaTable");
    EXPECT_FALSE(binding.entries().loaded());
    // Refused before anything of the driver ran.
    EXPECT_EQ(driverCalls(), std::vector<std::string>{"TerminateDriver"});
}

TEST_F(DriverBindingTest, DriverWithoutSearchPushButtonLoadsAndCapturesAbilities) {
    provideDriver(testing::kFakeDriver);
    TwainStore store(registry);
    ASSERT_EQ(binding.ResolveDriverPath(store), 1);
    EXPECT_TRUE(host.messages.empty());
    EXPECT_TRUE(binding.entries().loaded());
    // This entry is optional: loading succeeds with a null pointer, so a caller must test the
    // pointer before calling it.
    EXPECT_EQ(binding.entries().SearchPushButton, nullptr);
    EXPECT_FALSE(host.busy());
    ASSERT_EQ(host.windows.size(), 1U);
    EXPECT_EQ(host.windows[0].text, "初始化扫描器中...");
    EXPECT_FALSE(host.windows[0].open);
    // Unloading comes before the log is read because TerminateDriver is expected as its last line.
    // GetScannerAbilityEx is not in the list: without FAKE_EXTENDED the short record has 0 in byte
    // 19 and offers no extended one.
    binding.Unload();
    EXPECT_EQ(driverCalls(), (std::vector<std::string>{"InitializeDriver", "InitializeScanner",
                                                       "GetScannerAbility", "TerminateDriver"}));
}

TEST_F(DriverBindingTest, DriverPathThatLeavesThePackageFoldersIsRefused) {
    const auto ini = root.path() / "ds.ini";
    std::ofstream(ini) << "[DS]\nPATH=\\..\\..\\..\\tmp\\\nINTERFACE=evil.so\n";
    TwainStore store(registry);
    // DSLOC names the ini file from which the driver's folder and file name are taken, so this
    // value steers ResolveDriverPath to the climbing path above.
    store.SetTwainValue("DSLOC", ini.string());
    EXPECT_EQ(binding.ResolveDriverPath(store), 0);
    ASSERT_EQ(host.messages.size(), 1U);
    EXPECT_EQ(host.messages[0].text, zh.text(10217));
    EXPECT_TRUE(
        buildDriverPath("\\twain_32\\", "x.so").string().starts_with(platform::windowsDir().string()));
    // Refusal is signalled by an empty path, and parts that climb are caught in the file name as
    // well as in the folder.
    EXPECT_TRUE(buildDriverPath("\\twain_32\\", "..\\..\\x.so").empty());
}

TEST_F(DriverBindingTest, InitialisationFailuresAreReportedByStatus) {
    struct Case {
        const char* script;
        std::string message;
    };
    // A script entry is the call's result, then the status it leaves: "0:162" fails with status
    // 162. In "0:164 0:177" the first failure starts the lamp wait and the retry fails with 177,
    // which ends the wait at once with its own message.
    const Case cases[] = {
        // Causes a person can act on are named; other codes give the number and the driver's text.
        {"0:162", std::string(zh.text(ids::kScannerInUse))},
        {"0:129", std::string(zh.text(ids::kScannerLost))},
        {"0:155", "错误号码 155 : 扫瞄器连接失败!!"},
        {"0:173", "错误号码 173 : 连接扫描器中"},
        {"0:200", "错误号码 200 : Unknown Error code:200"},
        // Lamp warming, then another failure while waiting: that failure is reported.
        {"0:164 0:177", std::string(zh.text(ids::kLampFailed))},
    };
    for (const auto& c : cases) {
        ScopedEnv script("FAKE_INIT_SCANNER", c.script);
        // A new host and binding for each case keep the message count at one; the fixture's host
        // would add up messages over the loop.
        RecordingHost fresh;
        DriverBinding load(fresh, zh);
        provideDriver(testing::kFakeDriver);
        EXPECT_EQ(load.LoadScannerDriver(driverPath), 0) << c.script;
        ASSERT_EQ(fresh.messages.size(), 1U) << c.script;
        EXPECT_EQ(fresh.messages[0].text, c.message);
        EXPECT_FALSE(load.entries().loaded());
        std::filesystem::remove(root.path() / "driver.log");
    }
}

// Three failures with status 164 cost three waits of 30 s, 90000 ms in all, and the fourth call
// succeeds. The host records the waited time, which is what the test compares.
TEST_F(DriverBindingTest, LampWarmUpRetriesEveryThirtySeconds) {
    ScopedEnv script("FAKE_INIT_SCANNER", "0:164 0:164 0:164 1");
    provideDriver(testing::kFakeDriver);
    ASSERT_EQ(binding.LoadScannerDriver(driverPath), 1);
    EXPECT_TRUE(host.messages.empty());
    EXPECT_EQ(host.waited, std::chrono::milliseconds(90000));
    // Window 0 is the initialising window; the lamp window is opened after it, hence index 1.
    ASSERT_EQ(host.windows.size(), 2U);
    const auto& lamp = host.windows[1];
    EXPECT_EQ(lamp.kind, StatusKind::LampWait);
    EXPECT_EQ(lamp.text, "扫瞄器灯管亮度尚未稳定.\n请等待30秒");
    EXPECT_FALSE(lamp.open);
    // 30 first, then the seconds of each wait counted up again.
    ASSERT_EQ(lamp.counters.size(), 91U);
    // The 91 values are the opening 30 plus three waits of 30 ticks. Index 30 therefore ends the
    // first wait and index 31 starts the second at 1 again.
    EXPECT_EQ(lamp.counters[0], 30);
    EXPECT_EQ(lamp.counters[1], 1);
    EXPECT_EQ(lamp.counters[30], 30);
    EXPECT_EQ(lamp.counters[31], 1);
}

// The single script entry repeats, so the lamp stays cold. The first call plus five retries makes
// 6 calls, with a 30 s wait for each retry: 5 x 30 s = 150000 ms.
TEST_F(DriverBindingTest, LampThatNeverWarmsGivesUpAfterFiveAttempts) {
    ScopedEnv script("FAKE_INIT_SCANNER", "0:164");
    provideDriver(testing::kFakeDriver);
    EXPECT_EQ(binding.LoadScannerDriver(driverPath), 0);
    EXPECT_EQ(host.waited, std::chrono::milliseconds(150000));
    ASSERT_EQ(host.messages.size(), 1U);
    EXPECT_EQ(host.messages[0].text, "错误号码 : 辉度不足!!");
    EXPECT_FALSE(host.windows.back().open);
    const auto calls = driverCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "InitializeScanner"), 6);
    EXPECT_FALSE(binding.entries().loaded());
}

TEST_F(DriverBindingTest, StatusTextTakesTheCodeModulo256) {
    // 162 + 256 = 418, which reduces to 162. StatusText gives the plain driver text here; the
    // friendlier wording for the same status is chosen by the loading code.
    EXPECT_EQ(StatusText(zh, 162 + 256), "Scanner Busy");
    EXPECT_EQ(StatusText(zh, 107), "Can't find transparency kit.");
    EXPECT_EQ(StatusText(zh, 250), "System error!!");
    EXPECT_EQ(StatusText(zh, 0), "Unknown Error code:0");
}

TEST_F(DriverBindingTest, AbilitiesFromTheExtendedRecordAreMarked) {
    ScopedEnv ext("FAKE_EXTENDED", "1");
    provideDriver(testing::kFakeDriver);
    ASSERT_EQ(binding.LoadScannerDriver(driverPath), 1);
    const auto& abilities = binding.abilities();
    EXPECT_TRUE(abilities.extendedObtained());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&abilities.record);
    EXPECT_EQ(bytes[0], 0x80);
    // The fake fills byte i with 0x80 + i % 64, so byte 100 holds 0x80 + 36 = 0xA4. A wrong offset
    // or a leftover short record would show another value.
    EXPECT_EQ(bytes[100], 0x80 + 100 % 64);
    EXPECT_EQ(bytes[76], 1); // the mark, in a field the driver leaves 0
}

TEST_F(DriverBindingTest, ShortRecordIsCopiedIntoTheExtendedLayout) {
    provideDriver(testing::kFakeDriver);
    // Fields the short record does not give keep what was there before.
    std::memset(&binding.abilities().record, 0xEE, sizeof(AbilityRecordEx));
    // Set beforehand so that the check below proves loading clears the mark when the short record
    // is used.
    binding.abilities().setExtendedObtained(true);
    ASSERT_EQ(binding.LoadScannerDriver(driverPath), 1);
    const auto& abilities = binding.abilities();
    EXPECT_FALSE(abilities.extendedObtained());
    const auto* ex = reinterpret_cast<const std::uint8_t*>(&abilities.record);
    // Byte n of the fake's short record holds 0x40 + n, so a value tells where it came from:
    // extended byte 32 must be 0x48, taken from short byte 8.
    auto shortByte = [](int offset) { return static_cast<std::uint8_t>(0x40 + offset); };
    struct Copy {
        int to, from, width;
    };
    // Short offsets 14 and 16 each feed two extended fields, 90 and 94, and 92 and 96. Dropping
    // one of a pair would leave the 0xEE filler there.
    for (const auto& c : {Copy{12, 0, 8}, Copy{32, 8, 4}, Copy{80, 22, 2}, Copy{82, 24, 2}, Copy{84, 26, 2},
                          Copy{86, 28, 2}, Copy{88, 12, 2}, Copy{90, 14, 2}, Copy{94, 14, 2}, Copy{92, 16, 2},
                          Copy{96, 16, 2}, Copy{106, 31, 1}})
        for (int i = 0; i < c.width; ++i)
            EXPECT_EQ(ex[c.to + i], shortByte(c.from + i)) << "offset " << c.to + i;
    // Image-type and feature bytes are widened to 16 bits.
    EXPECT_EQ(ex[98], shortByte(20));
    // The high byte must be written as 0; if just the low byte were copied, the filler would make
    // the 16-bit value 0xEE54.
    EXPECT_EQ(ex[99], 0);
    EXPECT_EQ(ex[100], shortByte(21));
    EXPECT_EQ(ex[101], 0);
    EXPECT_EQ(ex[0], 0xEE);
    // Byte 106 takes a single byte without widening, so its neighbour has to keep the filler.
    EXPECT_EQ(ex[107], 0xEE);
    EXPECT_EQ(ex[20], 0xEE);
}

} // namespace
} // namespace tovarin::buttons
