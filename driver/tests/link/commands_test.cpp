// Command bytes, per-transport rules and the sense translation of the device link.
#include "fake_aspi.h"
#include "fake_endpoint.h"
#include "link_fixture.h"

#include "link/commands.h"
#include "link/state.h"
#include "link/transport.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tovarin::link {
namespace {

using testing::Failure;
using testing::FakeAspi;
using testing::FakeEndpoint;
using testing::LinkTest;

// A driver with work buffers, talking to one scripted device through the chosen transport.
class CommandTest : public LinkTest {
protected:
    // The driver's global state owns the endpoint through g.ghScanner, and device_ is only a
    // borrowed pointer for scripting and reading the log. It must not be used once ghScanner has
    // been replaced or reset.
    void useStillImage() {
        auto device = std::make_unique<FakeEndpoint>();
        device_ = device.get();
        g.ghScanner = std::move(device);
        g.gTransport = TransportKind::ScsiScan;
    }
    // Here the fixture owns the device and the fake manager merely routes to it, so the log stays
    // readable whatever happens to the driver's state. The map key (0, 3) has to agree with gHaId
    // and gTargetIndex below, or the driver's default target would answer "no device". Platform 2
    // stands for the NT family and 1 for 9x.
    void useAspi(int platform = 2) {
        g.gPlatform = platform;
        owned_ = std::make_unique<FakeEndpoint>();
        device_ = owned_.get();
        aspi_.devices[{0, 3}] = device_;
        // An ASSERT inside a void helper leaves only the helper; the calling test would continue
        // with the transport still unset.
        ASSERT_EQ(aspi_.install(), 1);
        g.gTransport = TransportKind::Aspi;
        g.gHaId = 0;
        g.gTargetIndex = 3;
    }
    void SetUp() override {
        LinkTest::SetUp();
        // The ASPI commands build and receive data in this block. A test that calls
        // resetStateForTests() to switch transports has to allocate it again.
        g.buffers.scratch = std::make_unique<std::uint8_t[]>(kScratchLength);
    }

