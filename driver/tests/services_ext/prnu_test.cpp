// PRNU analysis: trimmed mean, table order, statistics range, calibration files, chart edge search.
#include "service_fixture.h"

#include "link/state.h"
#include "link/trace.h"
#include "services/prnu.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tovarin::services::testing {
namespace {

using emulator::CommandKind;
using link::g;

// Tests the PRNU analysis at two levels. The PrnuTable tests pass small hand-made arrays to
// TrimmedMean, BuildPrnuTable and PrnuStatistics, while the Prnu tests run GetRawDataInfo against
// the virtual scanner. There the driver writes its samples to PrnuRawImg.dat and expectFromRawFile
// works the record out again from that file, so the call under test has to come first. Records and
// file headers are read low byte first through le16 and le32. Chart models take a path of their
// own: they scan a chart, search it for dark edge bands and take the pixel range from those
// instead of from the firmware.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// The upper half is widened before the shift. Left as a 16-bit value it would be promoted to int,
// and a half of 0x8000 or more would overflow the sign bit.
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | (std::uint32_t{le16(p + 2)} << 16); }

// The samples are put in order, the lowest n / 3 (rounded down) are dropped, and the mean of the
// rest is divided by 4. Some rows are unsorted, so the function has to do the ordering itself.
TEST(PrnuTable, TrimmedMeanDropsTheLowestThird)
{
    struct Case {
        std::vector<std::uint16_t> samples; // raw 8-bit values
        std::uint16_t expected;
    };
    const Case cases[] = {
        {{100, 1, 100, 100, 2, 100}, 400},         // n = 6: 1 and 2 dropped, four times 100 * 16 / 4
        {{60, 50, 40, 30, 20, 10}, 180},          // (30 + 40 + 50 + 60) * 16 / 4 / 4
        {{200, 0, 0}, 400},                       // n = 3 drops one zero: (0 + 200) * 16 / 2 / 4
        {{7}, 28},                                // n = 1 drops nothing
        {{255, 255, 255, 255}, 1020},             // full scale stays within 10 bits
        {{5, 6, 7, 8, 9, 1, 2, 3, 4}, 26},        // n = 9 drops 1, 2, 3: 39 * 16 / 6 / 4
    };
    for (const Case& c : cases) {
        std::vector<std::uint16_t> s;
        // TrimmedMean expects samples already multiplied by 16. Together with the later division
        // by 4 this turns 8-bit samples into 10-bit results, four times the raw mean.
        for (std::uint16_t v : c.samples)
            s.push_back(static_cast<std::uint16_t>(v * 16));
        EXPECT_EQ(TrimmedMean(s.data(), s.size()), c.expected) << c.samples.size() << " samples";
    }
}

// Two pixels, two colour line triples: position i holds 10 * i in the first triple and 10 * i + 1 in
// the second; two samples drop none, so entry i is (160 * i + 8) / 4 = 40 * i + 2.
TEST(PrnuTable, InterleavedAndPlanarOrder)
{
    const std::uint32_t pixels = 2;
    std::vector<std::uint8_t> raw(6 * pixels);
    // k selects the line triple and i the position within it. A triple takes 3 * pixels = 6 bytes,
    // so the second one starts at raw[6].
    for (std::uint32_t k = 0; k < 2; ++k)
        for (std::uint32_t i = 0; i < 3 * pixels; ++i)
            raw[k * 3 * pixels + i] = static_cast<std::uint8_t>(10 * i + k);
    struct Case {
        bool planar;
        std::vector<std::uint16_t> table;
    };
    // Positions in scanner order: R0 G0 B0 R1 G1 B1 -> values 2, 42, 82, 122, 162, 202.
    const Case cases[] = {{false, {2, 42, 82, 122, 162, 202}}, {true, {2, 122, 42, 162, 82, 202}}};
    for (const Case& c : cases) {
        std::vector<std::uint16_t> table;
        ASSERT_TRUE(BuildPrnuTable(raw.data(), pixels, 6, c.planar, table));
        EXPECT_EQ(table, c.table) << (c.planar ? "planar" : "interleaved");
    }
    // Fewer than three lines make no complete triple, so the mean would have nothing to divide by;
    // the build has to refuse this.
    std::vector<std::uint16_t> table{1, 2};
    EXPECT_FALSE(BuildPrnuTable(raw.data(), pixels, 2, false, table)) << "two lines give no samples";
    EXPECT_FALSE(BuildPrnuTable(raw.data(), pixels, 0, false, table));
}

