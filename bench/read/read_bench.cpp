// Host-side cost of the read path per megabyte of scanner data, for the plain path, re-pack,
// mirroring, colour realignment and down-scaling, each beside memcpy of the same bytes (the same
// scanner blocks copied to a page without the driver, so that both see the same caches). The
// virtual scanner's own time (rendering the document) is measured around every command and left
// out.
#include "common/virtual_driver.h"
#include "emulator/device_factory.h"
#include "emulator/virtual_scanner.h"
#include "engine/engine_state.h"
#include "engine/scaling.h"
#include "link/lock.h"
#include "link/state.h"
#include "link/transport.h"
#include "scanlink32.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace tovarin;
using bench::Clock;
using bench::TimedDevice;

struct Path {
    const char* name;
    const char* spec;
    std::uint8_t mode, bits, method;
    std::uint16_t dpi;
};

// The fastest page of the run: other programs on the machine only ever add time.
struct Result {
    double hostSeconds = 0;
    double hostSlowest = 0;
    double memcpySeconds = 0; // the same scanner blocks copied to the page with memcpy alone
    std::uint64_t scannerBytes = 0;
    bool ok = false;
};

// The same scan read straight from the scanner in the driver's block size, each block copied to
// the page with memcpy: the same bytes under the same cache conditions, without the driver.
double copyAlone(emulator::VirtualScanner& scanner, double& deviceSeconds, std::uint64_t bytes,
                 std::uint32_t bytesPerLine, std::vector<std::uint8_t>& page)
{
    std::vector<std::uint8_t> block(65535);
    const std::uint32_t blockBytes = 65535 / bytesPerLine * bytesPerLine;
    deviceSeconds = 0;
    const auto t0 = Clock::now();
    std::size_t at = 0;
    for (std::uint64_t done = 0; done < bytes;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(blockBytes, bytes - done));
        const std::uint8_t cdb[10] = {0x28, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(n >> 16),
                                      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0};
        const auto d0 = Clock::now();
        const scsi::Outcome o = scanner.execute(cdb, scsi::Direction::In, std::span<std::uint8_t>(block.data(), n));
        deviceSeconds += std::chrono::duration<double>(Clock::now() - d0).count();
        if (o.transferred == 0)
            break;
        if (at + o.transferred > page.size())
            at = 0;
        std::memcpy(page.data() + at, block.data(), o.transferred);
        asm volatile("" : : "r"(page.data()) : "memory");
        at += o.transferred;
        done += o.transferred;
    }
    return std::chrono::duration<double>(Clock::now() - t0).count() - deviceSeconds;
}

