// Driver lifecycle and device discovery against scripted devices on both transports.
#include "fake_aspi.h"
#include "fake_endpoint.h"
#include "link_fixture.h"

#include "scanlink32.h"

#include "link/state.h"
#include "link/lock.h"
#include "link/transport.h"
#include "platform/message_sink.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>
#include <utility>

namespace tovarin::link {
namespace {

using testing::Failure;
using testing::FakeAspi;
using testing::FakeEndpoint;
using testing::LinkTest;
using testing::scannerInquiry;

// The tests script fake devices, run the driver's entry points on them, and check the shared state
// in g, the node names in opened_ and the commands each fake logged. Discovery tests place nodes
// and registry values before InitializeDriver, because the search runs inside that call. Lifecycle
// tests first get a transport from initStillImage or initAspi and then call InitializeScanner,
// which settles the adapter and target. As g outlives a loop round, loops that need a clean start
// reset it and attach again.
const std::string kImageClass = kImageClassKey;
const std::string kLegacyImage = kLegacyImageKey;

class DiscoveryTest : public LinkTest {};

TEST_F(DiscoveryTest, NewerVersionsNeedAnImageClassEntryMatchingInTwelveCharacters) {
    FakeEndpoint unlisted, listed, disk(scannerInquiry("disk", 0, 0));
    addNode("Scanner0", unlisted);
    addNode("Scanner1", disk);
    addNode("Scanner2", listed);
    // The entries are set so that each node fails or passes for one reason: Scanner0 has no entry,
    // Scanner1 has one but reports device type 0, and Scanner2 has both an entry and a scanner's
    // answer.
    setRegistryText(kImageClass + "\\0000", "CreateFileName", "\\\\.\\Scanner1");
    setRegistryText(kImageClass + "\\0001", "CreateFileName", "\\\\.\\Scanner2");
    ASSERT_EQ(InitializeDriver(), 1);
    EXPECT_EQ(g.gTransport, TransportKind::ScsiScan);
    EXPECT_EQ(unlisted.log.size(), 1u) << "a scanner without a matching entry is asked once and skipped";
    EXPECT_EQ(disk.log.size(), 1u) << "a non-scanner is skipped even with an entry";
    EXPECT_EQ(listed.log.size(), 1u);
    EXPECT_EQ(opened_.front(), "Scanner0");
    EXPECT_EQ(opened_.back(), "Scanner2");
}

TEST_F(DiscoveryTest, TwelveCharacterComparisonLetsScanner1MatchScanner12) {
    FakeEndpoint scanner;
    addNode("Scanner1", scanner);
    setRegistryText(kImageClass + "\\0000", "CreateFileName", "\\\\.\\Scanner12");
    ASSERT_EQ(InitializeDriver(), 1);
    EXPECT_EQ(g.gTransport, TransportKind::ScsiScan);
    EXPECT_EQ(opened_.back(), "Scanner1");
}

TEST_F(DiscoveryTest, WithoutRegistryTheFallbackProbeFindsTheScanner) {
    FakeEndpoint scanner;
    addNode("Scanner4", scanner);
    ASSERT_EQ(InitializeDriver(), 1);
    EXPECT_EQ(g.gTransport, TransportKind::ScsiScan);
    // 51 names of the version search, then the probe from 0 up to the scanner.
    ASSERT_EQ(opened_.size(), 51u + 5u);
    EXPECT_EQ(opened_[50], "Scanner50");
    EXPECT_EQ(opened_[51], "Scanner0");
    // The scanner is reached at index 4 of the search, where it answers but has no registry entry,
    // and again at index 55, which is 51 + 4, where the probe accepts it.
    EXPECT_EQ(scanner.log.size(), 2u) << "one INQUIRY in the search, one in the probe";
}

TEST_F(DiscoveryTest, OlderVersionsUseMatchingDeviceIdAndThenCountDown) {
    ::setenv("TOVARIN_OS_VERSION", "95", 1);
    FakeEndpoint low, high, named;
    addNode("Scanner3", low);
    addNode("Scanner7", high);
    // Matching id but a name outside the still-image namespace: skipped.
    setRegistryText(kLegacyImage + "\\0000", "MatchingDeviceId", "pelva___pelva_q18_______0");
    setRegistryText(kLegacyImage + "\\0000", "CreateFileName", "\\\\.\\Sbp2scan9");
    ASSERT_EQ(InitializeDriver(), 1);
    EXPECT_EQ(g.gTransport, TransportKind::ScsiScan);
    // The registered Sbp2scan9 is never tried. The countdown starts at 50 and meets Scanner7
    // before Scanner3, so the higher number wins when two scanners are present.
    EXPECT_EQ(opened_.front(), "Scanner50");
    EXPECT_EQ(opened_.back(), "Scanner7") << "counting down, the first name that opens wins";
    EXPECT_TRUE(high.log.empty()) << "accepted without any command";
    EXPECT_TRUE(low.log.empty());
}

TEST_F(DiscoveryTest, OlderVersionsOpenTheRegisteredName) {
    ::setenv("TOVARIN_OS_VERSION", "nt4", 1);
    FakeEndpoint other, registered;
    addNode("Scanner9", other);
    addNode("Scanner2", registered);
    // Scanner9 exists and could be opened, so only the unrelated id keeps the driver from taking
    // it. The exact list checked below also proves that no countdown ran before the registered
    // name.
    setRegistryText(kLegacyImage + "\\0000", "MatchingDeviceId", "Unrelated");
    setRegistryText(kLegacyImage + "\\0000", "CreateFileName", "\\\\.\\Scanner9");
    setRegistryText(kLegacyImage + "\\0001", "MatchingDeviceId", "TOVARIN_TVB4WIDE________5");
    setRegistryText(kLegacyImage + "\\0001", "CreateFileName", "\\\\.\\Scanner2");
    ASSERT_EQ(InitializeDriver(), 1);
    EXPECT_EQ(opened_, std::vector<std::string>{"Scanner2"});
}

TEST_F(DiscoveryTest, FallbackProbeNamesFollowTheMajorVersion) {
    struct Case {
        const char* os;
        const char* node;
        bool found;
    };
    // Windows 95, NT 4 and Me report major version 4, while 2000 and XP report 5. The rows that
    // succeed pair 4 with Sbp2scan names and 5 with Scanner names.
    const Case cases[] = {
        {"95", "Sbp2scan5", true},     {"nt4", "Sbp2scan5", true},  {"me", "Sbp2scan5", true},
        {"2000", "Scanner5", true},    {"xp", "Sbp2scan5", false},  {"95", "Scanner5", false},
    };
    for (const auto& c : cases) {
        resetStateForTests();
        ASSERT_TRUE(AttachProcess());
        // The map holds plain pointers, and the scanner of the previous round has already been
        // destroyed, so its entry must go before the driver can open anything.
        nodes_.clear();
        opened_.clear();
        ::setenv("TOVARIN_OS_VERSION", c.os, 1);
        FakeEndpoint scanner;
        addNode(c.node, scanner);
        // No registry: the version search fails (95/NT4 count down and would open Scanner5 itself).
        const bool found = DiscoverStillImageDevice();
        EXPECT_EQ(found, c.found) << c.os << " " << c.node;
        // addNode also created a file in the device folder. Left there, it would be visible in the
        // next round although nodes_ no longer knows its name.
        std::filesystem::remove(root_ / "dev" / c.node);
    }
}

TEST_F(DiscoveryTest, NodeOfAnotherUserIsNotOpened) {
    FakeEndpoint foreign, own;
    addNode("Scanner0", foreign);
    addNode("Scanner1", own);
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a node away";
    ASSERT_EQ(::chown((root_ / "dev" / "Scanner0").c_str(), 65534, 65534), 0);
    EXPECT_EQ(OpenStillImageDevice("\\\\.\\Scanner0"), nullptr);
    EXPECT_NE(OpenStillImageDevice("\\\\.\\Scanner1"), nullptr) << "root's own node";
    // The opener records a name before looking it up, so the absence of Scanner0 shows that the
    // owner check refuses the node before the opener is called.
    EXPECT_EQ(opened_, std::vector<std::string>{"Scanner1"});
}

TEST_F(DiscoveryTest, Windows98GoesStraightToAspi) {
    ::setenv("TOVARIN_OS_VERSION", "98", 1);
    FakeEndpoint scanner;
    // The node is present on purpose: opened_ staying empty then means that still-image devices
    // were not tried, and not merely that none was found.
    addNode("Scanner0", scanner);
    EXPECT_EQ(InitializeDriver(), 0);
    EXPECT_EQ(g.gErrorCode, kErrManagerLoad);
    EXPECT_EQ(g.gTransport, TransportKind::Aspi);
    EXPECT_TRUE(opened_.empty());
    EXPECT_EQ(g.gPlatform, 1);
}

// --- Lifecycle ---------------------------------------------------------------------------------

class LifecycleTest : public LinkTest {
protected:
    // A still-image scanner found by InitializeDriver.
    void initStillImage(FakeEndpoint& device) {
        addNode("Scanner0", device);
        setRegistryText(kImageClass + "\\0000", "CreateFileName", "\\\\.\\Scanner0");
        ASSERT_EQ(InitializeDriver(), 1);
        ASSERT_EQ(g.gTransport, TransportKind::ScsiScan);
    }
    // The ASPI transport with the in-process manager (Windows 98 never looks for still-image devices).
    void initAspi(const char* os = "98") {
        ::setenv("TOVARIN_OS_VERSION", os, 1);
        ASSERT_EQ(InitializeDriver(), 0); // no manager library in the system folder
        // The failed load has already selected the ASPI transport, so putting the in-process
        // manager in place is enough for later commands to reach the scripted devices.
        ASSERT_EQ(aspi_.install(), 1);
        // Removes the code left by the expected load failure, so that later checks see only what
        // their own call reported.
        g.gErrorCode = 0;
    }
    // Devices are entered by adapter and target as plain pointers to locals of the test body,
    // which end before this member does.
    FakeAspi aspi_;
};

// The rows with type 6 fit a rule that bits 0 and 2 of byte 39 must both be set: 0x05, 0xF5 and
// 0x07 have both, while 0x01 and 0x04 have one each and 0x00 has none. Type 3 is refused even with
// 0x05.
struct AcceptCase {
    std::uint8_t deviceType;
    std::uint8_t byte39;
    bool accepted;
};

TEST_F(LifecycleTest, AcceptanceByDeviceTypeAndByte39) {
    const AcceptCase cases[] = {{6, 0x05, true}, {6, 0xF5, true}, {6, 0x07, true},  {6, 0x01, false},
                                {6, 0x04, false}, {6, 0x00, false}, {3, 0x05, false}};
    for (const auto& c : cases) {
        resetStateForTests();
        ASSERT_TRUE(AttachProcess());
        FakeEndpoint device(scannerInquiry("TR5200D", c.byte39, c.deviceType), scsi::Address{2, 5, 0});
        nodes_.clear();
        // Empty buffers keep the INQUIRY answer of the previous round from influencing this one.
        g.buffers = WorkBuffers{};
        // The device is put straight into g without InitializeDriver, so a refusal can only come
        // from InitializeScanner. Its address {2, 5, 0} is what must appear as adapter 2 and
        // target 5 on success.
        g.ghScanner = std::make_unique<testing::ForwardingEndpoint>(device);
        g.gTransport = TransportKind::ScsiScan;
        const int result = InitializeScanner();
        EXPECT_EQ(result, c.accepted ? 1 : 0) << int(c.deviceType) << " " << int(c.byte39);
        if (c.accepted) {
            EXPECT_EQ(g.gHaId, 2);
            EXPECT_EQ(g.gTargetIndex, 5);
            EXPECT_EQ(g.gScannerReady, 1);
            EXPECT_EQ(g.ScannerModel, 31);
        } else {
            EXPECT_EQ(g.gErrorCode, kErrNoScanner);
            EXPECT_EQ(g.gHaId, kNoAdapter);
            EXPECT_EQ(g.gTargetIndex, kNoTarget);
            EXPECT_EQ(g.gScannerReady, 0);
        }
    }
}

TEST_F(LifecycleTest, StillImageNotReadyKeepsTheSenseAndTheAddress) {
    FakeEndpoint device;
    initStillImage(device);
    // Only the next TEST UNIT READY (0x00) fails, with sense key 2, code 0x04 and qualifier 0x01.
    // The second InitializeScanner therefore succeeds without a new discovery.
    device.failNext(0x00, Failure{scsi::Transport::Ok, 2, 0x04, 0x01});
    EXPECT_EQ(InitializeScanner(), 0);
    EXPECT_EQ(g.SenseKey, 2);
    EXPECT_EQ(g.SenseCode, 0x04);
    EXPECT_EQ(g.SenseState, 0x01);
    // Byte 2 of fixed-format sense data carries the sense key, yet it reads zero here while
    // SenseKey is 2. Callers must take the sense from the separate fields, and gErrorCode does not
    // signal this failure either.
    EXPECT_EQ(g.gSenseBuffer[2], 0);
    EXPECT_EQ(g.gErrorCode, 0);
    EXPECT_EQ(InitializeScanner(), 1);
}

TEST_F(LifecycleTest, AspiSearchWalksAdaptersAndTargets) {
    aspi_.supportInfo = 0x0106; // six adapters reported
    FakeEndpoint busy, scanner, beyond;
    aspi_.devices[{1, 2}] = &busy;
    aspi_.devices[{3, 6}] = &scanner;
    aspi_.devices[{4, 0}] = &beyond;
    // INQUIRY still succeeds on this device, so it is recognised first and dropped only when TEST
    // UNIT READY fails. That makes the two commands expected in its log.
    busy.failAlways(0x00, Failure{scsi::Transport::Ok, 2, 0x04, 0});
    initAspi();
    EXPECT_EQ(g.gAdapterCount, 4);
    ASSERT_EQ(InitializeScanner(), 1);
    EXPECT_EQ(g.gHaId, 3);
    EXPECT_EQ(g.gTargetIndex, 6);
    EXPECT_EQ(busy.log.size(), 2u) << "a device that is not ready is passed over after its TEST UNIT READY";
    EXPECT_TRUE(beyond.log.empty());
    // Seven targets on each of adapters 0 to 2, then 0 to 6 on adapter 3; TUR after each answer.
    std::size_t inquiries = 0;
    // 0x12 is the INQUIRY opcode, and each match adds one. Three full adapters give 3 * 7 = 21,
    // and targets 0 to 6 on adapter 3 give 7 more.
    for (const auto& s : aspi_.submitted) inquiries += s.cdb[0] == 0x12;
    EXPECT_EQ(inquiries, 28u);
    for (const auto& s : aspi_.submitted) EXPECT_LT(s.haId, 4);
    // Product identification starts at byte 16 of standard INQUIRY data, so this checks that the
    // answer is still in the buffer after the search stops.
    EXPECT_EQ(g.gInquiryData[16], 'T');
}

TEST_F(LifecycleTest, AspiSearchWithoutScannerFails) {
    FakeEndpoint disk(scannerInquiry("disk", 0, 0));
    aspi_.devices[{0, 1}] = &disk;
    initAspi("98");
    EXPECT_EQ(InitializeScanner(), 0);
    EXPECT_EQ(g.gErrorCode, kErrNoScanner);
}

TEST_F(LifecycleTest, ChosenAddressIsOnlyChecked) {
    FakeEndpoint scanner, other;
    aspi_.devices[{0, 4}] = &scanner;
    aspi_.devices[{0, 1}] = &other;
    initAspi("xp");
    // 0x100 becomes adapter 0 and 0x104 becomes target 4.
    ASSERT_EQ(ChooseSCSIScannerByID(0x100, 0x104), 1) << "low bytes are used";
    EXPECT_EQ(g.gHaId, 0);
    EXPECT_EQ(g.gTargetIndex, 4);
    ASSERT_EQ(InitializeScanner(), 1);
    // A chosen address costs a single INQUIRY; the TEST UNIT READY that follows an answer in the
    // search is not sent.
    EXPECT_EQ(aspi_.submitted.size(), 1u);
    EXPECT_TRUE(other.log.empty());

    ASSERT_EQ(ChooseSCSIScannerByID(0, 1), 1);
    other.failAlways(0x12, Failure{scsi::Transport::NoDevice});
    EXPECT_EQ(InitializeScanner(), 0);
    EXPECT_EQ(g.gErrorCode, kErrNoScanner);
    EXPECT_EQ(g.gHaId, kNoAdapter);
    EXPECT_EQ(g.gTargetIndex, kNoTarget);
    EXPECT_TRUE(scanner.log.size() == 1) << "no search after a failed check";

    // The device at target 1 still refuses INQUIRY from the step above, so the search passes it
    // and settles on the scanner at target 4.
    ASSERT_EQ(ChooseSCSIScannerByID(0x80, 4), 1);
    EXPECT_EQ(InitializeScanner(), 1) << "an adapter of 0x80 or more means: search";
    EXPECT_EQ(g.gHaId, 0);

    ASSERT_EQ(ChooseSCSIScannerByID(0, 0xFF), 1);
    // 0xFF read as a signed byte is -1, so a target of 0x80 or more turns negative, whereas the
    // adapter byte is compared unsigned.
    EXPECT_EQ(g.gTargetIndex, -1) << "the target byte is sign-extended";
}

TEST_F(LifecycleTest, TerminateForgetsTheAddressAndTheNextInitializeSearchesAgain) {
    FakeEndpoint scanner;
    aspi_.devices[{0, 2}] = &scanner;
    initAspi();
    ASSERT_EQ(InitializeScanner(), 1);
    const auto before = aspi_.submitted.size();
    ASSERT_EQ(TerminateDriver(), 1);
    EXPECT_EQ(g.gHaId, kNoAdapter);
    EXPECT_EQ(g.gTargetIndex, kNoTarget);
    ASSERT_EQ(InitializeScanner(), 1);
    // The scanner sits at target 2, so each search sends three INQUIRYs and one TEST UNIT READY.
    // Equal counts also show that the manager stays usable after TerminateDriver.
    EXPECT_EQ(aspi_.submitted.size() - before, before) << "the same search again";
}

struct LoadCase {
    const char* library; // copied into the system folder as the manager; null: none there
    int errorCode;
};

TEST_F(LifecycleTest, ManagerLoadingFailures) {
    // The partial library lacks SendASPI32Command, which counts as a load failure just like a
    // missing file. The other one has both entry points, but its 0xE800 answer is reported as a
    // support error.
    const LoadCase cases[] = {{nullptr, kErrManagerLoad}, {FAKE_MANAGER_PARTIAL, kErrManagerLoad},
                              {FAKE_MANAGER_NOADAPTERS, kErrManagerSupport}};
    ::setenv("TOVARIN_OS_VERSION", "98", 1);
    const auto manager = root_ / "system" / kAspiLibraryName;
    for (const auto& c : cases) {
        // copy_file fails when its target exists, so the previous round's library has to be
        // removed first.
        std::filesystem::remove(manager);
        if (c.library != nullptr) std::filesystem::copy_file(c.library, manager);
        EXPECT_EQ(InitializeDriver(), 0) << (c.library ? c.library : "none");
        EXPECT_EQ(g.gErrorCode, c.errorCode) << (c.library ? c.library : "none");
        EXPECT_FALSE(g.aspi.loaded());
        EXPECT_EQ(g.aspi.library, nullptr) << "nothing stays loaded";
    }
}

TEST_F(LifecycleTest, AdapterCountIsLimitedToFour) {
    // The adapter count is the low byte: 0x0103 gives 3, 0x0106 gives 6 and is cut to 4, and
    // 0x01FF gives 255 and is cut too. 0x0100 still installs, with a count of zero.
    const std::pair<DWORD, int> cases[] = {{0x0100, 0}, {0x0103, 3}, {0x0104, 4}, {0x0106, 4}, {0x01FF, 4}};
    for (const auto& [info, count] : cases) {
        aspi_.supportInfo = info;
        ASSERT_EQ(aspi_.install(), 1);
        EXPECT_EQ(g.gAdapterCount, count) << std::hex << info;
    }
}

TEST_F(LifecycleTest, InitializeDriverReusesALoadedManagerWith129) {
    initAspi();
    EXPECT_EQ(InitializeDriver(), 1);
    // The call succeeds and still leaves an error code, so callers must judge by the return value
    // and not by gErrorCode.
    EXPECT_EQ(g.gErrorCode, kErrNoScanner);
    EXPECT_EQ(g.gTransport, TransportKind::Aspi);
}

TEST_F(LifecycleTest, ChooseByIdAfterStillImageLoadsTheManagerOrLeavesNoTransport) {
    FakeEndpoint device;
    initStillImage(device);
    EXPECT_EQ(ChooseSCSIScannerByID(0, 3), 0);
    EXPECT_EQ(g.gErrorCode, kErrManagerLoad);
    // The manager is not loaded: commands fail with 129 and never call it.
    g.gErrorCode = 0;
    // The failed choice has already given up the still-image transport, so the device that worked
    // before is not used again.
    EXPECT_EQ(InitializeScanner(), 0);
    EXPECT_EQ(g.gErrorCode, kErrNoScanner);
    EXPECT_EQ(device.log.size(), 1u) << "only the discovery INQUIRY reached the still-image device";
}

TEST_F(LifecycleTest, ResetScannerFillsTheFirst26BytesOnly) {
    AP record;
    std::memset(&record, 0xCC, sizeof record);
    // Any nonzero value serves here; it makes the clearing by ResetScanner visible.
    g.gErrorCode = 77;
    ASSERT_EQ(ResetScanner(&record), 1);
    EXPECT_EQ(g.gErrorCode, 0);
    // Read as little-endian 16-bit values, F6 09 is 0x09F6 = 2550 and E4 0C is 0x0CE4 = 3300, and
    // the pair appears twice.
    const std::uint8_t expected[26] = {0, 0, 0, 0, 0xF6, 0x09, 0xE4, 0x0C, 0xF6, 0x09, 0xE4, 0x0C, 0,
                                       0, 1, 1, 0, 0, 1, 255, 0, 0, 0, 0, 0, 0};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    EXPECT_EQ(0, std::memcmp(bytes, expected, 26));
    // The 0xCC fill must survive past byte 25, so a caller that needs the rest of the record
    // cleared has to do it before the call.
    for (std::size_t i = 26; i < sizeof record; ++i) EXPECT_EQ(bytes[i], 0xCC) << i;
}

TEST_F(LifecycleTest, ChooseScannerFailsThroughTheMessageSinkEveryTime) {
    std::vector<std::string> shown;
    auto previous = platform::setMessageSink([&](std::string_view caption, std::string_view text, platform::MessageKind) {
        shown.push_back(std::string(caption) + "|" + std::string(text));
    });
    EXPECT_EQ(ChooseScanner(0), 0);
    EXPECT_EQ(ChooseScanner(1), 0);
    // The sink holds a reference to the local vector and must be replaced before that vector goes
    // out of scope.
    platform::setMessageSink(previous);
    EXPECT_EQ(shown, (std::vector<std::string>{"System Error|Unable to display dialog",
                                               "System Error|Unable to display dialog"}));
}

} // namespace
} // namespace tovarin::link