// The range counts table positions, not pixels, and its end is exclusive: 3 to 27 covers pixels 1
// to 8. Pixel 4 is raised by 500 and pixel 7 lowered by 90, so the maximum and the minimum each
// have one known place.
TEST(PrnuTable, StatisticsRangeAndDivisor)
{
    std::vector<std::uint16_t> table(3 * 10);
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = static_cast<std::uint16_t>(100 + (i % 3) * 10 + (i / 3 == 4 ? 500 : 0) - (i / 3 == 7 ? 90 : 0));
    std::uint8_t record[40]{};
    ASSERT_TRUE(PrnuStatistics(table, 3, 27, record)); // pixels 1 to 8
    EXPECT_EQ(le32(record), 3u);
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(le16(record + 4 + 2 * k), 600 + 10 * k);
        EXPECT_EQ(le16(record + 10 + 2 * k), 10 + 10 * k);
        EXPECT_EQ(le16(record + 22 + 2 * k), 4);
        EXPECT_EQ(le16(record + 28 + 2 * k), 7);
        // Eight samples for each colour, with both outliers included. For k = 0 this is 1210, and
        // 1210 / 25 gives 48.
        const std::uint32_t sum = 8 * (100 + 10 * k) + 500 - 90;
        EXPECT_EQ(le16(record + 16 + 2 * k), sum / 25) << "divided by end - start + 1";
    }
    // The last pixel of the table may be examined; one pixel further is refused untouched.
    EXPECT_TRUE(PrnuStatistics(table, 0, 30, record));
    std::uint8_t untouched[40];
    std::memset(untouched, 0xAB, sizeof untouched);
    EXPECT_FALSE(PrnuStatistics(table, 0, 31, untouched));
    EXPECT_FALSE(PrnuStatistics(table, 3, 33, untouched));
    EXPECT_EQ(untouched[0], 0xAB);
    // An empty range examines nothing and divides by nothing smaller than one.
    EXPECT_TRUE(PrnuStatistics(table, 192, 0, record));
    EXPECT_EQ(le16(record + 16), 0);
    EXPECT_EQ(le16(record + 10), 1023);
}

class Prnu : public ServiceTest {
protected:
    // The record GetPRNU must produce, worked out from the raw image file it wrote.
    struct Expected {
        std::array<std::uint16_t, 3> max{}, min{}, avg{}, maxPixel{}, minPixel{};
    };
    // Repeats the whole analysis apart from the driver's code: trimmed mean, table order and
    // statistics. firstPixel and pixelCount are in pixels, whereas PrnuStatistics takes positions,
    // which are three times as large.
    Expected expectFromRawFile(std::uint32_t firstPixel, std::uint32_t pixelCount, bool planar)
    {
        const auto file = readFile(calibration() / "PrnuRawImg.dat");
        // Not fatal, because fatal assertions can be used only in functions that return void.
        EXPECT_GE(file.size(), 44u);
        const std::uint32_t w = le16(&file[10]);
        // The header stores the number of line triples, so the line count is three times that.
        // Four triples stand for twelve lines and give four samples for each position.
        const std::uint32_t lines = le16(&file[8]) * 3;
        const std::uint8_t* raw = file.data() + 44;
        Expected e;
        std::vector<std::uint16_t> table(3 * w);
        for (std::uint32_t i = 0; i < 3 * w; ++i) {
            std::vector<std::uint16_t> s;
            for (std::uint32_t k = 0; k < lines / 3; ++k)
                s.push_back(raw[i + k * 3 * w]);
            std::sort(s.begin(), s.end());
            std::uint32_t sum = 0;
            // Starting at size / 3 skips the lowest third. With four samples one is dropped, with
            // six samples two.
            for (std::size_t j = s.size() / 3; j < s.size(); ++j)
                sum += s[j] * 16u;
            const auto v = static_cast<std::uint16_t>(sum / (s.size() - s.size() / 3) / 4);
            // For the planar format the entry moves to the plane of its colour; otherwise the
            // scanner's order is kept.
            table[planar ? (i % 3) * w + i / 3 : i] = v;
        }
        for (int k = 0; k < 3; ++k) {
            // Starts at the largest 10-bit value, so that the first sample examined can replace
            // it. If nothing is examined, 1023 remains.
            e.min[k] = 1023;
            std::uint32_t sum = 0;
            for (std::uint32_t p = firstPixel; p < firstPixel + pixelCount; ++p) {
                // The same index serves both table orders, because PrnuStatistics is given
                // positions and is not told the order.
                const std::uint16_t v = table[3 * p + k];
                // The strict comparison keeps the first pixel when several share the extreme
                // value. The minimum below does the same, and a change to either would alter the
                // reported pixel numbers.
                if (v > e.max[k]) {
                    e.max[k] = v;
                    e.maxPixel[k] = static_cast<std::uint16_t>(p);
                }
                if (v < e.min[k]) {
                    e.min[k] = v;
                    e.minPixel[k] = static_cast<std::uint16_t>(p);
                }
                sum += v;
            }
            // With an end of 3 * (firstPixel + pixelCount), this divisor equals end - start + 1.
            // For 100 pixels it is 301.
            e.avg[k] = static_cast<std::uint16_t>(sum / (3 * pixelCount + 1));
        }
        return e;
    }

