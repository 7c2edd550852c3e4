// Host cost of scanning a noisy colour page: the driver reading it from the virtual scanner in this
// process, and tvscan's page writers encoding it, each in processor time per page, against the page
// time of a 60-pages-a-minute scanner. Then whole pages through tvscan's pipeline (encoding on a worker
// thread while the next page is read). The virtual scanner's own time (rendering the document) is
// not ours and is printed apart. Each step shows its fastest and slowest run; the figures decide
// nothing, and the exit status is 1 only when a run fails or a lossless file does not read back as
// the page. First of all, while this process is still small, the peak memory of
// tvscan scanning a colour A4 page at 600 dpi from a virtual scanner that tvemu serves, so that neither
// the scanner's page nor this process's pages count.
#include "colour_correction.h"
#include "common/child_process.h"
#include "common/noisy_document.h"
#include "common/virtual_driver.h"
#include "emulator/device_factory.h"
#include "engine/engine_state.h"
#include "image_files.h"
#include "link/lock.h"
#include "link/state.h"
#include "link/transport.h"
#include "page_pipeline.h"
#include "scanlink32.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tovarin;
using bench::Clock;
using bench::TimedDevice;
using bench::writeNoisyDocument;

constexpr double kDevicePageSeconds = 1.0; // a scanner of 60 pages a minute

struct Session {
    std::unique_ptr<scsi::Endpoint> device;
    emulator::VirtualScanner* scanner = nullptr;
    double deviceSeconds = 0;
    std::uint64_t imageBytes = 0;
    AP ap{};
    std::uint32_t bytesPerLine = 0;
};

bool open(Session& s, const std::string& spec, std::uint16_t dpi)
{
    std::string error;
    s.device = emulator::createDevice(spec, error);
    s.scanner = dynamic_cast<emulator::VirtualScanner*>(s.device.get());
    if (s.scanner == nullptr) {
        std::fprintf(stderr, "%s: %s\n", spec.c_str(), error.c_str());
        return false;
    }
    link::resetStateForTests();
    engine::resetEngineStateForTests();
    if (!link::AttachProcess())
        return false;
    link::SetEndpointOpener([&s](const std::filesystem::path&, std::error_code&) {
        return std::make_unique<TimedDevice>(s.scanner, &s.deviceSeconds, &s.imageBytes);
    });
    AbilityRecord ability{};
    AbilityRecordEx ex{};
    if (InitializeDriver() != 1 || InitializeScanner() != 1 || GetScannerAbility(&ability) != 1 ||
        (ability.ExtendedAvailable && GetScannerAbilityEx(&ex) != 1)) {
        std::fprintf(stderr, "%s: the driver does not take the scanner\n", spec.c_str());
        return false;
    }
    s.ap = AP{};
    s.ap.Width = 2550;
    s.ap.Length = 3300;
    s.ap.PixelNum = static_cast<std::uint16_t>(2550u * dpi / 300);
    s.ap.LineNum = static_cast<std::uint16_t>(3300u * dpi / 300);
    s.ap.ScanMode = 4;
    s.ap.ScanMethod = 1;
    s.ap.BitsPerPixel = 24;
    s.ap.ScanSpeed = 1;
    s.ap.HTPatternNo = 1;
    s.ap.Highlight = 255;
    s.ap.ExtScanParam = 0x9000;
    s.ap.XResolution = dpi;
    s.ap.YResolution = dpi;
    s.bytesPerLine = std::uint32_t{s.ap.PixelNum} * 3;
    return true;
}

void close(Session&)
{
    TerminateDriver();
    link::DetachProcess();
    link::SetEndpointOpener({});
}

tvscan::Page headerOf(const Session& s)
{
    tvscan::Page page;
    page.pixels = s.ap.PixelNum;
    page.lines = s.ap.LineNum;
    page.bytesPerLine = s.bytesPerLine;
    page.channels = 3;
    page.bitsPerSample = 8;
    page.dpi = s.ap.XResolution;
    return page;
}

