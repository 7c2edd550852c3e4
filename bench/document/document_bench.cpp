// Documents of many pages: tvscan scanning noisy colour letter pages at 300 dpi from a feeder that a
// tvemu process serves (its rendering counts for neither side) into one PDF and into one multi-page
// TIFF, for 1, 10, 100 and 300 pages: processor time per page (user + system of the tvscan process)
// and its peak resident memory. Beside it, for 10 pages, the route of scanning to PNG files and
// making the PDF with Pillow. Runs of up to 10 pages are repeated (3 rounds by default) and show
// their spread. The figures decide nothing: the exit status is 1 only when a document is wrong (a
// page missing, or the TIFF's first page not the pixels the PNG route scanned), 2 on a bad
// command line.
//
//   document_bench [--pages 1,10,100,300] [--rounds 3]
#include "common/child_process.h"
#include "common/noisy_document.h"
#include "common/virtual_driver.h"
#include "image_files.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace tovarin;

fs::path gRoot;

using bench::ChildRun;

// A tvemu process serving a feeder of `sheets` copies of the noisy page; stopped on destruction.
class Scanner {
public:
    explicit Scanner(unsigned sheets)
    {
        const fs::path dev = gRoot / "dev";
        const fs::path ready = gRoot / "ready";
        fs::remove(ready);
        const std::string device = "2=TR5200D:sheets=" + std::to_string(sheets) + ",image=" +
                                   (gRoot / "page.ppm").string() + ",dpi=300";
        pid_ = bench::startQuiet({TVEMU_PROGRAM, "--device", device, "--node", "Scanner0=0:2", "--device-dir",
                                  dev.string(), "--ready-file", ready.string()});
        for (int i = 0; i < 600 && pid_ > 0 && !fs::exists(ready); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ready_ = pid_ > 0 && fs::exists(ready);
    }
    ~Scanner()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;
    [[nodiscard]] bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

ChildRun scan(unsigned pages, const char* format, const fs::path& output)
{
    Scanner scanner(pages);
    if (!scanner.ready()) {
        std::fprintf(stderr, "tvemu did not start\n");
        return {};
    }
    return bench::runQuiet({TVSCAN_PROGRAM, "--library", SCANLINK32_LIBRARY, "--no-progress", "-s", "feeder", "-m",
                       "colour", "-r", "300", "-f", format, "-o", output.string()});
}

std::string capture(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr)
            out += buf;
        ::pclose(p);
    }
    return out;
}

// Pages in a PDF as poppler counts them; -1 when it cannot be read.
int pdfPages(const fs::path& pdf)
{
    const std::string info = capture("pdfinfo '" + pdf.string() + "' 2>/dev/null");
    const auto at = info.find("Pages:");
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 6);
}

int tiffPages(const fs::path& tif)
{
    TIFF* t = TIFFOpen(tif.c_str(), "r");
    if (t == nullptr)
        return -1;
    const int n = static_cast<int>(TIFFNumberOfDirectories(t));
    TIFFClose(t);
    return n;
}

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread spreadOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