    // After the 32-bit count of 3 come five groups of three 16-bit values: maximum, minimum,
    // average, and the pixels where the maximum and minimum were found. They end at byte 34, and
    // the last six bytes must be zero.
    static void expectRecord(const std::uint8_t* record, const Expected& e)
    {
        EXPECT_EQ(le32(record), 3u);
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(le16(record + 4 + 2 * k), e.max[k]);
            EXPECT_EQ(le16(record + 10 + 2 * k), e.min[k]);
            EXPECT_EQ(le16(record + 16 + 2 * k), e.avg[k]);
            EXPECT_EQ(le16(record + 22 + 2 * k), e.maxPixel[k]);
            EXPECT_EQ(le16(record + 28 + 2 * k), e.minPixel[k]);
        }
        for (int i = 34; i < 40; ++i)
            EXPECT_EQ(record[i], 0);
    }

    std::filesystem::path calibration() const { return root_ / "calibration"; }
};

// A flatbed range of 100 pixels (width 300 at 100 dpi) from the firmware's edge index 64.
TEST_F(Prnu, FlatbedRangeAverageDividesByThreeTimesPixelsPlusOne)
{
    for (Via via : {Via::StillImage, Via::Aspi}) {
        SCOPED_TRACE(viaName(via));
        prepare("TR5200D", via, [](emulator::VirtualScanner& s) {
            s.setInquiryByte(81, 0x01); // flatbed width 300
            s.setInquiryByte(82, 0x2C);
            s.setInquiryByte(44, 0);    // X resolution 100
            s.setInquiryByte(45, 100);
        });
        // Removes the files of the previous pass, so the expected record cannot be worked out from
        // an old raw image.
        std::filesystem::remove_all(calibration());
        std::uint8_t record[40];
        // Filled with a marker, so the zero bytes expected at the end of the record must have been
        // written by the call.
        std::memset(record, 0xEE, sizeof record);
        ASSERT_EQ(GetRawDataInfo(record), 1);
        expectRecord(record, expectFromRawFile(64, 100, false));
        EXPECT_NE(trace().find("PRNU startPixel 64"), std::string::npos);
        // 300 units at 100 dpi make 300 * 100 / 300 = 100 pixels, and 64 + 100 = 164 is the
        // exclusive end.
        EXPECT_NE(trace().find("PRNU endPixel 164"), std::string::npos);
        EXPECT_EQ(scanner_->logOf(CommandKind::Read, 0x90).size(), 1u);
    }
}