    FakeAspi aspi_;
    std::unique_ptr<FakeEndpoint> owned_;
    FakeEndpoint* device_ = nullptr;
};

TEST_F(CommandTest, ReadOfZeroBytesSendsNothingOnEitherTransport) {
    useStillImage();
    EXPECT_EQ(ReadData(0x00, 0, nullptr, 0), 1);
    EXPECT_TRUE(device_->log.empty());
    // The first log was checked above because its endpoint belongs to the driver's state. From
    // here on device_ must be set afresh, which useAspi() does.
    resetStateForTests();
    g.buffers.scratch = std::make_unique<std::uint8_t[]>(kScratchLength);
    useAspi();
    EXPECT_EQ(ReadData(0x00, 0, nullptr, 0), 1);
    EXPECT_TRUE(aspi_.submitted.empty());
}

// Data type 0x85 has a fixed length of 128 bytes on this transport. Sending 64 is refused before
// any command goes out, and the refusal shows only in the result: gErrorCode stays 0, so a caller
// cannot tell the reason from it.
TEST_F(CommandTest, StillImageSendChecksTheLengthOfTheDataType) {
    useStillImage();
    std::uint8_t nvm[128]{};
    EXPECT_EQ(SendData(0x85, 0, nvm, 64), 0);
    EXPECT_TRUE(device_->log.empty());
    EXPECT_EQ(g.gErrorCode, 0);
    EXPECT_EQ(SendData(0x85, 0, nvm, 128), 1);
    ASSERT_EQ(device_->log.size(), 1u);
    EXPECT_EQ(device_->log[0].dataOut.size(), 128u);
    EXPECT_EQ(SendData(0x86, 2, nvm, 77), 1) << "codes outside the rule take any length";
}

// The same 64-byte send that the still-image path refuses goes through here, so the length rule
// belongs to one transport and not to SendData as a whole. CDB byte 8 is the low byte of the
// 24-bit length, which is enough to hold 64.
TEST_F(CommandTest, AspiSendTakesAnyLength) {
    useAspi();
    std::uint8_t nvm[128]{};
    EXPECT_EQ(SendData(0x85, 0, nvm, 64), 1);
    ASSERT_EQ(device_->log.size(), 1u);
    EXPECT_EQ(device_->log[0].dataOut.size(), 64u);
    EXPECT_EQ(device_->log[0].cdb[8], 64);
}

TEST_F(CommandTest, ReadCarriesDataTypeQualifierAndLength) {
    useStillImage();
    // 90111 is 0x015FFF, so the three length bytes at offsets 6 to 8 all differ and a swapped
    // order would show. The data type sits in byte 2 and the qualifier 3 in bytes 4 and 5, high
    // byte first.
    std::vector<std::uint8_t> buffer(90111);
    EXPECT_EQ(ReadData(0x6B, 3, buffer.data(), 90111), 1);
    const std::vector<std::uint8_t> expected{0x28, 0, 0x6B, 0, 0, 3, 0x01, 0x5F, 0xFF, 0};
    EXPECT_EQ(device_->log.at(0).cdb, expected);
    // The last element holds the fake's default fill, which proves that the device was handed the
    // whole buffer and not a shortened part.
    EXPECT_EQ(buffer[90110], 0xA5);
}

// The list length is the descriptor length plus the 8-byte header: 63 + 8 = 71, 58 + 8 = 66 and 51
// + 8 = 59.
struct WindowCase {
    std::uint8_t byte39;
    bool modelFlagBit1;
    std::uint8_t listLength;
    std::uint8_t descriptorLength;
};

TEST_F(CommandTest, AspiSetWindowLengthsFollowInquiryAndModelFlag) {
    // Byte 39 equal to 5 gives the longest list with or without the model flag. With the value 1
    // the flag decides between 66 and 59, and the value 4 without the flag gets the short list as
    // well.
    const WindowCase cases[] = {{0x05, false, 71, 63}, {0x05, true, 71, 63}, {0x01, true, 66, 58},
                                {0x01, false, 59, 51}, {0x04, false, 59, 51}};
    useAspi();
    for (const auto& c : cases) {
        device_->log.clear();
        g.gInquiryData[39] = c.byte39;
        // Bit 1 of the ability flags is the only one varied; the others stay clear so that they
        // cannot influence the length.
        g.gAbilityFlags1 = c.modelFlagBit1 ? 0x2u : 0u;
        // Each byte holds its own index, so a descriptor that is shifted, cut or overwritten shows
        // up at the exact position in the loop below.
        for (std::size_t i = 0; i < g.gWindowData.size(); ++i) g.gWindowData[i] = static_cast<std::uint8_t>(i);
        // What an earlier command left in the scratch block (an INQUIRY answer) must not leak out.
        std::memset(g.gScratch(), 0x5A, kScratchLength);
        ASSERT_EQ(SetWindow(), 1);
        ASSERT_EQ(device_->log.size(), 2u);
        EXPECT_EQ(device_->log[0].cdb[0], 0x16) << "RESERVE UNIT goes first";
        const auto& set = device_->log[1];
        EXPECT_EQ(set.cdb[0], 0x24);
        EXPECT_EQ(set.cdb[8], c.listLength);
        ASSERT_EQ(set.dataOut.size(), c.listLength);
        // Bytes 6 and 7 of the header give the descriptor length, high byte first. They are
        // written by the command and replace the pattern values 6 and 7 that gWindowData holds
        // there.
        EXPECT_EQ(set.dataOut[6], 0);
        EXPECT_EQ(set.dataOut[7], c.descriptorLength);
        EXPECT_EQ(set.dataOut[8], 8) << "the descriptor follows the header unchanged";
        for (std::size_t i = 8; i < c.listLength; ++i) {
            // Where the list is longer than gWindowData, the tail has to be zero. A 0x5A there
            // would mean that old scratch contents were sent to the device.
            const std::uint8_t want = i < g.gWindowData.size() ? static_cast<std::uint8_t>(i) : 0;
            EXPECT_EQ(set.dataOut[i], want) << "list byte " << i << " of " << int{c.listLength};
        }
    }
}

TEST_F(CommandTest, AspiSetWindowStopsWhenTheReserveFails) {
    useAspi();
    // A default Failure is a check condition with sense key 0, not a lost device. Even this mild
    // failure of RESERVE UNIT must keep SET WINDOW (0x24) from being sent, so the log ends after
    // one entry.
    device_->failNext(0x16, Failure{});
    EXPECT_EQ(SetWindow(), 0);
    EXPECT_EQ(device_->log.size(), 1u);
}

TEST_F(CommandTest, StillImageSetWindowAlwaysSendsSeventyBytes) {
    useStillImage();
    // On the ASPI path this value leads to a 71-byte list; here it must have no influence.
    g.gInquiryData[39] = 0x05;
    ASSERT_EQ(SetWindow(), 1);
    EXPECT_EQ(device_->log.at(0).cdb[8], 70);
    EXPECT_EQ(device_->log.at(0).dataOut.size(), 70u);
}

// Both transports have to end up with 0xC0 in CDB byte 5, but from different sources. The
// still-image half passes two explicit arguments, while the ASPI half uses the default arguments
// and sets ability bits. The data phase differs too: none on still image, a single zero byte on
// ASPI, announced by the 1 in CDB byte 4.
TEST_F(CommandTest, ScanFlagsPerTransport) {
    useStillImage();
    ASSERT_EQ(ScanCommand(1, 1), 1);
    EXPECT_EQ(device_->log.at(0).cdb[5], 0xC0);
    EXPECT_EQ(device_->log.at(0).direction, scsi::Direction::None);
    resetStateForTests();
    g.buffers.scratch = std::make_unique<std::uint8_t[]>(kScratchLength);
    useAspi();
    // Bits 16 and 20 are set together, so this test does not show which of them stands for which
    // half of 0xC0.
    g.gAbilityFlags1 = (1u << 16) | (1u << 20);
    ASSERT_EQ(ScanCommand(), 1);
    const auto& scan = device_->log.at(0);
    EXPECT_EQ(scan.cdb[4], 1);
    EXPECT_EQ(scan.cdb[5], 0xC0);
    EXPECT_EQ(scan.dataOut, std::vector<std::uint8_t>{0});
}

TEST_F(CommandTest, StillImageInquiryNeedsAllNinetySixBytes) {
    useStillImage();
    // The fake then completes INQUIRY with good status but moves only 36 bytes. The driver has to
    // look at the transferred count, as the command itself reports no error.
    device_->setInquiryLength(36);
    EXPECT_EQ(Inquiry(), 0);
    EXPECT_EQ(g.gErrorCode, kErrNoScanner);
    device_->setInquiryLength(96);
    EXPECT_EQ(Inquiry(), 1);
    EXPECT_EQ(g.gInquiryData[0], 6);
}

TEST_F(CommandTest, StillImageFailureKeepsSenseForTheCaller) {
    useStillImage();
    // Sense byte 2 is 0x42: the low nibble 2 is the sense key and 0x40 is the end-of-medium bit.
    // The raw buffer keeps the full byte, while SaveSenseTriple() stores only the key, hence 2
    // below.
    device_->failNext(0x00, Failure{scsi::Transport::Ok, 0x42, 0x3A, 0x01});
    EXPECT_EQ(TestUnitReady(), 0);
    EXPECT_EQ(g.gErrorCode, 0) << "sense present: the reason is the sense";
    EXPECT_EQ(g.gSenseBuffer[2], 0x42);
    SaveSenseTriple();
    EXPECT_EQ(g.SenseKey, 2);
    EXPECT_EQ(g.SenseCode, 0x3A);
    EXPECT_EQ(g.SenseState, 0x01);
    EXPECT_EQ(g.gSenseBuffer[2], 0) << "the buffer is cleared after the copy";

    // The last argument drops the sense data, so the device reports check condition with a sense
    // length of 0. With nothing to explain the failure, the driver sets an error code instead.
    device_->failNext(0x00, Failure{scsi::Transport::Ok, 0, 0, 0, false});
    EXPECT_EQ(TestUnitReady(), 0);
    EXPECT_EQ(g.gErrorCode, kErrNoScanner) << "no sense: nothing answered";
}

// A failed release without sense makes the driver issue REQUEST SENSE (0x03) for 22 bytes. The
// fake completes that command without writing any data, so there is still no reason to report and
// the call ends with kErrNoScanner.
TEST_F(CommandTest, StillImageReleaseFailureAsksForSense) {
    useStillImage();
    device_->failNext(0x17, Failure{scsi::Transport::Ok, 0, 0, 0, false});
    EXPECT_EQ(ReleaseUnit(), 0);
    ASSERT_EQ(device_->log.size(), 2u);
    EXPECT_EQ(device_->log[1].cdb[0], 0x03);
    EXPECT_EQ(device_->log[1].cdb[4], 22);
    EXPECT_EQ(g.gErrorCode, kErrNoScanner);
}

TEST_F(CommandTest, AspiInquiryKeepsOnlyAConnectedScannersAnswer) {
    useAspi();
    ASSERT_EQ(Inquiry(), 1);
    EXPECT_EQ(g.gInquiryData[0], 6);
    EXPECT_EQ(g.gInquiryData[16], 'T');

    // Device type 0 is a disk. The record still holds the scanner's answer from the call above, so
    // the zeros checked below show that it is cleared and not just left alone.
    FakeEndpoint disk(testing::scannerInquiry("disk", 0, 0));
    aspi_.devices[{0, 4}] = &disk;
    EXPECT_EQ(Inquiry(0, 4), 1) << "any answer counts as success";
    EXPECT_EQ(g.gInquiryData[0], 0);
    EXPECT_EQ(g.gInquiryData[16], 0) << "a non-scanner leaves the record cleared";

    // 0x26 is binary 001 00110: the upper three bits are the qualifier 1, the lower five the
    // device type 6. The type alone would pass as a scanner, so the driver must compare the whole
    // byte or check both parts.
    FakeEndpoint absent(testing::scannerInquiry("TR5200D", 5, 0x26)); // qualifier 1: not connected
    aspi_.devices[{0, 5}] = &absent;
    EXPECT_EQ(Inquiry(0, 5), 1);
    EXPECT_EQ(g.gInquiryData[16], 0);
}

TEST_F(CommandTest, AspiStatusByteIsCopiedOutWhateverTheResult) {
    useAspi();
    device_->readFill = 0x33;
    // 0xEE is neither the fill byte nor zero, so either expected value proves that the driver
    // wrote to the caller's variable.
    std::uint8_t status = 0xEE;
    EXPECT_EQ(ReadStatusByte(&status), 1);
    EXPECT_EQ(status, 0x33);
    // The fake returns a failure before it fills the buffer. What reaches the caller is therefore
    // the scratch byte as the driver prepared it, and a caller has to check the result before
    // using the status.
    device_->failNext(0x08, Failure{scsi::Transport::Ok, 2, 0, 0});
    status = 0xEE;
    EXPECT_EQ(ReadStatusByte(&status), 0);
    EXPECT_EQ(status, 0) << "the cleared scratch byte comes out";
}

// The second argument is an index, not a SCSI id: 7 leads to id 0. Index 8 is rejected before
// submission, which is why the request count stays at 1.
TEST_F(CommandTest, AspiTargetIndexMapsThroughTheTargetTable) {
    useAspi();
    FakeEndpoint zero;
    aspi_.devices[{0, 0}] = &zero;
    EXPECT_EQ(TestUnitReady(0, 7), 1);
    EXPECT_EQ(aspi_.submitted.back().target, 0) << "index 7 is target id 0";
    EXPECT_EQ(TestUnitReady(0, 8), 0) << "indexes past 7 are invalid";
    EXPECT_EQ(g.gErrorCode, kErrNoScanner);
    EXPECT_EQ(aspi_.submitted.size(), 1u);
}

// The two families differ in how they learn of completion. On NT the request carries no flags and
// no event and its status is polled; on 9x SRB_EVENT_NOTIFY is set and SRB_PostProc carries the
// event that the manager signals.
TEST_F(CommandTest, AspiRequestFieldsPerFamily) {
    useAspi(2);
    std::uint8_t buffer[16];
    ASSERT_EQ(ReadData(0x40, 0, buffer, 1), 1);
    ASSERT_EQ(TestUnitReady(), 1);
    EXPECT_EQ(aspi_.submitted[0].flags, 0) << "NT: no flags";
    EXPECT_EQ(aspi_.submitted[0].postProc, nullptr);
    EXPECT_EQ(aspi_.submitted[0].senseLen, 22);
    EXPECT_EQ(aspi_.submitted[0].cdbLen, 10);
    EXPECT_EQ(aspi_.submitted[1].cdbLen, 6);

    aspi_.submitted.clear();
    // Only the family changes; the installed manager stays, so the differences below come from how
    // the driver fills in the request.
    g.gPlatform = 1;
    ASSERT_EQ(ReadData(0x40, 0, buffer, 1), 1);
    ASSERT_EQ(TestUnitReady(), 1);
    EXPECT_EQ(aspi_.submitted[0].flags, SRB_EVENT_NOTIFY | SRB_DIR_IN) << "9x: READ(10) alone is data-in";
    EXPECT_EQ(aspi_.submitted[1].flags, SRB_EVENT_NOTIFY);
    EXPECT_NE(aspi_.submitted[1].postProc, nullptr);
}

// One completion as the manager reports it, and what the driver makes of it.
struct AspiVerdictCase {
    const char* what;
    // Selects the driver call that issues the request in the switch below, since each rule belongs
    // to a particular command.
    AspiRule rule;
    BYTE status, haStat, targStat;
    // The raw sense byte 2, whose low nibble is the key: 0x42 here goes with senseKey 2 below.
    BYTE senseByte2, asc, ascq;
    int result;
    int errorCode;
    BYTE senseKey;
    std::uint8_t dataType = 0x60; // of the Read rule's READ(10); 0x00 is image data
};

// The same completion can mean different things per command. A data underrun gives 1 for a READ of
// type 0x60 and for SCAN, 0 for a plain command, and 0 with error 186 for image data. SCAN also
// passes on unit attention (key 6), though the sense is still saved, but fails on not ready (key
// 2).
TEST_F(CommandTest, AspiResultRules) {
    const AspiVerdictCase cases[] = {
        {"completed", AspiRule::Plain, SS_COMP, 0, 0, 0, 0, 0, 1, 0, 0},
        {"error status without adapter or target status", AspiRule::Plain, SS_ERR, 0, 0, 0, 0, 0, 1, 0, 0},
        {"no device", AspiRule::Plain, SS_NO_DEVICE, HASTAT_SEL_TO, 0, 0, 0, 0, 0, 129, 0},
        {"check condition, end of medium with key 2", AspiRule::Plain, SS_ERR, 0, STATUS_CHKCOND, 0x42, 0x3A, 0, 0, 0, 2},
        {"busy target", AspiRule::Plain, SS_ERR, 0, STATUS_BUSY, 0, 0, 0, 0, 0, 0},
        {"read with data underrun", AspiRule::Read, SS_ERR, HASTAT_DO_DU, 0, 0, 0, 0, 1, 0, 0},
        {"image read with data underrun", AspiRule::Read, SS_ERR, HASTAT_DO_DU, 0, 0, 0, 0, 0, 186, 0, 0x00},
        {"image read complete", AspiRule::Read, SS_COMP, 0, 0, 0, 0, 0, 1, 0, 0, 0x00},
        {"plain command with data underrun", AspiRule::Plain, SS_ERR, HASTAT_DO_DU, 0, 0, 0, 0, 0, 0, 0},
        {"read from no device", AspiRule::Read, SS_NO_DEVICE, HASTAT_DO_DU, 0, 0, 0, 0, 0, 129, 0},
        {"scan with underrun", AspiRule::Scan, SS_ERR, HASTAT_DO_DU, 0, 0, 0, 0, 1, 0, 0},
        {"scan with unit attention", AspiRule::Scan, SS_ERR, 0, STATUS_CHKCOND, 0x06, 0x29, 0, 1, 0, 6},
        {"scan with not ready", AspiRule::Scan, SS_ERR, 0, STATUS_CHKCOND, 0x02, 0x04, 0, 0, 0, 2},
        {"scan with adapter timeout", AspiRule::Scan, SS_ERR, HASTAT_TIMEOUT, 0, 0, 0, 0, 0, 0, 0},
    };
    useAspi();
    for (const auto& c : cases) {
        // The verdict replaces the scripted device and decides the completion alone. Capturing the
        // case by reference works because the fake completes immediately, inside the send call of
        // the same loop pass.
        aspi_.verdict = [&c](SRB_ExecSCSICmd& srb) {
            srb.SRB_HaStat = c.haStat;
            srb.SRB_TargStat = c.targStat;
            srb.SenseArea[2] = c.senseByte2;
            srb.SenseArea[12] = c.asc;
            srb.SenseArea[13] = c.ascq;
            srb.SRB_Status = c.status;
        };
        // Results of the previous case must not carry over: "no device" leaves error 129 and the
        // check condition case leaves key 2, yet the cases right after them expect 0.
        g.gErrorCode = 0;
        g.SenseKey = g.SenseCode = g.SenseState = 0;
        std::uint8_t byte = 0;
        int result = 0;
        switch (c.rule) {
        case AspiRule::Plain: result = TestUnitReady(); break;
        case AspiRule::Read: result = ReadData(c.dataType, 0, &byte, 1); break;
        case AspiRule::Scan: result = ScanCommand(); break;
        }
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(g.gErrorCode, c.errorCode) << c.what;
        EXPECT_EQ(g.SenseKey, c.senseKey) << c.what;
        // Only a check condition carries sense worth saving, so the additional code is compared
        // just for those cases.
        if (c.targStat == STATUS_CHKCOND) {
            EXPECT_EQ(g.SenseCode, c.asc) << c.what;
        }
    }
}

// The request is still pending when the send call returns, and a worker thread finishes it 200 ms
// later. On 9x the driver has to wait for the event, on NT it has to poll the status byte; both
// must report success.
TEST_F(CommandTest, AspiEventWaitFollowsALateCompletion) {
    useAspi(1);
    aspi_.completion = FakeAspi::Completion::Later;
    aspi_.delay = std::chrono::milliseconds(200);
    EXPECT_EQ(TestUnitReady(), 1);
    EXPECT_EQ(g.gAspiSrb->eventFd, -1) << "a satisfied wait closes the event";
    g.gPlatform = 2;
    EXPECT_EQ(TestUnitReady(), 1) << "NT family polls the status";
}

// A request the manager never completes in time is given up and never touched again: the next
// command gets a fresh block, and the late completion lands in the abandoned one.
void checkAbandonment(FakeAspi& aspi, FakeEndpoint& device, std::chrono::milliseconds lowest,
                      std::chrono::milliseconds highest) {
    aspi.completion = FakeAspi::Completion::Never;
    std::uint8_t status = 0x77;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TestUnitReady(), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, lowest);
    EXPECT_LT(waited, highest);
    EXPECT_EQ(g.gErrorCode, kErrNoScanner);
    // The given-up block has to stay allocated here, because the manager still holds its address
    // and will write to it later.
    ASSERT_EQ(g.abandoned.size(), 1u);
    SRB_ExecSCSICmd* old = aspi.submitted.back().block;

