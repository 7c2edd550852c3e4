// Prints, for a 300-dpi colour A4 page from the virtual scanner: the time of AcquirePage against
// the driver's raw reads of the same page (the host's overhead as a ratio), and every page writer's
// speed in megapixels per second beside Pillow saving the same image in the same run. The best of
// several runs counts: other programs on the machine only ever add time.
#include "scan_rig.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tovarin;
using namespace tovarin::buttons;
using Clock = std::chrono::steady_clock;
using tovarin::buttons::testing::ScanRig;

namespace {

// Uses the steady clock, so a change of the system's time of day cannot make an interval negative.
// RawReads relies on that, since it returns -1 to mean failure.
double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// The same page as AcquirePage last scanned it, read with the same parameters, tone table and
// block size straight through the driver entries into one buffer.
double RawReads(ScanRig& rig, const AP& parameters, std::uint32_t linesPerBlock, std::uint32_t bytesPerLine) {
    DriverEntries& d = rig.driver.entries();
    // SetScanParameter takes a non-const pointer, so it gets a copy and the caller's parameters
    // stay as AcquirePage left them.
    AP ap = parameters;
    ScanRequest identity;
    identity.gamma = 100;
    ToneTable tone = BuildToneTable(identity);
    // The tone table is built before the clock starts and is not counted. Allocating and zeroing
    // the two buffers below is counted.
    const auto t0 = Clock::now();
    // A caller needs somewhere to put the page too.
    std::vector<std::uint8_t> page(static_cast<std::size_t>(ap.LineNum) * bytesPerLine);
    std::vector<std::uint8_t> block(static_cast<std::size_t>(linesPerBlock) * bytesPerLine);
    std::uint8_t status = 0;
    d.GetADFStatus(&status);
    // A zero result from a driver entry ends the run with -1, which main tells apart from a time
    // because no elapsed time is below zero.
    if (d.SetScanParameter(&ap) == 0) return -1;
    for (int channel = 1; channel <= 3; ++channel)
        d.SetGammaTable(tone.data(), channel, 256);
    if (d.StartScan() == 0) return -1;
    // The last block may be shorter: 3508 lines in blocks of 100 would be 35 full reads and one of
    // 8 lines. linesPerBlock must not be zero, or done would never advance.
    for (std::uint32_t done = 0; done < ap.LineNum;) {
        const std::uint32_t n = std::min(linesPerBlock, ap.LineNum - done);
        if (d.ReadScan(&status, block.data(), n * bytesPerLine) == 0) return -1;
        // The casts widen each product before the multiplication, so the offset into the page is
        // not limited to 32 bits.
        std::copy_n(block.data(), static_cast<std::size_t>(n) * bytesPerLine,
                    page.data() + static_cast<std::size_t>(done) * bytesPerLine);
        done += n;
    }
    // Both closing calls come before the clock is read, so ending the scan is part of the raw
    // figure.
    d.StopScan();
    d.SetPowerSaveTime(15);
    return Seconds(t0);
}

// One row of the comparison: what SaveBitmap needs to write the file and what Pillow needs to
// write its counterpart.
struct Writer {
    const char* name;
    int format;
    const char* extension;
    const char* pillowFormat; // as Pillow's save() names it, with its options
    // Selects the thresholded page as the source for SaveBitmap and adds the same threshold to
    // Pillow's script.
    bool biLevel;
};

} // namespace

