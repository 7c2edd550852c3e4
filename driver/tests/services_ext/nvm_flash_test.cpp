// NVM test, initialisation and record transfers; flash information and block transfers.
#include "service_fixture.h"

#include "link/state.h"
#include "services/nvm_flash.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace tovarin::services::testing {
namespace {

using emulator::CommandKind;
using link::g;

// Tests record and flash transfers by comparing what the driver sends or returns with the emulated
// scanner's own memory. The helpers give that memory a known content and select a raw-data mode,
// which decides how flash block 0 is reshaped on its way to the caller. NVM words are stored high
// byte first and large flash transfers are split, so most checks concern byte order, piece sizes
// and bytes that must stay untouched.
class NvmFlash : public ServiceTest {
protected:
    // Values wrap at 256. With an odd step all 128 bytes differ, so a field taken from the wrong
    // offset cannot match by chance.
    void fillNvm(std::uint8_t first, std::uint8_t step)
    {
        std::array<std::uint8_t, 128> image{};
        for (std::size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<std::uint8_t>(first + step * i);
        scanner_->setNvm(image);
    }
    std::vector<std::uint8_t> nvm() const { return {scanner_->nvm().begin(), scanner_->nvm().end()}; }

    // The mode reaches the scanner in two steps: the first call stores the record and
    // ShadingCalibration sends it. The log is cleared afterwards so that a test counts its own
    // transfers only. A failed ASSERT leaves just this helper, and the calling test runs on.
    void setRawDataMode(std::uint8_t mode)
    {
        std::uint8_t control[33]{};
        control[16] = mode;
        ASSERT_EQ(SendRawDataControl(control), 1);
        ASSERT_EQ(ShadingCalibration(0), 1);
        scanner_->clearLog();
    }
};

TEST_F(NvmFlash, InitializeNvmOnAFixedDate)
{
    for (Via via : {Via::StillImage, Via::Aspi}) {
        SCOPED_TRACE(viaName(via));
        prepare("TR5200D", via);
        fillNvm(1, 1);
        const auto before = nvm();
        // The date ends up in the NVM image, so it has to be fixed for the result to be
        // predictable.
        SetNvmDateForTests(NvmDate{2005, 12, 27});
        std::uint8_t data[32];
        for (std::uint8_t i = 0; i < 32; ++i)
            data[i] = static_cast<std::uint8_t>(0xA0 + i);
        ASSERT_EQ(InitializeNVM(data), 1);
        // Starting from zeros states the rule for the rest of the record: whatever is not set
        // below is wiped by the initialisation.
        std::vector<std::uint8_t> expected(128, 0);
        std::copy(before.begin() + 16, before.begin() + 28, expected.begin() + 16); // edge words kept
        // The date is three 16-bit words in the order month, day, year: 12 is 0x000C, 27 is 0x001B
        // and 2005 is 0x07D5.
        expected[28] = 0x00;
        expected[29] = 0x0C;
        expected[30] = 0x00;
        expected[31] = 0x1B;
        expected[32] = 0x07;
        expected[33] = 0xD5;
        // Of the caller's data, bytes 4 to 27 are stored, so 0xA4 to 0xBB land at offsets 46 to
        // 69. The four bytes on either side are ignored.
        std::copy(data + 4, data + 28, expected.begin() + 46);
        expected[70] = 0x00;
        expected[71] = 0x0F;
        EXPECT_EQ(nvm(), expected);
    }
}

// The old record must be read first because part of it is kept. When that read fails nothing may
// be written, so the scanner's memory stays as it was.
TEST_F(NvmFlash, InitializeNvmStopsWhenTheReadFails)
{
    prepare("TR5200D", Via::StillImage);
    fillNvm(1, 1);
    const auto before = nvm();
    emulator::Fault fault;
    fault.kind = CommandKind::Read;
    fault.dataType = 0x69;
    fault.sense = {5, 0x24, 0};
    scanner_->addFault(fault);
    // The part of the data that gets stored ends at offset 27, so 28 bytes cover it.
    std::uint8_t data[28]{};
    EXPECT_EQ(InitializeNVM(data), 0);
    EXPECT_EQ(nvm(), before);
    EXPECT_NE(trace().find("Can not finish TestNVM"), std::string::npos);
    EXPECT_EQ(InitializeNVM(nullptr), 0);
}

TEST_F(NvmFlash, ReadThenWriteRoundTrip)
{
    for (Via via : {Via::StillImage, Via::Aspi}) {
        SCOPED_TRACE(viaName(via));
        prepare("TR5200D", via);
        fillNvm(3, 7);
        const auto before = nvm();
        NVMRecord record;
        std::memset(&record, 0xEE, sizeof record);
        ASSERT_EQ(ReadNVMData(&record), 1);
        // Fields arrive in host order; bytes 85 onward of the record are not written.
        const auto be32 = [&](std::size_t at) {
            // Puts the value together from single bytes, high byte first, so the expected number
            // does not depend on the host's byte order.
            return std::uint32_t{before[at]} << 24 | std::uint32_t{before[at + 1]} << 16 |
                   std::uint32_t{before[at + 2]} << 8 | before[at + 3];
        };
        const auto be16 = [&](std::size_t at) { return static_cast<std::uint16_t>(before[at] << 8 | before[at + 1]); };
        EXPECT_EQ(record.Field32[0], be32(0));
        EXPECT_EQ(record.Field32[3], be32(12));
        EXPECT_EQ(record.Field16[0], be16(16));
        // Word 13 sits at 16 + 2 * 13 = 42, so the fourteen words end just before Byte44.
        EXPECT_EQ(record.Field16[13], be16(42));
        EXPECT_EQ(record.Byte44, before[44]);
        EXPECT_EQ(record.Byte45, before[45]);
        EXPECT_TRUE(std::equal(record.Block46, record.Block46 + 24, before.begin() + 46));
        EXPECT_EQ(record.Field70, be16(70));
        EXPECT_EQ(record.Byte72, before[72]);
        // Unaligned fields of the packed record are copied out before comparing.
        const std::uint32_t f73 = record.Field73, f77 = record.Field77, f81 = record.Field81;
        // Offset 73 is odd, and EXPECT_EQ takes its arguments by reference, which must not refer
        // to a misaligned packed member; hence the local copies.
        EXPECT_EQ(f73, be32(73));
        EXPECT_EQ(f77, be32(77));
        EXPECT_EQ(f81, be32(81));
        EXPECT_TRUE(std::all_of(record.Unused85, record.Unused85 + 43, [](std::uint8_t b) { return b == 0xEE; }));

        ASSERT_EQ(WriteNVMData(&record), 1);
        // The first 85 bytes survive the round trip. The rest of the caller's record still holds
        // 0xEE, yet the scanner ends up with zeros, so the unused tail is not passed on.
        std::vector<std::uint8_t> expected(before.begin(), before.begin() + 85);
        expected.resize(128, 0);
        EXPECT_EQ(nvm(), expected);
        // Each call refreshed the INQUIRY data first.
        EXPECT_EQ(scanner_->logOf(CommandKind::Inquiry).size(), 2u);
    }
}

// On a model without NVM support both calls fail before any transfer. They set no error code, so
// the trace is the one place checked here that gives the reason.
TEST_F(NvmFlash, RecordTransfersNeedNvmSupport)
{
    prepare("TVB4Wide", Via::StillImage);
    NVMRecord record{};
    g.gErrorCode = 0;
    EXPECT_EQ(ReadNVMData(&record), 0);
    EXPECT_EQ(WriteNVMData(&record), 0);
    EXPECT_EQ(g.gErrorCode, 0);
    EXPECT_TRUE(scanner_->logOf(CommandKind::Read, 0x69).empty());
    EXPECT_TRUE(scanner_->logOf(CommandKind::Send, 0x85).empty());
    EXPECT_NE(trace().find("Didn't Support ReadNVMData"), std::string::npos);
    EXPECT_NE(trace().find("Didn't Support ReadWriteNVMData"), std::string::npos);
}

// TestNVM saves the record, writes a pattern, reads it back, compares and restores the saved
// record. The cases break it at different steps, and in each of them the restore must still be
// sent.
TEST_F(NvmFlash, TestPatternAndRestore)
{
    struct Case {
        const char* name;
        std::optional<emulator::Fault> fault;
        int result;
    };
    emulator::Fault shortReadBack;
    shortReadBack.kind = CommandKind::Read;
    shortReadBack.dataType = 0x69;
    // The first read of type 0x69 saves the old record and the second reads the pattern back.
    // Limiting the fault to the second one leaves the saved copy intact.
    shortReadBack.nth = shortReadBack.lastNth = 2;
    shortReadBack.effect = emulator::Fault::Effect::ShortTransfer;
    shortReadBack.bytes = 16; // the first four fields match, the 16-bit ones read back as 0
    // Copying keeps the data type and the limit to the second read; just the effect and the sense
    // change.
    emulator::Fault failedReadBack = shortReadBack;
    failedReadBack.effect = emulator::Fault::Effect::Sense;
    failedReadBack.sense = {4, 0x44, 0};
    emulator::Fault failedPattern;
    failedPattern.kind = CommandKind::Send;
    failedPattern.dataType = 0x85;
    failedPattern.sense = {4, 0x44, 0};
    const Case cases[] = {
        {"pattern reads back", std::nullopt, 1},
        {"read-back differs", shortReadBack, 0},
        {"read-back fails", failedReadBack, 0},
        {"pattern write fails", failedPattern, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prepare("TR5200D", Via::StillImage);
        fillNvm(0x40, 3);
        const auto before = nvm();
        if (c.fault)
            scanner_->addFault(*c.fault);
        EXPECT_EQ(TestNVM(), c.result);
        EXPECT_EQ(nvm(), before) << "the old record is back in the scanner";
        const auto writes = scanner_->logOf(CommandKind::Send, 0x85);
        // Two writes are required even when the pattern write itself fails: the old record is sent
        // again whatever the outcome.
        ASSERT_EQ(writes.size(), 2u) << "the pattern, then the old record";
        const NvmImage pattern = NvmTestPattern();
        EXPECT_EQ(writes.front()->dataOut, std::vector<std::uint8_t>(pattern.begin(), pattern.end()));
        EXPECT_EQ(writes.back()->dataOut, before);
        // The lock has to be free again after each outcome, the failing ones included.
        EXPECT_TRUE(otherProcessGetsLock());
    }
}

TEST_F(NvmFlash, TestPatternLayout)
{
    const NvmImage p = NvmTestPattern();
    std::vector<std::uint8_t> expected(128, 0);
    // Four 32-bit fields hold 0 to 3, high byte first, so the value is in the last byte of each:
    // offsets 3, 7, 11 and 15.
    for (std::uint8_t i = 0; i < 4; ++i)
        expected[4 * i + 3] = i;
    // The 16-bit fields start at 16, 18, 20 and 28, with the value in the second byte. The gap
    // from 22 to 27 stays zero and is not compared.
    expected[17] = 4;
    expected[19] = 5;
    expected[21] = 6;
    expected[29] = 7;
    EXPECT_EQ(std::vector<std::uint8_t>(p.begin(), p.end()), expected);
    EXPECT_TRUE(NvmPatternMatches(p));
    // These offsets are the low bytes of the eight fields. Changing one bit in any of them must be
    // enough for a mismatch.
    for (std::size_t at : {3u, 7u, 11u, 15u, 17u, 19u, 21u, 29u}) {
        NvmImage changed = p;
        changed[at] ^= 0x10;
        EXPECT_FALSE(NvmPatternMatches(changed)) << at;
    }
    NvmImage extra = p;
    extra[100] = 9; // outside the eight fields
    EXPECT_TRUE(NvmPatternMatches(extra));
}

TEST_F(NvmFlash, FlashWritesInPiecesOf0x7FFF)
{
    struct Case {
        std::uint32_t count;
        int result;
        std::vector<std::size_t> pieces;
    };
    // A count of 0 is a failure and sends nothing. 0x8000 is one byte over a piece, so it goes as
    // 0x7FFF and 1; 0x10000 is twice 0x7FFF with 2 left over.
    const Case cases[] = {{0, 0, {}}, {1, 1, {1}}, {0x7FFF, 1, {0x7FFF}}, {0x8000, 1, {0x7FFF, 1}},
                          {0x10000, 1, {0x7FFF, 0x7FFF, 2}}};
    for (Via via : {Via::StillImage, Via::Aspi}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << viaName(via) << " " << c.count);
            prepare("TR5200D", via);
            std::vector<std::uint8_t> data(c.count);
            // i * 13 repeats every 256 bytes; adding i >> 9 changes the sequence every 512, so
            // that data landing at a wrong offset is easier to notice.
            for (std::size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<std::uint8_t>(i * 13 + (i >> 9));
            EXPECT_EQ(WriteFlashRAMData(data.data(), c.count, 0x102), c.result);
            const auto sent = scanner_->logOf(CommandKind::Send, 0x86);
            ASSERT_EQ(sent.size(), c.pieces.size());
            for (std::size_t i = 0; i < sent.size(); ++i) {
                EXPECT_EQ(sent[i]->dataOut.size(), c.pieces[i]);
                EXPECT_EQ(sent[i]->qualifier(), 2) << "the low byte of the type is the qualifier";
            }
            if (c.count > 0) {
                // The scanner gathers the pieces into one write, so the comparison also covers the
                // joins between them.
                ASSERT_EQ(scanner_->flashWrites().size(), 1u);
                EXPECT_EQ(scanner_->flashWrites()[0].bytes, data);
            }
        }
    }
}

TEST_F(NvmFlash, FlashReadsInPiecesOf0x7FFF)
{
    struct Case {
        std::uint32_t count;
        int result;
        std::vector<std::size_t> pieces;
    };
    const Case cases[] = {{0, 0, {}}, {0x7FFF, 1, {0x7FFF}}, {0x8000, 1, {0x7FFF, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        prepare("TR5200D", Via::StillImage);
        // The extra byte guards the end of the transfer and gives the count of 0 something to
        // check.
        std::vector<std::uint8_t> buffer(c.count + 1, 0xEE);
        EXPECT_EQ(ReadFlashRAMData(buffer.data(), c.count, 2), c.result);
        const auto reads = scanner_->logOf(CommandKind::Read, 0x6B);
        ASSERT_EQ(reads.size(), c.pieces.size());
        for (std::size_t i = 0; i < reads.size(); ++i) {
            EXPECT_EQ(reads[i]->requested, c.pieces[i]);
            EXPECT_EQ(reads[i]->qualifier(), 2);
        }
        const auto flash = scanner_->flash(2);
        // The flash block must hold at least 0x8000 bytes for this, because the comparison reads
        // as many bytes from it as the count says.
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + c.count, flash.begin()));
        EXPECT_EQ(buffer[c.count], 0xEE) << "nothing past the count";
    }
}

TEST_F(NvmFlash, FlashTransfersStopAtTheFirstFailure)
{
    prepare("TR5200D", Via::StillImage);
    emulator::Fault fault;
    fault.kind = CommandKind::Send;
    fault.dataType = 0x86;
    // The fault hits the second of three pieces: the first goes through, the second fails and the
    // third must never be asked for, so the log holds two entries.
    fault.nth = fault.lastNth = 2;
    fault.sense = {4, 0x44, 0};
    scanner_->addFault(fault);
    std::vector<std::uint8_t> data(0x10000, 1);
    EXPECT_EQ(WriteFlashRAMData(data.data(), 0x10000, 2), 0);
    EXPECT_EQ(scanner_->logOf(CommandKind::Send, 0x86).size(), 2u);

    // The fault object is used again with its limit to the second transfer and its sense; now it
    // applies to reads.
    fault.kind = CommandKind::Read;
    fault.dataType = 0x6B;
    scanner_->addFault(fault);
    EXPECT_EQ(ReadFlashRAMData(data.data(), 0x10000, 2), 0);
    EXPECT_EQ(scanner_->logOf(CommandKind::Read, 0x6B).size(), 2u);
    EXPECT_EQ(g.SenseKey, 4);
}

// Reads the same flash block under different raw-data modes. The scanner's stored triples serve as
// the reference, and the expected bytes are worked out from their offsets.
TEST_F(NvmFlash, RawDataModesShapeTheShadingBlock)
{
    prepare("TR5200D", Via::StillImage);
    const auto stored = scanner_->flash(0);
    const std::vector<std::uint8_t> interleaved(stored.begin(), stored.end());
    const std::uint32_t third = static_cast<std::uint32_t>(interleaved.size() / 3);

    // Mode 2: a third of the count is read and each grey byte fills a whole triple; the rest stays 0.
    setRawDataMode(2);
    // Ten bytes give 10 / 3 = 3 bytes to read. They expand to nine, and the tenth must become 0
    // instead of keeping the fill value.
    std::vector<std::uint8_t> buffer(10, 0xEE);
    EXPECT_EQ(ReadFlashRAMData(buffer.data(), 10, 0), 1);
    ASSERT_EQ(scanner_->logOf(CommandKind::Read, 0x6B).size(), 1u);
    EXPECT_EQ(scanner_->logOf(CommandKind::Read, 0x6B)[0]->requested, 3u);
    std::vector<std::uint8_t> expected;
    // The grey byte for each pixel is the middle one of its stored triple, offset 3 * i + 1.
    for (int i = 0; i < 3; ++i)
        expected.insert(expected.end(), 3, interleaved[3 * i + 1]);
    expected.push_back(0);
    EXPECT_EQ(buffer, expected);

    // Mode 4 with bit 17: planes back to triples; the whole block comes out as stored.
    setRawDataMode(4);
    g.gDriverFlags |= 1u << 17;
    buffer.assign(interleaved.size(), 0);
    EXPECT_EQ(ReadFlashRAMData(buffer.data(), static_cast<std::uint32_t>(buffer.size()), 0), 1);
    EXPECT_EQ(buffer, interleaved);
    // Six bytes: the first six of the red plane, reordered 1 3 5 2 4 6.
    setRawDataMode(4);
    // A short count is reshaped as if it were a whole block. The six bytes received are red values
    // from offsets 0, 3, 6, 9, 12 and 15; taken as three planes of two, they come out as 0, 6, 12,
    // 3, 9, 15.
    buffer.assign(6, 0);
    EXPECT_EQ(ReadFlashRAMData(buffer.data(), 6, 0), 1);
    EXPECT_EQ(buffer, (std::vector<std::uint8_t>{interleaved[0], interleaved[6], interleaved[12], interleaved[3],
                                                 interleaved[9], interleaved[15]}));
    // Without bit 17 the planes stay planes.
    g.gDriverFlags &= ~(1u << 17);
    setRawDataMode(4);
    buffer.assign(6, 0);
    EXPECT_EQ(ReadFlashRAMData(buffer.data(), 6, 0), 1);
    EXPECT_EQ(buffer, (std::vector<std::uint8_t>{interleaved[0], interleaved[3], interleaved[6], interleaved[9],
                                                 interleaved[12], interleaved[15]}));
    // Pins the size of block 0 at 3 * 5100 = 15300 bytes, well below the limit for reshaping.
    EXPECT_EQ(third, 5100u);
}

// The limit applies to the reshaping and is checked before anything else happens: no command goes
// out and the buffer keeps its fill value.
TEST_F(NvmFlash, PlanarReshapeAbove0x40000IsRefused)
{
    prepare("TR5200D", Via::StillImage);
    setRawDataMode(4);
    g.gDriverFlags |= 1u << 17;
    g.gErrorCode = 0;
    // The count is three bytes above the limit of 0x40000, which itself is still accepted below.
    std::vector<std::uint8_t> buffer(0x40003, 0xEE);
    EXPECT_EQ(ReadFlashRAMData(buffer.data(), 0x40003, 0), 0);
    EXPECT_EQ(g.gErrorCode, kErrFlashCount);
    EXPECT_TRUE(scanner_->log().empty());
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0xEE; }));
    std::uint32_t status = 0;
    // The refusal can be fetched like any other error: the status read-out passes the code on
    // unchanged.
    ASSERT_EQ(GetScannerStatusEx(0, 0, 0, &status), 1);
    EXPECT_EQ(status, static_cast<std::uint32_t>(kErrFlashCount));
    // Exactly 0x40000 is still converted (the block is smaller: the rest reads as 0).
    EXPECT_EQ(ReadFlashRAMData(buffer.data(), 0x40000, 0), 1);
}

