// sane_bench: host cost of scanning through the scanner access backend against the driver's own
// cost on the same batch: an A4 colour duplex batch at 300 dpi from a virtual scanner served by a
// tvemu process (its rendering is outside every measured process). Each way runs in a process of
// its own and is measured by the CPU time (user + system) the kernel accounts to it:
//   driver   the driver's calls made directly, pages read into memory (the driver's own cost)
//   tvscan   the command-line front end writing PNM files (for reference)
//   backend  the backend's calls, pages read into memory through sane_read
// The ratio backend / driver is printed for every round with its spread (aim: at most 1.05); it
// decides nothing. A check round first compares the bytes both ways deliver: exit status 1 when
// they differ or a way fails, 2 on a bad command line.
#include "tools/driver_api.h"
#include "tovarin_sane/sane_api.h"

#include "platform/shared_library.h"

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

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace tovarin;

constexpr std::uint16_t kWidth = 2480, kLength = 3508; // A4 in 1/300 inch, and in pixels at 300 dpi

// Set once in main after mkdtemp and inherited by forked children up to their exec. A process
// re-executed with --child returns from main before setting it, so runDriver and runBackend must
// not use it.
std::filesystem::path gRoot;

// A digest of every page's bytes (64-bit words, FNV-1a style), taken only in the check round so
// that it costs nothing in the timed ones.
struct Digest {
    // Stays false in timed runs, where add returns at once and value keeps its starting basis.
    bool wanted = false;
    std::uint64_t value = 1469598103934665603ull;
    void add(const std::uint8_t* data, std::size_t size) {
        if (!wanted)
            return;
        // Takes whole words only; a size of 13 gives one word here and leaves bytes 8 to 12 to the
        // loop below. The value carries on from page to page, so the same pages in another order
        // give another digest.
        for (std::size_t i = 0; i + 8 <= size; i += 8) {
            std::uint64_t word = 0;
            // memcpy reads the word without needing data to be aligned for a 64-bit access.
            std::memcpy(&word, data + i, 8);
            value = (value ^ word) * 1099511628211ull;
        }
        for (std::size_t i = size & ~std::size_t{7}; i < size; ++i)
            value = (value ^ data[i]) * 1099511628211ull;
    }
};

// The driver's calls as tvscan makes them for a duplex batch, without writing files.
int runDriver(std::uint64_t& bytes, Digest& digest)
{
    tools::DriverApi api;
    std::string error;
    if (!api.load(SCANLINK32_LIBRARY, error)) {
        std::fprintf(stderr, "driver: %s\n", error.c_str());
        return 1;
    }
    AbilityRecord ability{};
    if (api.InitializeDriver() != 1 || api.InitializeScanner() != 1 || api.GetScannerAbility(&ability) != 1) {
        std::fprintf(stderr, "driver: no scanner (status %u)\n", api.status());
        return 1;
    }
    AP ap{};
    ap.Width = ap.PixelNum = kWidth;
    ap.Length = ap.LineNum = kLength;
    ap.ScanMode = 4;
    ap.ScanMethod = 4;
    ap.BitsPerPixel = 24;
    ap.ScanSpeed = 1;
    ap.HTPatternNo = 1;
    ap.Highlight = 255;
    ap.ExtScanParam = 0x9000;
    ap.XResolution = ap.YResolution = 300;
    const std::uint32_t bpl = kWidth * 3;
    // Whole lines per call: a line is 2480 * 3 = 7440 bytes, so 262144 / 7440 gives 35 lines or
    // 260400 bytes. runBackend rounds its requests the same way, and the two must change together
    // or the comparison also measures a difference in call size.
    const std::uint32_t perRead = 262144 / bpl;
    // One buffer of 7440 * 3508 = 26099520 bytes, overwritten by every side; a side has to be
    // counted and digested before the next one starts.
    std::vector<std::uint8_t> page(std::size_t{bpl} * kLength);
    for (;;) {
        std::uint8_t adf = 0;
        if (api.GetADFStatus(&adf) != 1)
            return 1;
        // Any value but 1 ends the batch as a success, and this is the loop's only successful
        // exit. It is tested once per sheet, before the front side.
        if (adf != 1)
            return 0;
        for (int side = 0; side < 2; ++side) {
            // SetScanParameter gets a pointer it may write through, so each side starts from a
            // fresh copy and nothing written there reaches the next side.
            AP copy = ap;
            // For the back side only the success of the call counts; the value it leaves in adf is
            // not examined.
            if (side == 1 && api.GetADFStatus(&adf) != 1)
                return 1;
            if (api.SetScanParameter(&copy) != 1 || api.StartScan() != 1) {
                std::fprintf(stderr, "driver: start failed (status %u)\n", api.status());
                return 1;
            }
            // 3508 lines in steps of 35 make 101 reads, the last one of 8 lines, which is why n is
            // limited to what remains of the page.
            for (std::uint32_t line = 0; line < kLength; line += perRead) {
                const std::uint32_t n = std::min(perRead, kLength - line);
                std::uint8_t status = 0;
                if (api.ReadScan(&status, page.data() + std::size_t{line} * bpl, n * bpl) != 1)
                    return 1;
            }
            bytes += page.size();
            digest.add(page.data(), page.size());
            if (api.StopScan() != 1)
                return 1;
        }
    }
}