// Both files start with a 44-byte header. The raw image then holds 5100 * 12 = 61200 bytes, while
// PRNU.dat holds one triple of 15300 bytes.
TEST_F(Prnu, CalibrationFilesGoToTheCalibrationFolder)
{
    prepare("TR5200D", Via::StillImage);
    // Checked beforehand, so that finding the files later proves the call creates the folder
    // itself.
    ASSERT_FALSE(std::filesystem::exists(calibration()));
    std::uint8_t record[40]{};
    ASSERT_EQ(GetRawDataInfo(record), 1);
    const auto rawFile = readFile(calibration() / "PrnuRawImg.dat");
    const auto prnuFile = readFile(calibration() / "PRNU.dat");
    // Width 2550 at 600 dpi: 5100 pixels, twelve lines of one byte per sample.
    const std::uint32_t w = 5100, lines = 12;
    ASSERT_EQ(rawFile.size(), 44 + w * lines);
    ASSERT_EQ(prnuFile.size(), 44 + 3 * w);
    // The two headers differ only in these fields, the number of line triples and the number of
    // data bytes.
    struct Header {
        const std::vector<std::uint8_t>* file;
        std::uint16_t lines;
        std::uint32_t bytes;
    };
    for (const Header& h : {Header{&rawFile, 4, w * lines}, Header{&prnuFile, 1, 3 * w}}) {
        const std::uint8_t* p = h.file->data();
        EXPECT_EQ(std::vector<std::uint8_t>(p, p + 4), (std::vector<std::uint8_t>{0x49, 0x4C, 0x41, 0x43}));
        EXPECT_EQ(le16(p + 4), 3);
        EXPECT_EQ(le16(p + 6), 8);
        EXPECT_EQ(le16(p + 8), h.lines);
        EXPECT_EQ(le16(p + 10), w);
        EXPECT_EQ(le16(p + 12), 3 * w);
        EXPECT_EQ(le16(p + 14), w);
        EXPECT_EQ(le32(p + 16), h.bytes);
        EXPECT_EQ(le32(p + 20), 1u);
        EXPECT_TRUE(std::all_of(p + 24, p + 44, [](std::uint8_t b) { return b == 0; }));
    }
    // PRNU.dat holds the first colour line triple of the raw image, not the table.
    EXPECT_TRUE(std::equal(prnuFile.begin() + 44, prnuFile.end(), rawFile.begin() + 44));
    // Nothing examined on the flatbed of a feeder-only scanner: the average divides 0 by 1.
    EXPECT_EQ(le32(record), 3u);
    // The range was empty, so the minimum still has its starting value.
    EXPECT_EQ(le16(record + 10), 1023);
}

// Eighteen lines give six samples for each position and drop two; twelve lines give four and drop
// one.
TEST_F(Prnu, TableOrderFollowsTheFormatAndSixSamplesDropTwo)
{
    struct Case {
        bool planar;
        std::uint8_t lines;
    };
    for (const Case& c : {Case{false, 18}, Case{true, 18}, Case{true, 12}}) {
        SCOPED_TRACE(::testing::Message() << (c.planar ? "planar " : "interleaved ") << int(c.lines));
        prepare("TR5200D", Via::StillImage);
        // Changes the scanner's answer to the format read: byte 3 is the line count, and 0x40 in
        // byte 5 selects planar order.
        patchReads(0x70, [c](std::span<std::uint8_t> format) {
            format[3] = c.lines;
            format[5] = c.planar ? 0x40 : 0x00;
        });
        // Method 1 selects the feeder. The record has to be stored before GetRawDataInfo, because
        // the pixel range depends on the paper path it names.
        AP feeder = engine::testing::record(2, 8, 1);
        ASSERT_EQ(SetScanParameter(&feeder), 1);
        std::uint8_t record[40]{};
        // The inches are cut to whole ones, so 2550 / 300 counts as 8, not 8.5. The range then
        // runs from pixel 64 to 64 + 4800 = 4864.
        ASSERT_EQ(GetRawDataInfo(record), 1);
        // Feeder: 2550 / 300 = 8 inches at 600 dpi from pixel 64.
        expectRecord(record, expectFromRawFile(64, 8 * 600, c.planar));
        EXPECT_EQ(le16(&readFile(calibration() / "PrnuRawImg.dat")[8]), c.lines / 3);
    }
}