// Reads one page the way tvscan does, handing each chunk to `sink`. False when the scan fails.
template <class Sink> bool scanPage(Session& s, Sink&& sink)
{
    AP copy = s.ap;
    if (SetScanParameter(&copy) != 1 || StartScan() != 1)
        return false;
    const std::uint32_t linesPerRead = std::max<std::uint32_t>(1, 262144 / s.bytesPerLine);
    std::vector<std::uint8_t> chunk(std::size_t{linesPerRead} * s.bytesPerLine);
    for (std::uint32_t line = 0; line < s.ap.LineNum; line += linesPerRead) {
        const std::uint32_t n = std::min<std::uint32_t>(linesPerRead, s.ap.LineNum - line);
        std::uint8_t status = 0;
        if (ReadScan(&status, chunk.data(), n * s.bytesPerLine) != 1)
            return false;
        sink(chunk.data(), n);
    }
    return StopScan() == 1;
}

long peakKilobytes()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Peak resident memory of tvscan scanning one colour A4 page at 600 dpi from a feeder that tvemu
// serves, in kilobytes; 0 when the scan failed. A child's peak includes what it shared with this
// process before its exec, so this runs while this process is small.
long tvscanPeakKilobytes(const std::filesystem::path& root, const char* format, const char* name)
{
    const bench::ChildRun run = bench::runQuiet({TVSCAN_PROGRAM, "--library", SCANLINK32_LIBRARY, "--no-progress", "-s",
                                                 "feeder", "-p", "a4", "-r", "600", "-m", "colour", "-n", "1", "-f",
                                                 format, "-o", (root / name).string()});
    if (!run.ok) {
        std::fprintf(stderr, "tvscan -f %s failed (status %d)\n", format, run.status);
        return 0;
    }
    return run.peakKilobytes;
}

// The figures of the 600-dpi page as lines to print; empty when the run failed.
std::string measureA4At600(const std::filesystem::path& root)
{
    constexpr std::uint32_t width = 4960, height = 7016; // A4 at 600 dpi
    const auto document = root / "a4-600.ppm";
    writeNoisyDocument(document, width, height);
    const auto dev = root / "dev-a4";
    const auto ready = root / "tvemu-ready";
    std::filesystem::create_directories(dev);
    const std::string device = "2=TR5200D:sheets=4,image=" + document.string() + ",dpi=600";
    const pid_t server = bench::startQuiet({TVEMU_PROGRAM, "--device", device, "--node", "Scanner0=0:2", "--device-dir",
                                dev.string(), "--ready-file", ready.string()});
    for (int i = 0; i < 600 && server > 0 && !std::filesystem::exists(ready); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (server <= 0 || !std::filesystem::exists(ready)) {
        std::fprintf(stderr, "tvemu did not start\n");
        if (server > 0)
            ::kill(server, SIGTERM);
        return {};
    }
    const std::string before = std::getenv("TOVARIN_DEVICE_DIR");
    ::setenv("TOVARIN_DEVICE_DIR", dev.c_str(), 1);
    char line[256];
    const double rawMb = double{width} * height * 3 / 1e6;
    std::snprintf(line, sizeof line,
                  "tvscan, one noisy colour A4 page at 600 dpi (%.0f MB raw) from the feeder, peak resident "
                  "memory (aim below 64 MB; a child counts this process's %.0f MB until its exec):\n",
                  rawMb, static_cast<double>(peakKilobytes()) / 1024);
    std::string out = line;
    // Page files, then one-file documents (which hold the page whole while it is coded).
    const char* runs[][3] = {{"png", "a4-600-%d", "png"},
                             {"tiff", "a4-600-%d", "tiff"},
                             {"tiff", "a4-600", "tiff, one file"},
                             {"pdf", "a4-600", "pdf"}};
    for (const auto& run : runs) {
        const char* format = run[2];
        const long kb = tvscanPeakKilobytes(root, run[0], run[1]);
        if (kb == 0) {
            out.clear();
            break;
        }
        std::snprintf(line, sizeof line, "  %-14s %6.1f MB = %.2f of the page\n", format,
                      static_cast<double>(kb) / 1024, static_cast<double>(kb) * 1024 / 1e6 / rawMb);
        out += line;
    }
    ::setenv("TOVARIN_DEVICE_DIR", before.c_str(), 1);
    ::kill(server, SIGTERM);
    int status = 0;
    ::waitpid(server, &status, 0);
    std::filesystem::remove(document);
    return out;
}


} // namespace