// Loads the backend at run time and scans until sane_start reports an empty feeder. Every failure
// after the options are set leaves the loop through result, so that cancel, close and exit still
// run in that order.
int runBackend(std::uint64_t& bytes, Digest& digest)
{
    platform::SharedLibrary lib;
    if (!lib.load(SANE_BACKEND)) {
        std::fprintf(stderr, "backend: %s\n", lib.lastError().c_str());
        return 1;
    }
    // Builds the exported name from the short one: "init" becomes "sane_tovarin_init". The casts
    // below take each function's type from the header through decltype, which does not evaluate
    // its operand and so needs no link against the backend.
    auto fn = [&](const char* name) { return lib.resolve(std::string("sane_tovarin_") + name); };
    auto init = reinterpret_cast<decltype(&sane_init)>(fn("init"));
    auto exitFn = reinterpret_cast<decltype(&sane_exit)>(fn("exit"));
    auto open = reinterpret_cast<decltype(&sane_open)>(fn("open"));
    auto close = reinterpret_cast<decltype(&sane_close)>(fn("close"));
    auto descriptor = reinterpret_cast<decltype(&sane_get_option_descriptor)>(fn("get_option_descriptor"));
    auto control = reinterpret_cast<decltype(&sane_control_option)>(fn("control_option"));
    auto start = reinterpret_cast<decltype(&sane_start)>(fn("start"));
    auto read = reinterpret_cast<decltype(&sane_read)>(fn("read"));
    auto cancel = reinterpret_cast<decltype(&sane_cancel)>(fn("cancel"));
    SANE_Handle h = nullptr;
    if (init(nullptr, nullptr) != SANE_STATUS_GOOD || open("", &h) != SANE_STATUS_GOOD) {
        std::fprintf(stderr, "backend: no scanner\n");
        return 1;
    }
    auto set = [&](const char* name, void* value) {
        // Options are searched by name because their numbers belong to the backend. The search
        // starts at 1, as option 0 holds the option count in SANE, and ends at the null descriptor
        // after the last option, which makes set return false.
        for (SANE_Int i = 1; const SANE_Option_Descriptor* d = descriptor(h, i); ++i)
            if (std::strcmp(d->name, name) == 0)
                return control(h, i, SANE_ACTION_SET_VALUE, value, nullptr) == SANE_STATUS_GOOD;
        return false;
    };
    char mode[] = "Color", source[] = "ADF Duplex";
    // The sizes are millimetres in SANE's 16.16 fixed point, so 210 becomes 13762560, while the
    // resolution goes in as a plain integer. At 300 dpi, 210 x 297 mm is 2480.3 x 3507.9 pixels;
    // the page check below needs exactly kWidth x kLength, so the two must stay in step.
    SANE_Word dpi = 300, zero = 0, width = static_cast<SANE_Word>(210.0 * 65536), length = static_cast<SANE_Word>(297.0 * 65536);
    if (!set("mode", mode) || !set("source", source) || !set("resolution", &dpi) || !set("tl-x", &zero) ||
        !set("tl-y", &zero) || !set("br-x", &width) || !set("br-y", &length)) {
        std::fprintf(stderr, "backend: options refused\n");
        return 1;
    }
    std::vector<SANE_Byte> page(std::size_t{kWidth} * 3 * kLength);
    int result = 0;
    for (;;) {
        const SANE_Status s = start(h);
        // The normal end of the batch; each successful start before it delivers one side of a
        // sheet.
        if (s == SANE_STATUS_NO_DOCS)
            break;
        if (s != SANE_STATUS_GOOD) {
            result = 1;
            break;
        }
        std::size_t at = 0;
        SANE_Status r = SANE_STATUS_GOOD;
        while (r == SANE_STATUS_GOOD) {
            SANE_Int n = 0;
            // The same pieces as the driver's loop reads: whole lines, up to 256 KiB.
            const SANE_Int want = static_cast<SANE_Int>(std::min<std::size_t>(page.size() - at, 262144 / (kWidth * 3) * (kWidth * 3)));
            // A full page leaves want at 0, but the loop can end only on a status from read, so
            // one more call is made to collect the end-of-page status.
            r = read(h, page.data() + at, want > 0 ? want : 1, &n);
            at += static_cast<std::size_t>(n);
        }
        // A page counts only if it ended with EOF and filled the buffer exactly; a short page
        // fails the run even when its status is good.
        if (r != SANE_STATUS_EOF || at != page.size()) {
            std::fprintf(stderr, "backend: page ended with %d after %zu bytes\n", r, at);
            result = 1;
            break;
        }
        bytes += at;
        digest.add(page.data(), at);
    }
    cancel(h);
    close(h);
    exitFn();
    return result;
}