    // The mode must change before the next command, or that one would be held back as well.
    aspi.completion = FakeAspi::Completion::Immediate;
    device.readFill = 0x5A;
    EXPECT_EQ(ReadStatusByte(&status), 1);
    EXPECT_NE(aspi.submitted.back().block, old);
    EXPECT_EQ(status, 0x5A);

    // This writes into the old block after a newer request has finished. The read that follows
    // uses a new fill value, 0x11 instead of 0x5A, to show that the block now in use still works.
    aspi.completeHeld(); // the manager finally finishes the old request
    EXPECT_EQ(old->SRB_Status, SS_COMP);
    device.readFill = 0x11;
    EXPECT_EQ(ReadStatusByte(&status), 1);
    EXPECT_EQ(status, 0x11);
}

// The wait runs in real time and has to end between 3.9 and 6 seconds. On NT the same check allows
// 11.9 to 14 seconds, so these two tests take most of the suite's time.
TEST_F(CommandTest, AspiPendingRequestIsAbandonedOn9x) {
    useAspi(1);
    checkAbandonment(aspi_, *device_, std::chrono::milliseconds(3900), std::chrono::milliseconds(6000));
}

TEST_F(CommandTest, AspiPendingRequestIsAbandonedAfterTwelveSecondsOnNt) {
    useAspi(2);
    checkAbandonment(aspi_, *device_, std::chrono::milliseconds(11900), std::chrono::milliseconds(14000));
}