int main() {
    constexpr int kRuns = 5;
    // Each run takes two sheets, one for AcquirePage and one for RawReads, so five runs need ten.
    // The paper is A4 in pixels at 300 dpi: 210 mm / 25.4 * 300 is about 2480 and 297 mm gives
    // about 3508.
    ScanRig rig("TR5200D:sheets=" + std::to_string(2 * kRuns) + ",paper=2481x3508");
    PageAcquisition acquisition(rig.context);
    acquisition.settings = {0 /* A4 */, 4 /* colour */, 300};
    imaging::PageBitmap page;
    double acquireBest = 1e9, rawBest = 1e9;
    for (int run = 0; run < kRuns; ++run) {
        // Done before the clock starts, so giving up the previous run's page is not charged to
        // AcquirePage.
        page.Free();
        const auto t0 = Clock::now();
        if (acquisition.AcquirePage(page) != 1) {
            std::fprintf(stderr, "AcquirePage failed\n");
            return 1;
        }
        acquireBest = std::min(acquireBest, Seconds(t0));
        // Must follow a successful AcquirePage: the parameters, block size and line length all
        // come from the page just scanned. Alternating the two also exposes both to similar load
        // on the machine.
        const double raw = RawReads(rig, acquisition.lastParameters(), acquisition.lastLinesPerBlock(),
                                    static_cast<std::uint32_t>(page.BytesPerLine()));
        if (raw < 0) {
            std::fprintf(stderr, "raw read failed\n");
            return 1;
        }
        rawBest = std::min(rawBest, raw);
    }
    // The cast makes the whole product a double. 2481 x 3508 gives about 8.7 megapixels.
    const double megapixels = static_cast<double>(page.Width()) * page.Height() / 1e6;
    std::printf("A4 colour page at 300 dpi: %d x %d pixels (%.1f MP), best of %d\n", page.Width(),
                page.Height(), megapixels, kRuns);
    std::printf("  AcquirePage       %8.3f s\n  driver raw reads  %8.3f s\n  overhead ratio    %8.3f\n",
                acquireBest, rawBest, acquireBest / rawBest);

    // A bi-level page for group 4: the colour page thresholded.
    imaging::PageBitmap biLevel;
    if (biLevel.Allocate(page.Width(), page.Height(), 1, imaging::BiLevelPalette()) != imaging::kSuccess)
        return 1;
    biLevel.SetResolution(300, 300);
    // Judges each pixel by its middle byte, the channel Pillow's script takes as 'G', with the
    // same limit of 128. Dark pixels set a bit, leftmost pixel in the highest bit: x = 10 goes to
    // byte 1 with mask 0x20. Light pixels are not written, so they depend on the rows starting out
    // as zero.
    for (int y = 0; y < page.Height(); ++y)
        for (int x = 0; x < page.Width(); ++x)
            if (page.Row(y)[3 * x + 1] < 128)
                biLevel.Row(y)[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));

    const fs::path dir = rig.root.path() / "bench";
    fs::create_directories(dir);
    // The raw pixels for Pillow, which loads them once and times its saves alone.
    {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // Python opens it. The script's frombytes call expects rows of exactly three bytes a
        // pixel, with no padding between them.
        std::ofstream(dir / "page.rgb", std::ios::binary)
            .write(
                reinterpret_cast<const char*>(page.Pixels()),
                static_cast<std::streamsize>(page.BytesPerLine() * static_cast<std::size_t>(page.Height())));
    }
    const Writer writers[] = {
        {"BMP", imaging::kFormatBmp, ".bmp", "BMP", false},
        {"PCX", imaging::kFormatPcx, ".pcx", "PCX", false},
        {"TIFF", imaging::kFormatTiff, ".tif", "TIFF", false},
        {"JPEG q90", imaging::kFormatJpeg, ".jpg", "JPEG:quality=90", false},
        {"PDF (JPEG)", imaging::kFormatPdf, ".pdf", "PDF:quality=90", false},
        {"TIFF G4", imaging::kFormatTiffG4, ".tif", "TIFF:compression='group4'", true},
    };
    std::printf("Writers, megapixels per second (ours / Pillow = ratio, same image, best of %d):\n", kRuns);
    for (const Writer& w : writers) {
        const imaging::PageBitmap& source = w.biLevel ? biLevel : page;
        double best = 1e9, worst = 0;
        for (int run = 0; run < kRuns; ++run) {
            // The run number gives each run a file name of its own, and the file is removed only
            // after its time has been taken.
            const fs::path file = dir / (std::string("ours") + std::to_string(run) + w.extension);
            const auto t0 = Clock::now();
            const int rc = imaging::SaveBitmap(file, source, w.format, 0, imaging::kDefaultQualityFactor);
            const double s = Seconds(t0);
            if (rc != imaging::kSuccess) {
                std::fprintf(stderr, "%s failed: %d\n", w.name, rc);
                return 1;
            }
            best = std::min(best, s);
            worst = std::max(worst, s);
            fs::remove(file);
        }
        std::string format = w.pillowFormat;
        std::string options;
        // Splits at the first colon: "JPEG:quality=90" becomes format JPEG and the keyword
        // argument quality=90, while "BMP" has no options. The options must be cut out before
        // format is shortened.
        if (const auto colon = format.find(':'); colon != std::string::npos) {
            options = format.substr(colon + 1);
            format = format.substr(0, colon);
        }
        const fs::path script = dir / "pillow.py";
        // Writes a fresh script for each writer. Loading and thresholding stand ahead of its
        // timing loop, so only save is timed, and its last line prints the best and worst seconds
        // for the parent to read.
        std::ofstream(script)
            << "import sys, time\nfrom PIL import Image\n"
            << "im = Image.frombytes('RGB', (" << page.Width() << ", " << page.Height()
            << "), open(sys.argv[1], 'rb').read())\n"
            << (w.biLevel ? "im = im.getchannel('G').point(lambda v: 255 if v >= 128 else 0).convert('1')\n"
                          : "")
            << "best, worst = 1e9, 0\nfor i in range(" << kRuns << "):\n"
            << "    t = time.perf_counter()\n"
            << "    im.save(sys.argv[2], '" << format << "', dpi=(300, 300)"
            << (options.empty() ? "" : ", " + options) << ")\n"
            << "    best, worst = min(best, time.perf_counter() - t), max(worst, time.perf_counter() - t)\n"
            << "print(best, worst)\n";
        // The script gets the raw pixels as its first argument and the output file as its second.
        // The single quotes keep a path with spaces in one piece.
        const std::string command = std::string(PILLOW_PYTHON) + " '" + script.string() + "' '" +
                                    (dir / "page.rgb").string() + "' '" +
                                    (dir / ("pillow" + std::string(w.extension))).string() + "'";
        // These stay at -1 when Python cannot be started or prints no figures, and the table then
        // shows 0.0 for Pillow instead of stopping the benchmark.
        double pillow = -1, pillowWorst = -1;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char line[64] = {};
            if (std::fgets(line, sizeof line, p) != nullptr) std::sscanf(line, "%lf %lf", &pillow, &pillowWorst);
            ::pclose(p);
        }
        // The ratio of speeds reduces to Pillow's time over ours, as the megapixels cancel: 0.10 s
        // against 0.05 s prints 2.00, so above 1 means SaveBitmap was faster. The figures in
        // brackets use the slowest runs.
        std::printf("  %-11s %8.1f / %8.1f = %5.2f   (slowest runs %.1f / %.1f)\n", w.name, megapixels / best,
                    pillow > 0 ? megapixels / pillow : 0.0, pillow > 0 ? pillow / best : 0.0, megapixels / worst,
                    pillowWorst > 0 ? megapixels / pillowWorst : 0.0);
    }
    return 0;
}