// Starts tvemu with a fresh feeder stack; returns its pid.
pid_t startScanner(unsigned sheets)
{
    const auto ready = gRoot / "ready";
    // A ready file left by the previous scanner would end the wait below at once, before the new
    // process is ready.
    std::filesystem::remove(ready);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // With 3 sheets this reads "2=TR5200D:sheets=3,paper=2480x3508", so the paper is exactly
        // the area both ways scan.
        const std::string device = "2=TR5200D:sheets=" + std::to_string(sheets) + ",paper=" + std::to_string(kWidth) + "x" +
                                   std::to_string(kLength);
        ::execl(TVEMU_PROGRAM, TVEMU_PROGRAM, "--device-dir", (gRoot / "dev").c_str(), "--ready-file", ready.c_str(),
                "--device", device.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _Exit skips the exit handlers and the stdio buffers
        // copied from the parent, which would otherwise be written twice.
        std::_Exit(127);
    }
    // Polls for at most 600 * 50 ms = 30 s, then returns the pid whether or not the file has
    // appeared.
    for (int i = 0; i < 600 && !std::filesystem::exists(ready); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return pid;
}

// What one run of one way used, as filled in by measure.
struct Cost {
    double cpu = -1; // seconds of user + system time
    double wall = 0;
    bool ok = false;
};

// Runs one way once against a scanner of its own, since a batch empties the feeder. The caller
// gets ok = false for a failed run, with its times still filled in.
Cost measure(const char* self, const char* way, unsigned sheets)
{
    const pid_t scanner = startScanner(sheets);
    // Taken after the scanner is ready, so its start-up is not in the wall time; the start-up of
    // the measured process is.
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("TOVARIN_DEVICE_DIR", (gRoot / "dev").c_str(), 1);
        if (std::strcmp(way, "tvscan") == 0) {
            const auto out = (gRoot / "out" / "p%d").string();
            ::execl(TVSCAN_PROGRAM, TVSCAN_PROGRAM, "--library", SCANLINK32_LIBRARY, "--no-progress", "--source",
                    "duplex", "--mode", "colour", "--resolution", "300", "--paper", "a4", "--format", "pnm", "--output",
                    out.c_str(), static_cast<char*>(nullptr));
        } else {
            ::execl(self, self, "--child", way, "time", static_cast<char*>(nullptr));
        }
        std::_Exit(127);
    }
    int status = 0;
    // wait4 reports the usage of this one child. The scanner is a sibling process, so its
    // rendering does not enter the figure.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Cost c;
    c.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    c.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // Death by a signal and the 127 of a failed exec both count as failure.
    c.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ::kill(scanner, SIGTERM);
    ::waitpid(scanner, nullptr, 0);
    // Clears the PNM files of a tvscan run, so that every run begins with an empty output
    // directory.
    std::filesystem::remove_all(gRoot / "out");
    std::filesystem::create_directories(gRoot / "out");
    return c;
}

} // namespace