TEST_F(CommandTest, NothingReachesAManagerThatIsNotLoaded) {
    useAspi();
    UnloadAspiManager();
    EXPECT_EQ(TestUnitReady(), 0);
    EXPECT_EQ(g.gErrorCode, kErrNoScanner);
    EXPECT_TRUE(aspi_.submitted.empty());
    g.gTransport = TransportKind::None;
    // Cleared so that the last check sees a code set by Inquiry() and not the one left by
    // TestUnitReady() above.
    g.gErrorCode = 0;
    EXPECT_EQ(Inquiry(), 0);
    EXPECT_EQ(g.gErrorCode, kErrNoScanner);
}

TEST(ByteOrder, SwapsAreTheirOwnInverse) {
    EXPECT_EQ(SwapWORD(0x1234), 0x3412);
    EXPECT_EQ(SwapDWORD(0x12345678u), 0x78563412u);
    EXPECT_EQ(SwapDWORD(SwapDWORD(0xA1B2C3D4u)), 0xA1B2C3D4u);
}

// 90111 = 1 * 65536 + 95 * 256 + 255, which gives the bytes 01 5F FF at offsets 6 to 8. The
// qualifier 0x0102 is also stored high byte first, at offsets 4 and 5.
TEST(DataCdb, LengthIsTwentyFourBitsBigEndian) {
    std::uint8_t cdb[10];
    BuildDataCdb(0x28, 0x6B, 0x0102, 90111, cdb);
    const std::uint8_t expected[10] = {0x28, 0, 0x6B, 0, 0x01, 0x02, 0x01, 0x5F, 0xFF, 0};
    EXPECT_EQ(0, std::memcmp(cdb, expected, 10));
}