std::vector<unsigned> parseList(const char* text)
{
    std::vector<unsigned> out;
    for (const char* p = text; *p != 0;) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(p, &end, 10);
        if (end == p || n == 0)
            return {};
        out.push_back(static_cast<unsigned>(n));
        p = *end == ',' ? end + 1 : end;
        if (*end != ',' && *end != 0)
            return {};
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<unsigned> counts = {1, 10, 100, 300};
    unsigned rounds = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pages") == 0 && i + 1 < argc)
            counts = parseList(argv[++i]);
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = static_cast<unsigned>(std::atoi(argv[++i]));
        else
            counts.clear();
    }
    if (counts.empty() || rounds == 0) {
        std::fprintf(stderr, "usage: document_bench [--pages 1,10,100,300] [--rounds 3]\n");
        return 2;
    }
    gRoot = bench::freshLocations("document-bench");
    bench::writeNoisyDocument(gRoot / "page.ppm", 2550, 3300);
    const fs::path out = gRoot / "out";
    bool right = true;

    std::printf("Noisy colour letter pages at 300 dpi (%.1f MB each) from a feeder served by tvemu; tvscan's\n"
                "processor seconds per page (user + system) and its peak resident memory; runs of up to 10\n"
                "pages: %u rounds, min / median / max\n\n",
                2550.0 * 3300 * 3 / 1e6, rounds);
    std::printf("%-5s %6s %26s %10s %10s %14s\n", "file", "pages", "s/page min / median / max", "peak MB",
                "file MB", "s/page / 10's");
    double perPageAt10[2] = {0, 0};
    for (int f = 0; f < 2; ++f) {
        const char* format = f == 0 ? "pdf" : "tiff";
        for (const unsigned pages : counts) {
            std::vector<double> perPage, peak;
            std::uintmax_t bytes = 0;
            for (unsigned r = 0; r < (pages <= 10 ? rounds : 1); ++r) {
                fs::remove_all(out);
                fs::create_directories(out);
                const fs::path file = out / (std::string("document.") + (f == 0 ? "pdf" : "tif"));
                const ChildRun run = scan(pages, format, file);
                // A classic TIFF ends at 4 GB: tvscan stops there with a write failure (exit 7) and
                // keeps the pages so far. That is the format's limit, not a wrong result.
                if (f == 1 && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 7 && fs::exists(file) &&
                    fs::file_size(file) > (std::uintmax_t{4} << 30) - (std::uintmax_t{64} << 20)) {
                    const int kept = tiffPages(file);
                    std::printf("%-5s %6u stopped at the 4 GB limit of a classic TIFF: %d whole pages kept%s\n",
                                format, pages, kept, kept > 0 ? "" : " (WRONG: none readable)");
                    right = right && kept > 0;
                    break;
                }
                const int found = run.ok ? (f == 0 ? pdfPages(file) : tiffPages(file)) : -1;
                if (!run.ok || found != static_cast<int>(pages)) {
                    std::printf("WRONG: %s of %u pages: tvscan %s, %d pages in the file\n", format, pages,
                                run.ok ? "ran" : "failed", found);
                    right = false;
                    break;
                }
                perPage.push_back(run.cpuSeconds / pages);
                peak.push_back(static_cast<double>(run.peakKilobytes) / 1024);
                bytes = fs::file_size(file);
            }
            if (perPage.empty())
                continue;
            const Spread s = spreadOf(perPage);
            if (pages == 10)
                perPageAt10[f] = s.min;
            char versus[32] = "-";
            if (perPageAt10[f] > 0)
                std::snprintf(versus, sizeof versus, "%.2f", s.min / perPageAt10[f]);
            std::printf("%-5s %6u %8.3f / %6.3f / %6.3f %10.1f %10.1f %14s\n", format, pages, s.min, s.median, s.max,
                        spreadOf(peak).max, static_cast<double>(bytes) / 1e6, versus);
            std::fflush(stdout);
        }
    }
    std::printf("(aims: s/page within 10 %% of the 10-page figure up to 300 pages; peak below 64 MB)\n");

    // The reference: 10 pages scanned to PNG, then one PDF of them made by Pillow.
    std::vector<double> reference, pngPart;
    std::uintmax_t referenceBytes = 0;
    const unsigned tens = 10;
    for (unsigned r = 0; r < rounds; ++r) {
        fs::remove_all(out);
        fs::create_directories(out);
        const ChildRun png = scan(tens, "png", out / "p%03d.png");
        const fs::path pdf = out / "pillow.pdf";
        const std::string script =
            "import glob, sys\nfrom PIL import Image\nfiles = sorted(glob.glob(sys.argv[1] + '/p*.png'))\n"
            "pages = [Image.open(f) for f in files]\n"
            "pages[0].save(sys.argv[2], save_all=True, append_images=pages[1:], resolution=300, quality=90)\n";
        const ChildRun pillow = bench::runQuiet({PILLOW_PYTHON, "-c", script, out.string(), pdf.string()});
        if (!png.ok || !pillow.ok || pdfPages(pdf) != static_cast<int>(tens)) {
            std::printf("WRONG: the PNG and Pillow route did not make a PDF of %u pages\n", tens);
            right = false;
            break;
        }
        // The one-file TIFF's first page must be the pixels the PNG route scanned.
        if (r == 0) {
            Scanner scanner(1);
            const fs::path tif = out / "check.tif";
            const ChildRun one = bench::runQuiet({TVSCAN_PROGRAM, "--library", SCANLINK32_LIBRARY, "--no-progress", "-s",
                                        "feeder", "-m", "colour", "-r", "300", "-f", "tiff", "-o", tif.string()});
            tvscan::Page fromPng, fromTiff;
            std::string error;
            if (!one.ok || !tvscan::readPage(out / "p001.png", tvscan::FileFormat::Png, fromPng, error) ||
                !tvscan::readPage(tif, tvscan::FileFormat::Tiff, fromTiff, error) || fromPng.data != fromTiff.data) {
                std::printf("WRONG BYTES: the one-file TIFF's page differs from the PNG page %s\n", error.c_str());
                right = false;
            }
        }
        reference.push_back((png.cpuSeconds + pillow.cpuSeconds) / tens);
        pngPart.push_back(png.cpuSeconds / tens);
        referenceBytes = fs::file_size(pdf);
    }
    if (!reference.empty()) {
        const Spread s = spreadOf(reference);
        const Spread p = spreadOf(pngPart);
        std::printf("\n10 pages scanned to PNG, PDF by Pillow: %.3f / %.3f / %.3f s/page (tvscan's PNG part %.3f "
                    "min), PDF %.1f MB\n",
                    s.min, s.median, s.max, p.min, static_cast<double>(referenceBytes) / 1e6);
        if (perPageAt10[0] > 0)
            std::printf("PNG + Pillow / tvscan PDF at 10 pages: %.2f (min / min)\n", s.min / perPageAt10[0]);
    }
    fs::remove_all(gRoot);
    return right ? 0 : 1;
}
