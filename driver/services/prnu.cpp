// Raw calibration image analysis (PRNU table and statistics) and the calibration chart edge search.
#include "scanlink32.h"
#include "prnu.h"

#include "../engine/engine_state.h"

#include "link/commands.h"
#include "link/export_guard.h"
#include "link/lock.h"
#include "link/state.h"
#include "link/trace.h"

#include "platform/locations.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <system_error>

namespace tovarin::services {

using engine::ge;
using link::g;

namespace {

// Reduces a scanner's raw calibration image to per-colour extremes, averages and pixel positions,
// packed low byte first into a 40-byte record. GetRawDataInfo enters through GetPRNU, which brings
// the scanner up if needed, takes the access lock and runs analyse. There an optional lamp check
// and, on chart models, a grey chart scan come before the calibration data is read, because the
// chart edges found decide the truncation used for the examined range. The steps share the
// device's inquiry data, error code and sense bytes through g, and a return of 0 stops the chain.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint16_t inquiry16(std::size_t at) { return be16(&g.gInquiryData[at]); }

// Stores byte by byte, so neither the host's byte order nor the alignment of p matters: 0x1234
// becomes 0x34, 0x12. The device's own 16-bit fields run the other way and are read with be16.
void putLe16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void putLe32(std::uint8_t* p, std::uint32_t v)
{
    putLe16(p, static_cast<std::uint16_t>(v));
    putLe16(p + 2, static_cast<std::uint16_t>(v >> 16));
}

// Called right after a failed ReadData. The sense triple is saved for the SCSI transport alone;
// with other transports this does nothing.
void recordSense()
{
    if (g.gTransport == link::TransportKind::ScsiScan)
        link::SaveSenseTriple();
}

// Chart geometry by ScanMethod: where the left search starts, the chart's width in pixels and the
// top offset of the chart scan in 1/300 inch.
struct ChartConstants {
    std::uint32_t searchStart = 0;
    std::uint32_t width = 0;
    std::uint32_t top = 0;
};

// A width of 0 in the default case means that the scan method has no chart. Get_q15_PRNU_Edge
// tests for it before it scans, so TruncationFromEdges is not reached from there with a zero width
// to divide by.
ChartConstants chartConstants(std::uint8_t method)
{
    switch (method) {
    case 0:
        return {100, 2326, 200};
    case 1:
    case 5:
        return {250, 2244, 400};
    default:
        return {};
    }
}

// Model 24 qualifies from revision number 108 on; 107 itself does not. A true result makes analyse
// run the chart scan and makes prnuRange skip the firmware status read.
bool chartModel() { return g.ScannerModel == 25 || (g.ScannerModel == 24 && g.FirmwareRevision > 107); }

bool dark(std::uint8_t v) { return v <= kDarkLevel; }

} // namespace

// Only the lowest third is put in order, by moving the smallest remaining sample to the front on
// each pass. For raw values 10, 5, 15 and 20 the samples are 160, 80, 240 and 320: one is dropped,
// 720 / 3 is 240, and the shift gives 60. The result is thus about four times the raw mean and at
// most 1020 for 8-bit data.
std::uint16_t TrimmedMean(std::uint16_t* samples, std::size_t n)
{
    const std::size_t dropped = n / 3;
    for (std::size_t i = 0; i < dropped; ++i)
        std::swap(samples[i], *std::min_element(samples + i, samples + n));
    std::uint32_t sum = 0;
    for (std::size_t i = dropped; i < n; ++i)
        sum += samples[i];
    return static_cast<std::uint16_t>((sum / (n - dropped)) >> 2);
}

bool BuildPrnuTable(const std::uint8_t* raw, std::uint32_t pixels, std::uint32_t lines, bool planar,
                    std::vector<std::uint16_t>& table)
{
    // Lines left over after the last full group of three are ignored: 8 lines give n = 2. This
    // also keeps the highest index read below pixels * lines.
    const std::size_t n = lines / 3;
    if (n == 0)
        return false;
    const std::size_t positions = std::size_t{3} * pixels;
    table.assign(positions, 0);
    std::vector<std::uint16_t> samples(n);
    for (std::size_t i = 0; i < positions; ++i) {
        // Samples of one position lie a whole line triple apart, so k steps by 3 * pixels bytes.
        for (std::size_t k = 0; k < n; ++k)
            samples[k] = static_cast<std::uint16_t>(raw[i + k * positions] * 16);
        // Planar output gathers each colour in a block of its own. With 100 pixels, position 7 is
        // colour 1 of pixel 2 and goes to entry 102; interleaved it stays at 7.
        const std::size_t at = planar ? (i % 3) * pixels + i / 3 : i;
        table[at] = TrimmedMean(samples.data(), n);
    }
    return true;
}

bool PrnuStatistics(const std::vector<std::uint16_t>& table, std::int32_t start, std::int32_t end,
                    std::uint8_t* record)
{
    // Positions run in whole pixels from start; the last entry read is p + 2 for the last p below end.
    if (start < 0)
        return false;
    if (end > start) {
        // The step count is rounded up, since the loop below takes a last step that starts before
        // end even if end is not a multiple of three away. For start 0 and end 10 the steps are 0,
        // 3, 6 and 9, so lastP is 9 and entry 11 must exist. The 64-bit sum cannot overflow near
        // the top of the int range.
        const std::int64_t lastP = start + std::int64_t{3} * ((end - start + 2) / 3 - 1);
        if (lastP + 2 >= static_cast<std::int64_t>(table.size()))
            return false;
    }
    for (int k = 0; k < 3; ++k) {
        std::uint16_t maximum = 0;
        // Starts above the 1020 that TrimmedMean can yield from 8-bit samples, so the first value
        // examined replaces it. An empty range still succeeds and stores minimum 1023 with
        // maximum, average and positions 0.
        std::uint16_t minimum = 1023;
        std::uint16_t maxPixel = 0;
        std::uint16_t minPixel = 0;
        std::uint32_t sum = 0;
        for (std::int32_t p = start; p < end; p += 3) {
            const std::uint16_t v = table[static_cast<std::size_t>(p + k)];
            // The strict comparison keeps the first pixel when several share the extreme.
            // Positions are stored as pixels, hence p / 3.
            if (v > maximum) {
                maximum = v;
                maxPixel = static_cast<std::uint16_t>(p / 3);
            }
            if (v < minimum) {
                minimum = v;
                minPixel = static_cast<std::uint16_t>(p / 3);
            }
            sum += v;
        }
        // The divisor counts interleaved positions, about three per pixel examined.
        const std::int32_t divisor = end - start + 1;
        // Each group holds three 16-bit values, one per colour, so k moves by two bytes. The
        // groups fill bytes 4 to 33; bytes 34 to 39 are left as the caller set them.
        putLe16(record + 4 + 2 * k, maximum);
        putLe16(record + 10 + 2 * k, minimum);
        putLe16(record + 16 + 2 * k, static_cast<std::uint16_t>(divisor > 0 ? sum / static_cast<std::uint32_t>(divisor) : 0));
        putLe16(record + 22 + 2 * k, maxPixel);
        putLe16(record + 28 + 2 * k, minPixel);
    }
    putLe32(record, 3);
    return true;
}

ChartEdges FindChartEdges(const std::uint8_t* image, std::uint32_t pixelNum, std::uint32_t lineNum,
                          std::uint32_t searchStart)
{
    ChartEdges edges;
    const std::uint32_t middle = pixelNum / 2;
    for (std::uint32_t r = 0; r < lineNum; ++r) {
        const std::uint8_t* row = image + std::size_t{r} * pixelNum;
        bool left = false;
        // Only the start of the band must lie below 300; the run itself may go on past it up to
        // the end of the row.
        for (std::uint32_t x = searchStart; x < 300 && x < pixelNum;) {
            if (!dark(row[x])) {
                ++x;
                continue;
            }
            std::uint32_t run = 0;
            while (x + 1 + run < pixelNum && dark(row[x + 1 + run]))
                ++run;
            // The run leaves out the pixel at x, so a band needs at least 102 dark pixels. A band
            // from 120 to 230 has a run of 110 and gives left = 120; a shorter speck is skipped as
            // a whole below.
            if (run > kEdgeRun) {
                edges.left = x;
                left = true;
                break;
            }
            x += run + 1;
        }
        if (!left) {
            link::DebugLog("Left side edge searchedand not found", static_cast<long>(r), 1);
            continue;
        }
        bool right = false;
        // Walks inwards from the last pixel and stops at the middle, so the left band cannot be
        // taken for the right one unless it reaches past the middle. The pixelNum test covers an
        // empty row, where pixelNum - 1 would wrap round.
        for (std::uint32_t x = pixelNum - 1; pixelNum > 0 && x > middle;) {
            if (!dark(row[x])) {
                --x;
                continue;
            }
            std::uint32_t run = 0;
            while (x - 1 - run > middle && dark(row[x - 1 - run]))
                ++run;
            if (run > kEdgeRun) {
                edges.right = x;
                right = true;
                break;
            }
            if (x < run + 1)
                break;
            x -= run + 1;
        }
        if (!right) {
            link::DebugLog("Right side edge searched and not found", static_cast<long>(r), 1);
            continue;
        }
        edges.found = true;
        return edges;
    }
    // Returns a fresh value because edges may still hold a left position from a row whose right
    // band was missing.
    return ChartEdges{};
}

Truncation TruncationFromEdges(const ChartEdges& edges, std::uint32_t chartWidth, std::uint8_t scanMethod)
{
    Truncation t;
    const auto chartPixels = static_cast<std::int32_t>(edges.right) - static_cast<std::int32_t>(edges.left);
    const auto difference = static_cast<std::int16_t>(chartPixels - static_cast<std::int32_t>(chartWidth));
    if (difference > 0 && chartWidth > 0) {
        link::DebugLog("imagePixelNum > chartPixNum", difference, 1);
        // Scales the excess from chart pixels to kChartScale. With method 0, edges at 120 and 2460
        // span 2340 pixels, 14 more than the 2326 expected; 15 / 2326 * 2550 is 16.4, so right
        // becomes 2592 - 16 = 2576.
        const double cut = (difference + 1) / static_cast<double>(chartWidth) * kChartScale;
        t.right = static_cast<std::uint16_t>(kSensorPixels - static_cast<std::int32_t>(cut));
    } else {
        link::DebugLog("imagePixelNum < chartPixNum", -difference, 1);
        t.right = kChartScale;
    }
    if (scanMethod == 1 || scanMethod == 5) {
        t.right = static_cast<std::uint16_t>(t.right >> 1);
        t.left = t.right;
    }
    return t;
}

bool WriteCalibrationImage(const char* name, std::uint16_t pixels, std::uint8_t bytesPerSample,
                           std::uint16_t lines, const std::uint8_t* data, std::uint32_t dataBytes)
{
    std::error_code ec;
    const std::filesystem::path dir = platform::calibrationDir();
    std::filesystem::create_directories(dir, ec);
    // The bytes not set below stay zero, so the file content does not depend on what was on the
    // stack.
    std::uint8_t header[44]{0x49, 0x4C, 0x41, 0x43};
    putLe16(&header[4], 3);
    putLe16(&header[6], bytesPerSample == 2 ? 12 : 8);
    putLe16(&header[8], lines);
    putLe16(&header[10], pixels);
    putLe16(&header[12], static_cast<std::uint16_t>(3u * pixels * bytesPerSample));
    putLe16(&header[14], static_cast<std::uint16_t>(pixels * bytesPerSample));
    putLe32(&header[16], dataBytes);
    putLe32(&header[20], 1);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(dataBytes));
    // A folder that could not be created is not reported through ec; it shows here, because
    // opening the file then fails and leaves the stream in an error state.
    return static_cast<bool>(out);
}