struct TranslationCase {
    int error;
    std::uint8_t key, asc, ascq;
    int code;
};

// The cases pin down the order of precedence: a stored error code first, then the sense key, then
// the additional codes. Key 2 gives 101 even with code 0x80, which is looked up only for other
// keys. The key also decides how a code is read: 0x44 gives 109 under key 4 but 159 under key 11.
// A result of 0 means there is nothing to report.
TEST(SenseTranslation, TableOfCases) {
    const TranslationCase cases[] = {
        {162, 2, 0x80, 0x01, 162}, // an error code wins over the sense
        {0, 0, 0, 0, 129},         // nothing saved: no answer
        {0, 2, 0x80, 0x01, 101},   // not ready ends the translation
        {0, 11, 0x44, 0x00, 159},  // aborted command ends the translation
        {0, 6, 0x29, 0x00, 0},     // power on / reset
        {0, 6, 0x00, 0x00, 123},   // unit attention without details
        {0, 5, 0x26, 0x02, 119},
        {0, 5, 0x26, 0x01, 118},
        {0, 5, 0x99, 0x00, 116},   // unknown code keeps the key's code
        {0, 4, 0x44, 0x00, 109},
        {0, 4, 0x12, 0x34, 251},
        {0, 3, 0x15, 0x01, 114},
        {0, 3, 0x00, 0x06, 163},
        {0, 1, 0x3D, 0x00, 121},
        {0, 1, 0x43, 0x00, 121},
        {0, 1, 0x49, 0x00, 121},
        {0, 1, 0x77, 0x00, 123},   // other keys give 123
        {0, 0, 0x80, 0x05, 187},
        {0, 0, 0x47, 0x00, 174},
        {0, 0, 0x60, 0x00, 177},
        {0, 0, 0xA0, 0x01, 115},
        {0, 0, 0x2F, 0x00, 130},
        {0, 0, 0x1A, 0x00, 151},
        {0, 0, 0x80, 0x07, 0},     // vendor code outside the table: key 0 gives 0
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TranslateStatus(c.error, c.key, c.asc, c.ascq), c.code)
            << "error " << c.error << " key " << int(c.key) << " asc " << int(c.asc) << " ascq " << int(c.ascq);
    }
}

} // namespace
} // namespace tovarin::link