int main(int argc, char** argv)
{
    const unsigned pages = argc > 1 ? static_cast<unsigned>(std::max(1, std::atoi(argv[1]))) : 3;
    const std::filesystem::path root = bench::freshLocations("pipeline-bench");
    const std::string memory = measureA4At600(root);
    if (memory.empty())
        return 1;
    const auto document = root / "document.ppm";
    writeNoisyDocument(document, 2550, 3300);
    const std::string spec = "TR5200D:inq.94=0x60,sheets=" + std::to_string(2 * pages + 4) + ",image=" +
                             document.string() + ",dpi=300";
    Session s;
    if (!open(s, spec, 300))
        return 1;
    const double pageMb = static_cast<double>(s.bytesPerLine) * s.ap.LineNum / 1e6;
    std::printf("Noisy colour letter page at 300 dpi (%.1f MB), simplex feeder, fastest of %u page(s);\n"
                "processor seconds per page; device page time %.1f s (60 pages a minute)\n\n",
                pageMb, pages, kDevicePageSeconds);

    // The read alone, and each encoder on the page it read.
    double read = 1e30, scannerCpu = 1e30, readMax = 0;
    tvscan::Page page = headerOf(s);
    for (unsigned n = 0; n < pages; ++n) {
        page.data.clear();
        const double cpu0 = TimedDevice::threadCpuSeconds(), dev0 = TimedDevice::cpuSeconds();
        const bool ok = scanPage(s, [&](const std::uint8_t* rows, std::uint32_t count) {
            page.data.insert(page.data.end(), rows, rows + std::size_t{count} * s.bytesPerLine);
        });
        const double inside = TimedDevice::cpuSeconds() - dev0;
        if (!ok) {
            std::fprintf(stderr, "the scan failed (status %u)\n", 0u);
            return 1;
        }
        read = std::min(read, TimedDevice::threadCpuSeconds() - cpu0 - inside);
        readMax = std::max(readMax, TimedDevice::threadCpuSeconds() - cpu0 - inside);
        scannerCpu = std::min(scannerCpu, inside);
    }
    struct Encoder {
        const char* name;
        tvscan::FileFormat format;
        tvscan::Compression compression;
        double seconds = 1e30;
        double slowest = 0;
        std::uintmax_t bytes = 0;
    };
    Encoder encoders[] = {{"PNG fast", tvscan::FileFormat::Png, tvscan::Compression::Fast},
                          {"PNG best", tvscan::FileFormat::Png, tvscan::Compression::Best},
                          {"TIFF fast", tvscan::FileFormat::Tiff, tvscan::Compression::Fast},
                          {"TIFF best", tvscan::FileFormat::Tiff, tvscan::Compression::Best}};
    for (Encoder& e : encoders) {
        const auto path = root / (std::string("encoded") + (e.format == tvscan::FileFormat::Png ? ".png" : ".tif"));
        for (unsigned n = 0; n < std::min(pages, 2u); ++n) {
            std::string error;
            const double t0 = TimedDevice::threadCpuSeconds();
            auto writer = tvscan::PageWriter::open(page, path, e.format, e.compression, error);
            if (!writer || !writer->write(page.data.data(), page.lines) || !writer->finish(error)) {
                std::fprintf(stderr, "%s: %s\n", e.name, error.c_str());
                return 1;
            }
            e.seconds = std::min(e.seconds, TimedDevice::threadCpuSeconds() - t0);
            e.slowest = std::max(e.slowest, TimedDevice::threadCpuSeconds() - t0);
            e.bytes = std::filesystem::file_size(path);
            // The files are lossless: they must read back as the page's bytes.
            tvscan::Page back;
            if (n == 0 && (!tvscan::readPage(path, e.format, back, error) || back.data != page.data)) {
                std::printf("WRONG BYTES: %s does not read back as the page it was given %s\n", e.name,
                            error.c_str());
                return 1;
            }
        }
    }
    // Colour correction by a scanner profile to sRGB, as tvscan --colour-profile runs it on the worker.
    double correction = 1e30, correctionMax = 0;
    {
        std::string error;
        auto filter = tvscan::loadColourCorrection(PIPELINE_BENCH_PROFILE, "", false, error);
        if (!filter) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        for (unsigned n = 0; n < std::min(pages, 2u); ++n) {
            std::vector<std::uint8_t> copy = page.data;
            // The process's time, not this thread's: colorfit splits a page this large over threads of
            // its own, and the virtual scanner is idle meanwhile.
            const std::clock_t t0 = std::clock();
            filter->filter(copy.data(), copy.size());
            correction = std::min(correction, static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC);
            correctionMax = std::max(correctionMax, static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC);
        }
    }
    std::printf("%-24s %10s %10s %10s %12s\n", "step", "s/page", "slowest", "MB/s", "file MB");
    std::printf("%-24s %10.3f %10.3f %10.0f %12s\n", "driver read (host)", read, readMax, pageMb / read, "-");
    for (const Encoder& e : encoders)
        std::printf("%-24s %10.3f %10.3f %10.0f %12.2f\n", e.name, e.seconds, e.slowest, pageMb / e.seconds,
                    static_cast<double>(e.bytes) / 1e6);
    std::printf("%-24s %10.3f %10.3f %10.0f %12s\n", "colour profile to sRGB", correction, correctionMax,
                pageMb / correction, "-");
    std::printf("%-24s %10.3f %10s %10s %12s\n", "virtual scanner (not ours)", scannerCpu, "-", "-", "-");
    const double host = read + encoders[0].seconds;
    const double hostBest = read + encoders[1].seconds;
    std::printf("\nhost cost per page, read + PNG fast: %.3f s = %.2f of the device page time (aim below 0.33)\n",
                host, host / kDevicePageSeconds);
    std::printf("host cost per page, read + PNG best: %.3f s = %.2f of the device page time\n", hostBest,
                hostBest / kDevicePageSeconds);
    const double corrected = host + correction;
    std::printf("host cost per page, read + colour profile + PNG fast: %.3f s = %.2f of the device page time\n",
                corrected, corrected / kDevicePageSeconds);

    // Whole pages through the pipeline, wall time: the virtual scanner renders in this thread too.
    {
        tvscan::PagePipeline pipeline;
        const double scanner0 = TimedDevice::cpuSeconds();
        const auto t0 = Clock::now();
        for (unsigned n = 0; n < pages; ++n) {
            pipeline.begin(headerOf(s), root / ("page" + std::to_string(n) + ".png"), tvscan::FileFormat::Png,
                           tvscan::Compression::Fast);
            if (!scanPage(s, [&](const std::uint8_t* rows, std::uint32_t count) { pipeline.rows(rows, count); }))
                return 1;
            pipeline.end();
        }
        std::string error;
        if (!pipeline.drain(error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const double inside = TimedDevice::cpuSeconds() - scanner0;
        std::printf("\npipeline, PNG fast: %u pages in %.2f s wall = %.2f pages/s; without the virtual scanner's "
                    "%.2f s: %.2f pages/s\n",
                    pages, wall, pages / wall, inside, pages / std::max(wall - inside, 1e-9));
    }
    std::printf("peak resident memory of the whole run (the virtual scanner's document included): %.0f MB\n",
                static_cast<double>(peakKilobytes()) / 1024);
    close(s);

    std::printf("\n%s", memory.c_str());
    std::filesystem::remove_all(root);
    return 0;
}