TEST_F(Prnu, FormatsTheAnalysisCannotUseFail)
{
    struct Case {
        const char* name;
        std::function<void(std::span<std::uint8_t>)> patch;
        const char* traceText;
    };
    // In the last case a width of 200 gives a table of only 600 entries, while the feeder range
    // ends at position 3 * 4864 = 14592.
    const Case cases[] = {
        {"two bytes per sample", [](std::span<std::uint8_t> f) { f[2] = 2; }, "Memory alloc error"},
        {"two lines", [](std::span<std::uint8_t> f) { f[3] = 2; }, "Calibration line count below 3"},
        {"no lines", [](std::span<std::uint8_t> f) { f[3] = 0; }, "Calibration line count below 3"},
        {"range past the table", [](std::span<std::uint8_t> f) { f[0] = 0; f[1] = 200; }, "PRNU range past the table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prepare("TR5200D", Via::StillImage);
        patchReads(0x70, c.patch);
        AP feeder = engine::testing::record(2, 8, 1);
        ASSERT_EQ(SetScanParameter(&feeder), 1);
        std::uint8_t record[40];
        // The marker tells a record that was cleared and copied out from one that the failed call
        // did not touch.
        std::memset(record, 0xEE, sizeof record);
        EXPECT_EQ(GetRawDataInfo(record), 0);
        EXPECT_TRUE(std::all_of(record, record + 40, [](std::uint8_t b) { return b == 0; }))
            << "the cleared record is copied out after a failure";
        EXPECT_NE(trace().find(c.traceText), std::string::npos);
        EXPECT_TRUE(otherProcessGetsLock());
    }
}

// Only a lamp that is ready lets the analysis go on. A lamp that is off is switched on once and
// the call fails with 164, so the caller can try again; a warming lamp gives the same code without
// another command. A failed lamp sets no error code here.
TEST_F(Prnu, LampStates)
{
    struct Case {
        emulator::LampState lamp;
        int result;
        int errorCode;
        unsigned switches; // lamp commands sent
    };
    const Case cases[] = {
        {emulator::LampState::Ready, 1, 0, 0},
        {emulator::LampState::Off, 0, 164, 1},
        {emulator::LampState::WarmingUp, 0, 164, 0},
        {emulator::LampState::Failed, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.lamp));
        prepare("TR5200D", Via::StillImage);
        g.gDriverFlags |= 1u << 22;
        // Cleared first, because the failed lamp is expected to leave the code at 0 and an older
        // error would hide that.
        g.gErrorCode = 0;
        if (c.lamp == emulator::LampState::WarmingUp)
            scanner_->setLampWarmUp(5, std::chrono::milliseconds(0));
        scanner_->setLamp(c.lamp);
        // The counter is compared with its value before the call, so that switches made during
        // setup do not count.
        const unsigned before = scanner_->lampSwitches();
        std::uint8_t record[40]{};
        EXPECT_EQ(GetRawDataInfo(record), c.result);
        EXPECT_EQ(g.gErrorCode, c.errorCode);
        EXPECT_EQ(scanner_->lampSwitches() - before, c.switches);
        // The lamp is checked before the calibration format is read, so a lamp that is not ready
        // stops the call before that command.
        EXPECT_EQ(scanner_->logOf(CommandKind::Read, 0x70).size(), c.result == 1 ? 1u : 0u);
    }
}

// The analysis needs all three reads, so a failure of any one ends it. The sense key stays
// readable in g, and the record's colour count stays 0 instead of 3.
TEST_F(Prnu, ReadFailuresFail)
{
    for (std::uint8_t type : {0x70, 0x71, 0x90}) {
        SCOPED_TRACE(int(type));
        prepare("TR5200D", Via::StillImage);
        emulator::Fault fault;
        fault.kind = CommandKind::Read;
        fault.dataType = type;
        fault.sense = {3, 0x44, 0};
        scanner_->addFault(fault);
        std::uint8_t record[40]{};
        EXPECT_EQ(GetRawDataInfo(record), 0);
        EXPECT_EQ(g.SenseKey, 3);
        EXPECT_EQ(le32(record), 0u);
    }
}