int Get_q15_PRNU_Edge(std::uint16_t& rightTruncatePixNum, std::uint16_t& leftTruncatePixNum)
{
    // GetPRNU already holds a SysControl of its own when analyse calls this, so the two nest.
    link::SysControl lock("Get_q15_PRNU_Edge");
    if (!lock.held())
        return 0;
    const std::uint8_t method = ge.gAP.ScanMethod();
    const ChartConstants chart = chartConstants(method);
    if (chart.width == 0) {
        // No chart for this paper path: nothing to measure the edges against.
        link::DebugLog("Wrong chart for right side edge searching");
        g.gErrorCode = link::kErrChartEdges;
        return 0;
    }
    // The chart offsets are in 1/300 inch and are converted with this resolution. An inquiry byte
    // of 6 gives 600, which turns a top of 200 into 400 and the 50 lines into 100.
    const double r = g.gInquiryData[37] * 100.0;
    AP ap{};
    ap.Top = static_cast<std::uint16_t>(chart.top / 300.0 * r);
    ap.Width = method == 0 ? inquiry16(81) : inquiry16(85);
    ap.PixelNum = ap.Width;
    ap.Length = 50;
    ap.LineNum = static_cast<std::uint16_t>(50 / 300.0 * r);
    ap.ScanMode = 2;
    ap.ScanMethod = method;
    ap.BitsPerPixel = 8;
    ap.HTPatternNo = 1;
    ap.Highlight = 255;
    ap.XResolution = static_cast<std::uint16_t>(r);
    ap.YResolution = static_cast<std::uint16_t>(r);
    // Taken before ap is handed over by pointer, so the buffer size and the edge search use the
    // same requested dimensions.
    const std::uint32_t pixelNum = ap.PixelNum;
    const std::uint32_t lineNum = ap.LineNum;
    std::vector<std::uint8_t> image(std::size_t{pixelNum} * lineNum);
    std::uint8_t status = 0;
    if (SetScanParameter(&ap) == 0 || StartScan() == 0) {
        link::DebugLog("Error to init scanner in GetPRNU");
        return 0;
    }
    if (ReadScan(&status, image.data(), static_cast<std::uint32_t>(image.size())) == 0) {
        // A started scan holds the access lock until it is stopped; keep the read's reason.
        const int code = g.gErrorCode;
        const std::uint8_t key = g.SenseKey, asc = g.SenseCode, ascq = g.SenseState;
        StopScan();
        g.gErrorCode = code;
        g.SenseKey = key;
        g.SenseCode = asc;
        g.SenseState = ascq;
        link::DebugLog("Error to init scanner in GetPRNU");
        return 0;
    }
    if (StopScan() == 0) {
        link::DebugLog("Error to init scanner in GetPRNU");
        return 0;
    }
    {
        std::error_code ec;
        std::filesystem::create_directories(platform::calibrationDir(), ec);
        // The saved copy is a by-product: a failed write does not stop the edge search, which
        // works on the image in memory.
        std::ofstream out(platform::calibrationDir() / "q15ChartImg.raw", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    link::DebugLog("Raw image for q15 side searching saved");
    const ChartEdges edges = FindChartEdges(image.data(), pixelNum, lineNum, chart.searchStart);
    if (!edges.found) {
        link::DebugLog("Wrong chart for right side edge searching");
        g.gErrorCode = link::kErrChartEdges;
        return 0;
    }
    const Truncation t = TruncationFromEdges(edges, chart.width, method);
    // The outputs are written on success only; on the earlier returns the caller's values stay as
    // they were.
    rightTruncatePixNum = t.right;
    leftTruncatePixNum = t.left;
    link::DebugLog("Get_q15_PRNU_Edge out");
    return 1;
}

namespace {

// Lamp check before the analysis: 1 when the lamp is ready.
int lampReady()
{
    std::uint8_t status = 0;
    if (link::ReadData(0xA0, 0, &status, 1, link::kTimeoutData) == 0) {
        recordSense();
        link::DebugLog("Error reading Lamp status");
        return 0;
    }
    if (status == 1)
        return 1;
    link::DebugLog("Lamp error ", status, 1);
    if (status == 0) {
        // The lamp is switched on but this call still fails, so the caller has to try again later.
        // The error code is set after LampOn, so the not-ready reason is the one that remains.
        // Status 2 reports the same code without switching anything, and other values leave the
        // code alone.
        LampOn();
        g.gErrorCode = link::kErrLampNotReady;
    } else if (status == 2) {
        g.gErrorCode = link::kErrLampNotReady;
    }
    return 0;
}

// The examined range of interleaved positions; false when a read failed.
bool prnuRange(bool chart, const Truncation& t, std::int32_t& start, std::int32_t& end)
{
    start = 0;
    if (!chart) {
        std::uint8_t status[8]{};
        if (link::ReadData(0x90, 0, status, sizeof status, link::kTimeoutData) == 0) {
            recordSense();
            link::DebugLog("Read Firmware status failed");
            return false;
        }
        start = 3 * be16(&status[1]);
    }
    const std::int32_t xres = inquiry16(44);
    switch (ge.gAP.ScanMethod()) {
    case 0:
        if (chart) {
            start += 300;
            end = 3 * t.right;
        } else {
            end = start + 3 * (inquiry16(81) / 300) * xres;
        }
        break;
    case 1:
    case 5:
        if (g.ScannerModel == 25) {
            start += 3 * t.left;
            end = start + 3 * (kSensorPixels - t.right - t.left);
        } else {
            end = start + 3 * (inquiry16(85) / 300) * xres;
        }
        break;
    default:
        // Since start is not negative, an end of 0 makes the range empty and PrnuStatistics stores
        // its empty-range values.
        end = 0;
        break;
    }
    link::DebugLog("PRNU startPixel", start / 3, 1);
    link::DebugLog("PRNU endPixel", end / 3, 1);
    return true;
}

int analyse(std::uint8_t* record)
{
    if (g.gDriverFlags & (1u << 22)) {
        if (lampReady() == 0)
            return 0;
    }
    const bool chart = chartModel();
    Truncation t;
    // The chart scan has to finish before the calibration reads below. Its truncation values are
    // not used until prnuRange, so t must live through the whole analysis.
    if (chart && Get_q15_PRNU_Edge(t.right, t.left) == 0)
        return 0;
    std::uint8_t format[32]{};
    if (link::ReadData(0x70, 0, format, sizeof format, 30000) == 0) {
        recordSense();
        link::DebugLog("GetCalibrationFormat error");
        return 0;
    }
    const std::uint32_t w = be16(&format[0]);
    const std::uint32_t b = format[2];
    const std::uint32_t l = format[3];
    const bool planar = (format[5] & 0x40) != 0;
    // Only one byte per sample is processed; other formats get no buffers.
    if (b != 1 || w == 0) {
        link::DebugLog("Memory alloc error");
        return 0;
    }
    if (l < 3) {
        link::DebugLog("Calibration line count below 3", static_cast<long>(l), 1);
        return 0;
    }
    const std::uint32_t triple = 3 * w * b;
    std::vector<std::uint8_t> raw(std::size_t{w} * b * l);
    for (std::size_t at = 0; at < raw.size();) {
        // Reads one line triple at a time, with a shorter last piece when the line count is not a
        // multiple of three: 100 pixels and 8 lines arrive as 300, 300 and 200 bytes.
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(triple, raw.size() - at));
        if (link::ReadData(0x71, 0, raw.data() + at, n, link::kTimeoutData) == 0) {
            recordSense();
            link::DebugLog("Read Raw Data error");
            return 0;
        }
        at += n;
    }
    WriteCalibrationImage("PrnuRawImg.dat", static_cast<std::uint16_t>(w), static_cast<std::uint8_t>(b),
                          static_cast<std::uint16_t>(l / 3), raw.data(), static_cast<std::uint32_t>(raw.size()));
    std::vector<std::uint16_t> table;
    // The result needs no test, because at least 3 lines have been ensured above.
    BuildPrnuTable(raw.data(), w, l, planar, table);
    WriteCalibrationImage("PRNU.dat", static_cast<std::uint16_t>(w), static_cast<std::uint8_t>(b), 1, raw.data(),
                          triple);
    std::int32_t start = 0;
    std::int32_t end = 0;
    if (!prnuRange(chart, t, start, end))
        return 0;
    if (!PrnuStatistics(table, start, end, record)) {
        link::DebugLog("PRNU range past the table", end / 3, 1);
        return 0;
    }
    return 1;
}

} // namespace

int GetPRNU(std::uint8_t* record)
{
    // The ready flag is set only after all three calls succeed, so a failed start is tried again
    // from the beginning next time. The ability record is fetched for its effect on the shared
    // state and then dropped.
    if (g.gScannerReady == 0) {
        AbilityRecordEx scratch{};
        if (InitializeDriver() == 0 || InitializeScanner() == 0 || GetScannerAbilityEx(&scratch) == 0) {
            link::DebugLog("Error to init scanner in GetPRNU");
            return 0;
        }
        g.gScannerReady = 1;
    }
    link::SysControl lock("GetPRNU");
    if (!lock.held())
        return 0;
    const int result = analyse(record);
    link::DebugLog("GetPRNU Out", result, 1);
    return result;
}

} // namespace tovarin::services

int GetRawDataInfo(std::uint8_t* result40)
{
    namespace sv = tovarin::services;
    if (result40 == nullptr)
        return 0;
    return tovarin::link::guardedExport([&] {
        // Work is done on a zeroed local record that is copied out on success, failure and
        // exception alike. The caller therefore gets 40 defined bytes whenever GetPRNU was run,
        // and zeros if the analysis stopped before the statistics.
        std::uint8_t record[sv::kRawDataInfoLength]{};
        int result = 0;
        try {
            result = sv::GetPRNU(record);
        } catch (...) {
            std::memcpy(result40, record, sizeof record);
            throw;
        }
        std::memcpy(result40, record, sizeof record);
        return result;
    });
}