TEST_F(NvmFlash, PlanarToInterleavedExample)
{
    // Six bytes make three planes of two, {1, 2}, {3, 4} and {5, 6}; one value from each plane in
    // turn gives 1 3 5 2 4 6. The 9 lies past the count and must not move.
    std::uint8_t data[7] = {1, 2, 3, 4, 5, 6, 9};
    PlanarToInterleaved(data, 6);
    EXPECT_EQ(std::vector<std::uint8_t>(data, data + 7), (std::vector<std::uint8_t>{1, 3, 5, 2, 4, 6, 9}));
    std::uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
    PlanarToInterleaved(seven, 7); // two triples; the seventh byte is not part of a plane
    EXPECT_EQ(std::vector<std::uint8_t>(seven, seven + 7), (std::vector<std::uint8_t>{1, 3, 5, 2, 4, 6, 7}));
}

// Runs once in mode 0, where the sizes pass unchanged, and once in mode 2, where the driver
// multiplies them by three.
TEST_F(NvmFlash, FlashInformationSizes)
{
    for (std::uint8_t mode : {0, 2}) {
        SCOPED_TRACE(int(mode));
        prepare("TR5200D", Via::StillImage);
        setRawDataMode(mode);
        std::uint8_t info[40];
        std::memset(info, 0xEE, sizeof info);
        ASSERT_EQ(ReadFlashRAMInfo(info), 1);
        const auto& sizes = scanner_->profile().flashSizes;
        for (int i = 0; i < 8; ++i) {
            std::uint32_t v = 0;
            // The eight sizes start at offset 2, where a 32-bit read could be misaligned, so they
            // are copied out. They fill 32 bytes and end at offset 34, where the bytes checked
            // last begin.
            std::memcpy(&v, info + 2 + 4 * i, 4);
            // The scanner reports a third of block 0 in mode 2; the driver counts colour values.
            const std::uint32_t reported = (mode == 2 && i == 0) ? sizes[0] / 3 : sizes[i];
            // In mode 2 each of the eight sizes is tripled, not just block 0. For block 0 this
            // undoes the scanner's division by three; the other blocks come out at three times
            // their profile size.
            EXPECT_EQ(v, mode == 2 ? reported * 3 : reported) << i;
        }
        EXPECT_EQ(info[0], 0);
        EXPECT_EQ(info[1], 8);
        EXPECT_EQ(std::memcmp(info + 34, "TVFL", 4), 0) << "other bytes pass unchanged";
        EXPECT_EQ(scanner_->logOf(CommandKind::Read, 0x6A).size(), 1u);
    }
}

} // namespace
} // namespace tovarin::services::testing