Result measure(const Path& p, unsigned pages)
{
    Result r;
    std::string error;
    std::unique_ptr<scsi::Endpoint> device = emulator::createDevice(p.spec, error);
    auto* scanner = dynamic_cast<emulator::VirtualScanner*>(device.get());
    if (scanner == nullptr) {
        std::fprintf(stderr, "%s: %s\n", p.spec, error.c_str());
        return r;
    }
    double deviceSeconds = 0;
    std::uint64_t imageBytes = 0;
    link::resetStateForTests();
    engine::resetEngineStateForTests();
    if (!link::AttachProcess())
        return r;
    link::SetEndpointOpener([&](const std::filesystem::path&, std::error_code&) {
        return std::make_unique<TimedDevice>(scanner, &deviceSeconds, &imageBytes);
    });
    AbilityRecord ability{};
    AbilityRecordEx ex{};
    if (InitializeDriver() != 1 || InitializeScanner() != 1 || GetScannerAbility(&ability) != 1 ||
        (ability.ExtendedAvailable && GetScannerAbilityEx(&ex) != 1)) {
        std::fprintf(stderr, "%s: the driver does not take the scanner\n", p.spec);
        return r;
    }
    AP ap{};
    ap.Width = 2550;
    ap.Length = 3300;
    ap.PixelNum = static_cast<std::uint16_t>(2550u * p.dpi / 300);
    ap.LineNum = static_cast<std::uint16_t>(3300u * p.dpi / 300);
    ap.ScanMode = p.mode;
    ap.ScanMethod = p.method;
    ap.BitsPerPixel = p.bits;
    ap.ScanSpeed = 1;
    ap.HTPatternNo = 1;
    ap.Highlight = 255;
    ap.ExtScanParam = 0x9000;
    ap.XResolution = p.dpi;
    ap.YResolution = p.dpi;
    const std::uint32_t bpl = std::uint32_t{ap.PixelNum} * ap.BitsPerPixel / 8;
    std::vector<std::uint8_t> page(std::size_t{bpl} * ap.LineNum, 1), scannerPage;
    const std::uint32_t request = bpl * 64;
    for (unsigned n = 0; n < pages; ++n) {
        AP copy = ap;
        if (SetScanParameter(&copy) != 1 || StartScan() != 1) {
            std::fprintf(stderr, "%s: the scan does not start\n", p.spec);
            return r;
        }
        // Only the reads count: the start (and the wide model's page spool) is set-up.
        deviceSeconds = 0;
        imageBytes = 0;
        const auto t0 = Clock::now();
        for (std::size_t at = 0; at < page.size(); at += request) {
            std::uint8_t st = 0;
            const auto want = static_cast<std::uint32_t>(std::min<std::size_t>(request, page.size() - at));
            if (ReadScan(&st, page.data() + at, want) != 1) {
                std::fprintf(stderr, "%s: read failed\n", p.spec);
                return r;
            }
        }
        const double host = std::chrono::duration<double>(Clock::now() - t0).count() - deviceSeconds;
        if (n == 0 || host < r.hostSeconds)
            r.hostSeconds = host;
        r.hostSlowest = std::max(r.hostSlowest, host);
        r.scannerBytes = imageBytes;
        StopScan();

        copy = ap;
        if (SetScanParameter(&copy) != 1 || StartScan() != 1)
            return r;
        // The reference page holds all the scanner's bytes: a scaled page is smaller, and copying into it
        // again and again would stay in the cache.
        if (scannerPage.size() != imageBytes)
            scannerPage.assign(imageBytes, 1);
        const double alone =
            copyAlone(*scanner, deviceSeconds, imageBytes, std::max<std::uint32_t>(engine::ge.gScannerBytesPerLine, 1),
                      scannerPage);
        if (n == 0 || alone < r.memcpySeconds)
            r.memcpySeconds = alone;
        StopScan();
    }
    link::DetachProcess();
    link::SetEndpointOpener({});
    r.ok = true;
    return r;
}