// The chart the edge search looks at: white with dark bands over the given pixel ranges (300 dpi).
class BandChart final : public emulator::Document {
public:
    explicit BandChart(std::vector<std::pair<std::uint32_t, std::uint32_t>> bands) : bands_(std::move(bands)) {}
    // The document is measured at 1200 dpi: 8.5 inches are 10200 samples and 11 inches are 13200.
    std::uint32_t width() const override { return 10200; }
    std::uint32_t length() const override { return 13200; }
    emulator::Rgb sample(std::uint32_t x, std::uint32_t) const override
    {
        // Four document samples make one pixel at 300 dpi, the unit of the bands. The row is
        // ignored, so the bands run the full length.
        const std::uint32_t px = x / 4;
        for (const auto& [from, to] : bands_)
            if (px >= from && px < to)
                return {20, 20, 20};
        return {240, 240, 240};
    }

private:
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bands_;
};

// The left band has to be long enough to count as an edge, and the distance between the two edges
// then sets the end of the range.
TEST_F(Prnu, ChartEdgesOnTheChartModels)
{
    struct Case {
        const char* product;
        const char* revision;
        std::uint32_t leftBand;  // dark pixels from 150
        std::uint32_t right;     // last pixel of the right band
        int result;
        std::uint16_t startPixel, endPixel;
    };
    const Case cases[] = {
        // 101 dark pixels: 100 follow the first one, which is not more than 100.
        {"PELVA q16", "2.10", 101, 150 + 2356, 0, 0, 0},
        // 102 accepted; the chart is 30 pixels wider than 2326: 2592 - 33 = 2559.
        {"PELVA q16", "2.10", 102, 150 + 2356, 1, 100, 2559},
        // Narrower than the chart: 2550.
        {"PELVA q16", "2.10", 150, 150 + 2300, 1, 100, 2550},
        {"PELVA q15", "1.08", 102, 150 + 2356, 1, 100, 2559},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.product << " band " << c.leftBand << " right " << c.right);
        prepare("PELVAq18", Via::StillImage, [&c](emulator::VirtualScanner& s) {
            s.setProductId(c.product);
            s.setFirmwareRevision(c.revision);
            // The right band is 111 pixels wide and ends at c.right + 1, which makes c.right its
            // last dark pixel. Its width is fixed, so only the left band tests the length limit.
            s.setFlatbedDocument(std::make_shared<BandChart>(std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                {150, 150 + c.leftBand}, {c.right - 110, c.right + 1}}));
        });
        g.gErrorCode = 0;
        std::uint8_t record[40]{};
        EXPECT_EQ(GetRawDataInfo(record), c.result);
        const auto chart = readFile(calibration() / "q15ChartImg.raw");
        // One byte for each pixel: 8.5 inches at 300 dpi are 2550. The file is expected before the
        // result is looked at, as the scan is saved even when the edge search fails.
        EXPECT_EQ(chart.size(), 2550u * 50) << "the chart scan at 300 dpi, 50 lines";
        // A wrong chart sets error 185, which tells the caller that the chart is at fault and not
        // the transfer.
        if (c.result == 0) {
            EXPECT_EQ(g.gErrorCode, 185);
            EXPECT_NE(trace().find("Wrong chart for right side edge searching"), std::string::npos);
            continue;
        }
        // Flatbed chart models examine from pixel 100 to 3 x rightTruncatePixNum positions.
        EXPECT_NE(trace().find("PRNU startPixel " + std::to_string(c.startPixel)), std::string::npos);
        EXPECT_NE(trace().find("PRNU endPixel " + std::to_string(c.endPixel)), std::string::npos);
        EXPECT_TRUE(scanner_->logOf(CommandKind::Read, 0x90).empty()) << "no firmware status on chart models";
        // The end pixel is exclusive, so 100 to 2559 examines 2459 pixels.
        expectRecord(record, expectFromRawFile(c.startPixel, c.endPixel - c.startPixel, false));
    }
}

