// tvscan as users run it: virtual scanners, every source, verified pages, and a clear failure
// with its own exit status for each way a scan can go wrong.
#include "colorfit.h"
#include "colour/transfer_curve.h"
#include "image_files.h"
#include "platform/named_objects.h"
#include "program_fixture.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovarin::tvscan {
namespace {

TEST_F(Program, MainJobScansADuplexStackIntoVerifiedFiles)
{
    const Outcome r = run({"--virtual", "TR5200D:sheets=3", "--source", "duplex", "--mode", "colour", "--resolution",
                       "150", "--output", "page-%02d-%s.png", "--verify"});
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_EQ(outputs(), (std::vector<std::string>{"page-01-front.png", "page-02-rear.png", "page-03-front.png",
                                                   "page-04-rear.png", "page-05-front.png", "page-06-rear.png"}));
    EXPECT_NE(r.out.find("verify: all 6 pages equal the documents"), std::string::npos) << r.out;
    Page page;
    std::string error;
    ASSERT_TRUE(readPage(dir_ / "out" / "page-04-rear.png", FileFormat::Png, page, error)) << error;
    EXPECT_EQ(page.pixels, 1275u);
    EXPECT_EQ(page.lines, 1650u);
    EXPECT_EQ(page.channels, 3u);
}

TEST_F(Program, VerifiedPagesForEachSourceAndType)
{
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> files;
    } cases[] = {
        {{"--virtual", "TVB4Wide:rev=5.11", "-m", "colour", "-r", "150", "-g", "100x80+10+20", "-o", "wide"},
         {"wide.png"}},
        {{"--virtual", "TVB4Wide", "-m", "lineart", "-r", "300", "-p", "a5", "-f", "tiff", "-o", "art"}, {"art.tif"}},
        {{"--virtual", "PELVAq18", "-s", "flatbed", "-m", "colour", "-r", "100", "-o", "ccd.pnm"}, {"ccd.pnm"}},
        {{"--virtual", "PELVAq18:sheets=2", "-s", "feeder", "-m", "halftone", "-r", "200", "-o", "ht%d.tiff"},
         {"ht1.tiff", "ht2.tiff"}},
        {{"--virtual", "TR5200D:sheets=1", "-s", "feeder", "-m", "grey16", "-r", "100", "-o", "g%d"}, {"g1.png"}},
        {{"--virtual", "TR5200D:sheets=1", "-s", "duplex", "-m", "grey4", "-r", "100", "-o", "n%d-%s.pnm"},
         {"n1-front.pnm", "n2-rear.pnm"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--verify");
        const Outcome r = run(args);
        EXPECT_EQ(r.exit, 0) << c.args[1] << "\n" << r.out << r.err;
        EXPECT_EQ(outputs(), c.files) << c.args[1];
        EXPECT_NE(r.out.find("pages equal the documents"), std::string::npos) << r.out;
        for (const auto& f : c.files)
            std::filesystem::remove(dir_ / "out" / f);
    }
}

TEST_F(Program, FailuresSayWhatWentWrong)
{
    const struct {
        std::vector<std::string> args;
        int exit;
        const char* message;
    } cases[] = {
        {{"--bogus"}, 2, "unknown option"},
        {{}, 3, "no scanner found"},
        {{"--virtual", "NOSUCH"}, 2, "unknown device profile"},
        {{"--virtual", "TVB4Wide", "-s", "feeder", "-o", "x%d"}, 2, "no document feeder"},
        {{"--virtual", "TVB4Wide", "-m", "colour48"}, 2, "16 bits"},
        {{"--virtual", "TR5200D:sheets=0", "-s", "feeder", "-o", "x%d"}, 6, "no paper in the feeder"},
        {{"--virtual", "TR5200D:lamp=failed", "-s", "feeder", "-o", "x%d"}, 4, "lamp has failed"},
        {{"--virtual", "TR5200D:lamp=warm:1000", "-s", "feeder", "-o", "x%d", "--lamp-wait", "1"}, 4, "warming"},
        {{"--virtual", "TR5200D:fault=read.0x00:2:3/0x80/1", "-s", "feeder", "-o", "x%d"}, 6, "paper jam"},
        {{"--virtual", "TVB4Wide", "-g", "500x10"}, 2, "does not fit"},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.args);
        EXPECT_EQ(r.exit, c.exit) << (c.args.empty() ? "" : c.args[0]) << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(outputs().empty()) << r.err;
    }
}

TEST_F(Program, WarmingLampIsWaitedFor)
{
    const Outcome r = run({"--virtual", "TR5200D:sheets=1,lamp=warm:3", "-s", "feeder", "-r", "100", "-o", "w%d"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.err.find("warming up"), std::string::npos);
    EXPECT_EQ(outputs(), std::vector<std::string>{"w1.png"});
}

TEST_F(Program, WaitsForAnotherProgramsBatchAndSaysSo)
{
    scope_ = tag_;
    auto mutex = platform::NamedMutex::create(scope_ + "/TV_SCANNER");
    ASSERT_TRUE(mutex);
    ASSERT_EQ(mutex->wait(std::chrono::milliseconds(100)), platform::WaitResult::Signalled);
    bool told = false;
    const Outcome r = run({"--virtual", "TR5200D:sheets=1", "-s", "feeder", "-r", "100", "-o", "b%d"}, [&](pid_t) {
        // The other program's page goes on until tvscan has said that it waits.
        for (int i = 0; i < 300 && !told; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            told = slurp(dir_ / "stderr").find("waiting for another program's batch to end") != std::string::npos;
        }
        mutex->release();
    });
    EXPECT_TRUE(told) << r.err;
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(outputs(), std::vector<std::string>{"b1.png"});
}

TEST_F(Program, AVirtualRunLeavesNoSharedObjects)
{
    pid_t child = 0;
    const Outcome r = run({"--virtual", "TR5200D:sheets=1", "-s", "feeder", "-r", "100", "-g", "20x20", "-o", "v%d"},
                          [&](pid_t pid) { child = pid; });
    ASSERT_EQ(r.exit, 0) << r.err;
    // Object names carry their scope in hex.
    std::string hex;
    for (const char c : "tvscan-virtual-" + std::to_string(child) + "/") {
        static const char digits[] = "0123456789abcdef";
        hex += digits[static_cast<unsigned char>(c) >> 4];
        hex += digits[static_cast<unsigned char>(c) & 15];
    }
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm"))
        if (e.path().filename().string().find(hex) != std::string::npos)
            left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.size() << " left, e.g. " << (left.empty() ? "" : left[0]);
}

// A READ that moves fewer bytes than asked, at every READ of a duplex colour page, on both
// transports: either the page fails with no file written, or (where only data whose short
// transfer is harmless was cut) the pages equal the documents. The last position lies past the
// page's READs, so every one of them was hit.
TEST_F(Program, AShortReadNeverBecomesAPage)
{
    for (const char* os : {"xp", "98"}) {
        int failed = 0;
        for (int n = 1; n <= 32; ++n) {
            SCOPED_TRACE(std::string(os) + " READ " + std::to_string(n));
            for (const auto& name : outputs())
                std::filesystem::remove(dir_ / "out" / name);
            osVersion_ = os;
            const Outcome r = run({"--virtual", "TR5200D:sheets=1,fault=read:" + std::to_string(n) + ":short=17", "-s",
                                   "duplex", "-r", "150", "-g", "60x40", "--verify", "-o", "p%d-%s"});
            if (r.exit == 6) {
                ++failed;
                EXPECT_NE(r.err.find("status 186"), std::string::npos) << r.err;
                EXPECT_TRUE(outputs().empty());
            } else {
                EXPECT_EQ(r.exit, 0) << r.err;
                EXPECT_NE(r.out.find("verify: all 2 pages equal the documents"), std::string::npos) << r.out;
                EXPECT_EQ(outputs().size(), 2u);
            }
            if (n == 32) {
                EXPECT_EQ(r.exit, 0) << "the fault must lie past the page's last READ";
            }
        }
        EXPECT_GT(failed, 10) << os;
    }
}

TEST_F(Program, CtrlCStopsTheScanCleanly)
{
    const Outcome r = run({"--virtual", "TR5200D:sheets=50", "-s", "duplex", "-r", "300", "-o", "c%d"}, [&](pid_t pid) {
        // Interrupt once the first page file has appeared.
        for (int i = 0; i < 600 && !std::filesystem::exists(dir_ / "out" / "c1.png"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(pid, SIGINT);
    });
    EXPECT_EQ(r.exit, 130) << r.err;
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
    const auto files = outputs();
    EXPECT_FALSE(files.empty());
    EXPECT_LT(files.size(), 100u);
}

TEST_F(Program, CtrlCDuringAHungReadIsAnInterruption)
{
    // The scanner never answers the second image READ; Ctrl-C comes while the driver waits.
    const auto start = std::chrono::steady_clock::now();
    const Outcome r = run({"--virtual", "TR5200D:sheets=2,fault=read.0x00:2:hang", "-s", "feeder", "-r", "100", "-o",
                           "h%d"},
                          [](pid_t pid) {
                              std::this_thread::sleep_for(std::chrono::seconds(2));
                              ::kill(pid, SIGINT);
                          });
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(r.exit, 130) << r.err;
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no scanner"), std::string::npos) << r.err;
    // How long the driver kept the wait after Ctrl-C: the scan ends as soon as the driver lets it.
    RecordProperty("seconds", static_cast<int>(took.count()));
}

// Through the library by the profile into an output space ("sRGB", a display profile's path, or "NULL" with
// the sRGB curve for the historical arithmetic).
std::vector<std::uint8_t> corrected(const std::string& profile, const char* space, std::vector<std::uint8_t> pixels)
{
    EXPECT_EQ(TV_Icc_SetProfile(profile.c_str(), space, 0, COLORFIT_DATA_8BIT, 0), COLORFIT_STATUS_READY);
    if (std::string(space) == "NULL") {
        const auto srgb = colour::SrgbOutputCurve();
        EXPECT_EQ(TV_Icc_Adjust(0, 0, 0, srgb.data(), srgb.data(), srgb.data(), 256), COLORFIT_STATUS_READY);
    }
    TV_Icc_Convert2(pixels.data(), nullptr, static_cast<std::int32_t>(pixels.size() / 3));
    return pixels;
}

// A corrected page is the scanner's page converted by the library to sRGB, and its PNG says sRGB; the
// historical arithmetic on request; another output space embedded as the page's profile.
TEST_F(Program, ColourProfileCorrectsPagesToSrgb)
{
    const std::string profile = std::string(COLOUR_TESTDATA_DIR) + "/argyll-scanner-17.icc";
    const std::string display = std::string(COLOUR_TESTDATA_DIR) + "/argyll-sRGB.icm";
    const std::vector<std::string> scan = {"--virtual", "TR5200D:sheets=1", "-s", "feeder", "-r", "75", "-n", "1"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = scan;
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args);
    };
    Outcome r = with({"-o", "plain%d.png"});
    ASSERT_EQ(r.exit, 0) << r.err;
    r = with({"-o", "fixed%d.png", "--colour-profile", profile});
    ASSERT_EQ(r.exit, 0) << r.err;
    Page plain, fixed;
    std::string error;
    ASSERT_TRUE(readPage(dir_ / "out" / "plain1.png", FileFormat::Png, plain, error)) << error;
    ASSERT_TRUE(readPage(dir_ / "out" / "fixed1.png", FileFormat::Png, fixed, error)) << error;
    const auto want = corrected(profile, "sRGB", plain.data);
    EXPECT_NE(want, plain.data);
    EXPECT_TRUE(fixed.data == want);
    EXPECT_EQ(slurp(dir_ / "out" / "plain1.png").find("sRGB"), std::string::npos);
    EXPECT_NE(slurp(dir_ / "out" / "fixed1.png").find("sRGB"), std::string::npos);

    const struct {
        const char* output;
        std::vector<std::string> options;
        const char* space;
    } variants[] = {{"old%d.png", {"--parts-arithmetic"}, "NULL"},
                    {"other%d.png", {"--output-profile", display}, display.c_str()},
                    {"other%d.tif", {"--output-profile", display}, display.c_str()}};
    for (const auto& v : variants) {
        SCOPED_TRACE(v.output);
        std::vector<std::string> extra = {"-o", v.output, "--colour-profile", profile};
        extra.insert(extra.end(), v.options.begin(), v.options.end());
        r = with(extra);
        ASSERT_EQ(r.exit, 0) << r.err;
        const bool tiff = std::string(v.output).ends_with(".tif");
        const std::string file = std::string(v.output).replace(std::string(v.output).find("%d"), 2, "1");
        Page back;
        ASSERT_TRUE(readPage(dir_ / "out" / file, tiff ? FileFormat::Tiff : FileFormat::Png, back, error)) << error;
        const auto expected = corrected(profile, v.space, plain.data);
        EXPECT_TRUE(back.data == expected);
        if (std::string(v.space) == "NULL") {
            EXPECT_NE(expected, want);
            EXPECT_NE(slurp(dir_ / "out" / file).find("sRGB"), std::string::npos);
            continue;
        }
        // The display profile, not sRGB, goes with the page.
        if (tiff) {
            TIFF* t = TIFFOpen((dir_ / "out" / file).c_str(), "r");
            ASSERT_NE(t, nullptr);
            std::uint32_t size = 0;
            void* data = nullptr;
            ASSERT_EQ(TIFFGetField(t, TIFFTAG_ICCPROFILE, &size, &data), 1);
            EXPECT_TRUE(std::string(static_cast<const char*>(data), size) == slurp(display));
            TIFFClose(t);
        } else {
            const std::string bytes = slurp(dir_ / "out" / file);
            EXPECT_NE(bytes.find("iCCP"), std::string::npos);
            EXPECT_EQ(bytes.find("sRGB"), std::string::npos);
        }
    }
    // An output profile that is no display profile is refused before the scanner is touched.
    r = with({"-o", "x%d.png", "--colour-profile", profile, "--output-profile", profile});
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find("display profile"), std::string::npos) << r.err;

    // TIFF pages, one file each or one document of the batch, embed the sRGB profile; uncorrected ones
    // embed none. Pillow judges the profile by its primaries.
    const struct {
        const char* output;
        bool corrected;
        const char* file;
    } tiffs[] = {{"fixed%d.tif", true, "fixed1.tif"},
                 {"batch.tif", true, "batch.tif"},
                 {"plain%d.tif", false, "plain1.tif"},
                 {"plainbatch.tif", false, "plainbatch.tif"}};
    for (const auto& t : tiffs) {
        SCOPED_TRACE(t.output);
        std::vector<std::string> extra = {"-o", t.output};
        if (t.corrected) {
            extra.push_back("--colour-profile");
            extra.push_back(profile);
        }
        r = with(extra);
        ASSERT_EQ(r.exit, 0) << r.err;
        Page back;
        ASSERT_TRUE(readPage(dir_ / "out" / t.file, FileFormat::Tiff, back, error)) << error;
        EXPECT_TRUE(back.data == (t.corrected ? want : plain.data));
        const auto read = dir_ / "read";
        const std::string command = std::string(PILLOW_PYTHON) + " " + READ_BACK_SCRIPT + " '" +
                                    (dir_ / "out" / t.file).string() + "' '" + read.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::istringstream fields(slurp(read.string() + ".txt"));
        std::string mode, tag;
        int width = 0, height = 0, xdpi = 0, ydpi = 0, frames = 0;
        fields >> mode >> width >> height >> xdpi >> ydpi >> frames >> tag;
        EXPECT_EQ(tag, t.corrected ? "sRGB" : "none");
        // The independent reader sees the same pixels as libtiff.
        EXPECT_TRUE(slurp(read.string() + ".raw") == std::string(back.data.begin(), back.data.end()));
    }

    // A file that gives no transform is refused before the scanner is touched; grey pages cannot take one.
    r = with({"-o", "bad%d.png", "--colour-profile", std::string(COLOUR_TESTDATA_DIR) + "/README.md"});
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find("README.md"), std::string::npos) << r.err;
    r = with({"-m", "grey", "--colour-profile", profile});
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find("colour scans"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out" / "bad1.png"));
}

// Another user who takes the name of the scanner's attach counter makes every scan fail: tvscan
// says who holds it instead of calling the scanner busy.
// Another user who makes an object under the name of one of ours cannot stop our scans: the name
// is passed over for a private fallback.
TEST_F(Program, LockObjectTakenByAnotherUserDoesNotStopTheScan)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user";
    scope_ = tag_;
    static const char digits[] = "0123456789abcdef";
    std::string shm = "/tovarin-0-counter-";
    for (const char c : scope_ + "/gAttachCount") {
        shm.push_back(digits[static_cast<unsigned char>(c) >> 4]);
        shm.push_back(digits[static_cast<unsigned char>(c) & 15]);
    }
    const pid_t intruder = ::fork();
    if (intruder == 0) {
        if (::setuid(65534) != 0)
            std::_Exit(1);
        const int fd = ::shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        std::_Exit(fd >= 0 && ::fchmod(fd, 0666) == 0 && ::ftruncate(fd, 4096) == 0 ? 0 : 1);
    }
    int st = 0;
    ::waitpid(intruder, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    const Outcome r = run({"--virtual", "TR5200D:sheets=1", "-r", "100", "-o", "taken%d"});
    ::shm_unlink(shm.c_str());
    ::shm_unlink((shm + "-1").c_str());
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(outputs(), std::vector<std::string>{"taken1.png"});
}

TEST_F(Program, HelpAndList)
{
    const Outcome help = run({"--help"});
    EXPECT_EQ(help.exit, 0);
    EXPECT_NE(help.out.find("--virtual SPEC"), std::string::npos);
    const Outcome list = run({"--virtual", "TR5200D", "--list"});
    EXPECT_EQ(list.exit, 0) << list.err;
    EXPECT_NE(list.out.find("TR5200D"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("feeder"), std::string::npos) << list.out;
}

} // namespace
} // namespace tovarin::tvscan