// The scaler on its own, for ratios the driver does not reach with a 300-dpi source: a noisy colour
// A4 page at the source resolution in 64 KB blocks, against memcpy of the same blocks.
void scalerAlone()
{
    struct Ratio {
        std::uint32_t source, target;
    };
    std::printf("\nScaler alone, colour A4 in 64 KB blocks, fastest of 5; MB/s of source bytes\n");
    std::printf("%-11s %10s %12s %12s %8s\n", "ratio", "MB", "scale MB/s", "memcpy MB/s", "ratio");
    for (const Ratio r : {Ratio{300, 150}, Ratio{300, 200}, Ratio{600, 150}, Ratio{300, 100}}) {
        const std::uint32_t pixels = 2480 * r.source / 300, lines = 3508 * r.source / 300;
        const std::uint32_t targetPixels = pixels * r.target / r.source, targetLines = lines * r.target / r.source;
        const std::uint32_t bpl = pixels * 3, outBpl = targetPixels * 3;
        const std::uint32_t blockLines = 65535 / bpl;
        std::vector<std::uint8_t> page(std::size_t{bpl} * lines);
        std::uint32_t seed = 1;
        for (auto& b : page) {
            seed = seed * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(seed >> 24);
        }
        std::vector<std::uint8_t> out(65535), copy(65535);
        double best = 1e30, bestCopy = 1e30;
        for (int run = 0; run < 5; ++run) {
            engine::ScaleSettingsRecord s;
            s.channels = 3;
            s.bitsPerChannel = 8;
            s.sourceBitsPerPixel = s.targetBitsPerPixel = 24;
            s.sourceXResolution = s.sourceYResolution = r.source;
            s.targetXResolution = s.targetYResolution = r.target;
            s.sourcePixels = pixels;
            s.targetPixels = targetPixels;
            s.sourceLines = lines;
            s.targetLines = targetLines;
            s.active = 1;
            engine::Scaler scaler;
            auto t0 = Clock::now();
            for (std::uint32_t at = 0; at < lines; at += blockLines) {
                std::uint32_t outLines = 0;
                scaler.scaleBlock(s, out.data(), 65535, outLines, outBpl, page.data() + std::size_t{at} * bpl,
                                  std::min(blockLines, lines - at), bpl);
                asm volatile("" : : "r"(out.data()) : "memory");
            }
            best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
            t0 = Clock::now();
            for (std::uint32_t at = 0; at < lines; at += blockLines) {
                std::memcpy(copy.data(), page.data() + std::size_t{at} * bpl,
                            std::size_t{std::min(blockLines, lines - at)} * bpl);
                asm volatile("" : : "r"(copy.data()) : "memory");
            }
            bestCopy = std::min(bestCopy, std::chrono::duration<double>(Clock::now() - t0).count());
        }
        const double mb = static_cast<double>(page.size()) / 1e6;
        std::printf("%-11s %10.1f %12.0f %12.0f %8.2f\n",
                    (std::to_string(r.source) + "->" + std::to_string(r.target)).c_str(), mb, mb / best,
                    mb / bestCopy, best / bestCopy);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const unsigned pages = argc > 1 ? static_cast<unsigned>(std::max(1, std::atoi(argv[1]))) : 3;
    // A second argument keeps only the path of that name (for a profiler); the scaler alone is then left out.
    const std::string only = argc > 2 ? argv[2] : "";
    const std::filesystem::path root = bench::freshLocations("read-bench");
    const Path paths[] = {
        // No flatbed mirroring: lines go straight from the transfer buffer to the caller.
        {"plain", "PELVAq18:inq.93=0", 2, 8, 0, 300},
        // Planar colour through the plain reader (end-of-paper reporting off).
        {"re-pack", "TR5200D:inq.94=0x60,sheets=40", 4, 24, 1, 300},
        {"mirror", "PELVAq18", 2, 8, 0, 300},
        {"realign", "PELVAq18:inq.93=0", 4, 24, 0, 300},
        // Firmware before 5.11 reduces colour below 300 dpi on the host (the scanner reads at 300).
        {"300->150", "TVB4Wide:rev=5.00", 4, 24, 0, 150},
        {"300->200", "TVB4Wide:rev=5.00", 4, 24, 0, 200},
        {"300->100", "TVB4Wide:rev=5.00", 4, 24, 0, 100},
        {"300->75", "TVB4Wide:rev=5.00", 4, 24, 0, 75},
        // A one-bit page of three-pass colour: scanned as 8-bit grey, scaled, then reduced to bits.
        {"1-bit 150", "TVB4Wide:rev=5.00", 3, 1, 0, 150},
    };
    std::printf("Read path, host side only, fastest of %u page(s) each (slowest: the slowest page's ratio); MB = "
                "10^6 bytes of scanner data per page\n",
                pages);
    std::printf("%-11s %10s %12s %12s %8s %10s\n", "path", "MB", "host MB/s", "memcpy MB/s", "ratio", "slowest");
    int status = 0;
    for (const Path& p : paths) {
        if (!only.empty() && only != p.name)
            continue;
        const Result r = measure(p, pages);
        if (!r.ok || r.scannerBytes == 0) {
            status = 1;
            continue;
        }
        const double mb = static_cast<double>(r.scannerBytes) / 1e6;
        const double copy = r.memcpySeconds;
        std::printf("%-11s %10.1f %12.0f %12.0f %8.2f %10.2f\n", p.name, mb, mb / r.hostSeconds, mb / copy,
                    r.hostSeconds / copy, r.hostSlowest / copy);
    }
    std::filesystem::remove_all(root);
    if (only.empty())
        scalerAlone();
    return status;
}