int main(int argc, char** argv)
{
    // Must come before the option parsing: this is the re-executed process that measure and the
    // check round start, and it relies on the environment the parent has already set.
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
        std::uint64_t bytes = 0;
        Digest digest;
        digest.wanted = std::strcmp(argv[3], "check") == 0;
        // Every name other than "driver" runs the backend.
        const int r = std::strcmp(argv[2], "driver") == 0 ? runDriver(bytes, digest) : runBackend(bytes, digest);
        if (digest.wanted && r == 0)
            std::printf("%llu %016llx\n", static_cast<unsigned long long>(bytes),
                        static_cast<unsigned long long>(digest.value));
        return r;
    }
    unsigned sheets = 3, rounds = 3;
    // Arguments are taken in pairs; an unknown name is skipped along with its value, and a last
    // name without a value is ignored. Text that is not a number becomes 0 in atoi and leads to
    // the usage message.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--sheets") == 0)
            sheets = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = static_cast<unsigned>(std::atoi(argv[i + 1]));
    }
    if (sheets == 0 || rounds == 0) {
        std::fprintf(stderr, "usage: sane_bench [--sheets N] [--rounds N]\n");
        return 2;
    }
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/sane-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 2;
    gRoot = pattern;
    for (const char* sub : {"dev", "home", "run", "out"})
        std::filesystem::create_directories(gRoot / sub);
    ::setenv("TOVARIN_HOME", (gRoot / "home").c_str(), 1);
    ::setenv("TOVARIN_SYSTEM_DIR", (gRoot / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (gRoot / "run").c_str(), 1);
    ::setenv("TOVARIN_OS_VERSION", "xp", 1);
    ::setenv("TOVARIN_OBJECT_SCOPE", ("sane-bench-" + std::to_string(::getpid())).c_str(), 1);
    ::setenv("SANE_CONFIG_DIR", (gRoot / "home").c_str(), 1);

    std::printf("A4 colour duplex at 300 dpi, %u sheets (%u pages of %.1f MB), best of %u rounds\n", sheets, 2 * sheets,
                kWidth * 3.0 * kLength / 1e6, rounds);
    const char* ways[] = {"driver", "tvscan", "backend"};
    // The check round: the backend must deliver the driver's bytes, page for page.
    std::string delivered[2];
    for (int w = 0; w < 2; ++w) {
        const char* way = w == 0 ? "driver" : "backend";
        const auto file = gRoot / (std::string("check-") + way);
        const pid_t scanner = startScanner(sheets);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The redirected descriptor survives the exec, so the line printed by the child lands
            // in the file and can be read back below.
            std::freopen(file.c_str(), "w", stdout);
            ::setenv("TOVARIN_DEVICE_DIR", (gRoot / "dev").c_str(), 1);
            ::execl(argv[0], argv[0], "--child", way, "check", static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::kill(scanner, SIGTERM);
        ::waitpid(scanner, nullptr, 0);
        std::FILE* f = std::fopen(file.c_str(), "r");
        // The line is at most 20 digits, a space, 16 hex digits and a newline, 38 characters, so
        // it fits.
        char text[64] = {};
        if (f != nullptr) {
            if (std::fgets(text, sizeof text, f) == nullptr)
                text[0] = 0;
            std::fclose(f);
        }
        // A failed child counts as empty even if it has written something.
        delivered[w] = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "";
        while (!delivered[w].empty() && delivered[w].back() == '\n')
            delivered[w].pop_back();
    }
    // The test for empty is needed because two failed ways would otherwise compare as equal.
    if (delivered[0].empty() || delivered[0] != delivered[1]) {
        std::printf("WRONG BYTES: driver delivered \"%s\", backend \"%s\" (bytes and digest)\n",
                    delivered[0].c_str(), delivered[1].c_str());
        std::filesystem::remove_all(gRoot);
        return 1;
    }
    std::printf("check: the backend delivers the driver's bytes (%s)\n", delivered[0].c_str());

    double best[3] = {1e30, 1e30, 1e30};
    std::vector<double> ratios;
    bool ok = true;
    // Rounds interleave the ways, so that a busy machine weighs on all of them alike.
    for (unsigned r = 0; r < rounds; ++r) {
        double cpu[3] = {};
        for (int w = 0; w < 3; ++w) {
            const Cost c = measure(argv[0], ways[w], sheets);
            if (!c.ok) {
                std::fprintf(stderr, "%s failed\n", ways[w]);
                // A failure does not stop the rounds; it suppresses the summary and sets the exit
                // status once the temporary directory has been removed.
                ok = false;
            }
            cpu[w] = c.cpu;
            best[w] = std::min(best[w], c.cpu);
            std::printf("  round %u %-8s cpu %.3f s  wall %.3f s\n", r + 1, ways[w], c.cpu, c.wall);
        }
        // Index 0 is the driver and 2 the backend, following the order of ways. Both figures come
        // from the same round.
        ratios.push_back(cpu[2] / cpu[0]);
        std::printf("  round %u backend / driver = %.3f\n", r + 1, ratios.back());
    }
    std::filesystem::remove_all(gRoot);
    if (!ok)
        return 1;
    // Sorting makes the first, middle and last entries the minimum, median and maximum. With an
    // even count the median is the upper of the middle two: 4 rounds use the third value.
    std::sort(ratios.begin(), ratios.end());
    std::printf("host CPU (best of the rounds): driver %.3f s, tvscan %.3f s, backend %.3f s\n", best[0], best[1],
                best[2]);
    // The best-rounds ratio may combine different rounds. Driver 1.00 and 1.10 s with backend 1.05
    // and 1.04 s give 1.04 / 1.00 = 1.040, while the rounds themselves give 1.050 and 0.945.
    std::printf("backend / driver: best rounds %.3f; per round min %.3f, median %.3f, max %.3f (aim at most 1.05); "
                "backend / tvscan = %.3f\n",
                best[2] / best[0], ratios.front(), ratios[ratios.size() / 2], ratios.back(), best[2] / best[1]);
    return 0;
}