TEST_F(Prnu, VirtualScannersChartPassesTheEdgeSearch)
{
    // The virtual scanner's own chart option on each paper path, profile width and chart scan
    // resolution (INQUIRY byte 37); the edges lie exactly one chart width apart.
    struct Case {
        const char* spec;
        std::uint8_t method;
        int result;
        std::uint16_t startPixel, endPixel;
    };
    const Case cases[] = {
        {"PELVAq18:product=PELVA q16,chart", 0, 1, 100, 2550},
        {"PELVAq18:product=PELVA q16,chart,inq.37=2", 0, 1, 100, 2550},
        {"PELVAq18:product=PELVA q16,chart,inq.37=6", 0, 1, 100, 2550},
        {"TVB4Wide:product=PELVA q16,chart", 0, 1, 100, 2550}, // a wider flatbed
        // Feeder: both truncations are half of 2550; the range is 2592 - 2550 pixels after 1275.
        {"PELVAq18:product=PELVA q16,chart", 1, 1, 1275, 1317},
        {"PELVAq18:product=PELVA q16,chart,inq.37=4", 1, 1, 1275, 1317},
        {"PELVAq18:product=PELVA q15,rev=1.08,chart", 0, 1, 100, 2550},
        // The broken chart keeps the failure path: no left edge at any start.
        {"PELVAq18:product=PELVA q16,chart=broken", 0, 0, 0, 0},
        {"PELVAq18:product=PELVA q16,chart=broken", 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.spec << " method " << int{c.method});
        // This test opens the scanner from a full specification string instead of calling prepare,
        // so it sets up the trace by itself.
        restart();
        open(c.spec, Via::StillImage);
        ::setenv("TOVARIN_TRACE", traceFile_.c_str(), 1);
        // The old file has to go before the trace is reopened. Otherwise lines from an earlier
        // case could satisfy the searches below.
        std::filesystem::remove(traceFile_);
        link::ReopenTrace();
        // The stored scan record names the paper path, as after a front end's scan.
        AP ap = engine::testing::record(2, 8, c.method, 300);
        ASSERT_EQ(SetScanParameter(&ap), 1);
        g.gErrorCode = 0;
        std::uint8_t record[40]{};
        EXPECT_EQ(GetRawDataInfo(record), c.result);
        if (c.result == 0) {
            EXPECT_EQ(g.gErrorCode, 185);
            // Without edges there is no chart width and no pixel range, so the trace checks below
            // do not apply.
            continue;
        }
        EXPECT_NE(trace().find("imagePixelNum < chartPixNum 0"), std::string::npos) << "chart width exact";
        EXPECT_NE(trace().find("PRNU startPixel " + std::to_string(c.startPixel)), std::string::npos);
        EXPECT_NE(trace().find("PRNU endPixel " + std::to_string(c.endPixel)), std::string::npos);
    }
}

TEST_F(Prnu, FailedChartScanEndsTheScanAndKeepsTheReason)
{
    prepare("PELVAq18", Via::StillImage, [](emulator::VirtualScanner& s) { s.setProductId("PELVA q16"); });
    emulator::Fault fault;
    fault.kind = CommandKind::Read;
    // Data type 0x00 is image data, so the fault hits the chart scan and not one of the
    // calibration reads.
    fault.dataType = 0x00;
    fault.lastNth = 0;
    fault.sense = {3, 0x15, 0x01};
    scanner_->addFault(fault);
    std::uint8_t record[40]{};
    EXPECT_EQ(GetRawDataInfo(record), 0);
    // The scan had already started when the read failed, so the error path has to stop it;
    // otherwise the scanner would stay busy for the next caller.
    EXPECT_FALSE(scanner_->scanning());
    EXPECT_TRUE(otherProcessGetsLock()) << "the started scan gave the lock back";
    std::uint32_t status = 0;
    ASSERT_EQ(GetScannerStatusEx(0, 0, 0, &status), 1);
    // Stopping the scan sends further commands after the failed read. Their sense must not replace
    // the stored one, or the caller would be told the wrong reason.
    EXPECT_EQ(status, 114u) << "the read's sense, not the stop's";
}

// One revision below the 1.08 that takes the chart path above, the same product is handled like an
// ordinary scanner: no chart is scanned, and the edge index is read from the firmware.
TEST_F(Prnu, ChartModelOnlyFromRevision108)
{
    prepare("PELVAq18", Via::StillImage, [](emulator::VirtualScanner& s) {
        s.setProductId("PELVA q15");
        s.setFirmwareRevision("1.07");
    });
    std::uint8_t record[40]{};
    EXPECT_EQ(GetRawDataInfo(record), 1);
    EXPECT_FALSE(std::filesystem::exists(calibration() / "q15ChartImg.raw"));
    EXPECT_EQ(scanner_->logOf(CommandKind::Read, 0x90).size(), 1u);
}

} // namespace
} // namespace tovarin::services::testing
