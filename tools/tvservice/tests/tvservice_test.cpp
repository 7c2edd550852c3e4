// tvservice end to end: the program and the driver library against a device server process.
#include "private_locations.h"
#include "tvemu/child.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Drives the real command-line program through a shell and checks its exit code and printed text,
// while a separate server process plays the scanner. A test normally calls serve() with a device
// spec and then run() one or more times; an Outcome carries the exit code and the merged output
// back to the assertions. Data that has to outlast a command lies in the fixture's private folder,
// where the NVM, calibration and dump files are put. Calling serve() again replaces the server
// process, which separates stored data from data held in memory.
struct Outcome {
    int exitCode = -1;
    std::string out;
};

class TvService : public ::testing::Test {
protected:
    void SetUp() override
    {
        places_.emplace("tvservice");
        root_ = places_->root();
        // The calibration folder's default (under TOVARIN_HOME) is what these tests check.
        ::unsetenv("TOVARIN_CALIBRATION_DIR");
    }
    // The server has ended before the private locations are given up, so it never runs on without
    // them.
    void TearDown() override
    {
        server_.reset();
        places_.reset();
    }

    void serve(const std::string& spec)
    {
        // The old server must be gone first: assigning straight to server_ would start the second
        // while the first still answers on the bus 0 socket, which the server reports as an error.
        server_.reset();
        std::string error;
        server_ = tovarin::tvemu::ServerProcess::start(
            TVEMU_PROGRAM, {"--bus", "0", "--device", "2=" + spec, "--node", "Scanner0=0:2"}, error);
        ASSERT_NE(server_, nullptr) << error;
    }

    // Runs tvservice (or another program) with `args`; standard output and error together.
    Outcome run(const std::string& args, const std::string& program = TVSERVICE_PROGRAM)
    {
        // The shell splits `args` into words, so one string can carry several arguments.
        const std::string command = program + " " + args + " 2>&1";
        Outcome r;
        std::FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr)
            return r;
        char buffer[4096];
        std::size_t n = 0;
        // Reading to the end before pclose() lets the program print more than the pipe holds
        // without blocking.
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            r.out.append(buffer, n);
        const int status = ::pclose(pipe);
        // pclose() gives a wait status, not the exit code itself: on Linux an exit code of 2
        // arrives as 512. -1 stands for a run that did not exit normally.
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

    // Declared before server_ so that automatic destruction, which runs in reverse, keeps the
    // order used in TearDown().
    std::optional<tovarin::driver_testing::PrivateLocations> places_;
    std::filesystem::path root_;
    std::unique_ptr<tovarin::tvemu::ServerProcess> server_;
};

TEST_F(TvService, PrnuAnalysisOnTheVirtualScanner)
{
    serve("TR5200D");
    const Outcome r = run("prnu");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("PRNU analysis of the feeder (record state 3)"), std::string::npos) << r.out;
    for (const char* row : {"maximum", "minimum", "average", "at pixel"})
        EXPECT_NE(r.out.find(row), std::string::npos) << r.out;
    for (const char* file : {"PRNU.dat", "PrnuRawImg.dat"})
        EXPECT_TRUE(std::filesystem::exists(root_ / "calibration" / file)) << file;
    // The scanner has no flatbed.
    EXPECT_EQ(run("prnu flatbed").exitCode, 2);
}

TEST_F(TvService, NvmEditSurvivesAServerRestart)
{
    // Both servers get this same spec, so the file is what carries the record from the first to
    // the second.
    const std::string spec = "TR5200D:nvm=" + (root_ / "nvm.bin").string();
    serve(spec);
    const std::string block(48, 'a');
    Outcome w = run("nvm-write FBLeading=-12 year=2031 dword73=0x12345678 block46=" + block);
    ASSERT_EQ(w.exitCode, 0) << w.out;
    EXPECT_NE(w.out.find("NVM record written"), std::string::npos);

    serve(spec); // a new server process loads the NVM file
    const Outcome r = run("nvm-read");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("FBLeading          = -12\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("year               = 2031\n"), std::string::npos) << r.out;
    // The value was written in hexadecimal and is read back in decimal: 0x12345678 is 305419896.
    EXPECT_NE(r.out.find("dword73            = 305419896\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("block46            = " + block + "\n"), std::string::npos) << r.out;

    // The test puts the record back; an edge pair changes only its two fields.
    ASSERT_EQ(run("nvm-test").exitCode, 0);
    // The single read that follows judges both commands: 7 and -9 must land in the two ADF fields,
    // while FBLeading and year still hold what was written before the restart.
    ASSERT_EQ(run("edge front 7 -9").exitCode, 0);
    const Outcome after = run("nvm-read");
    EXPECT_NE(after.out.find("FBLeading          = -12\n"), std::string::npos) << after.out;
    EXPECT_NE(after.out.find("ADF_Leading        = 7\n"), std::string::npos) << after.out;
    EXPECT_NE(after.out.find("ADF_Side           = -9\n"), std::string::npos) << after.out;
    EXPECT_NE(after.out.find("year               = 2031\n"), std::string::npos) << after.out;
}

TEST_F(TvService, FlashInformationAndDump)
{
    serve("TR5200D");
    const Outcome info = run("flash-info");
    ASSERT_EQ(info.exitCode, 0) << info.out;
    EXPECT_NE(info.out.find("block 0: 15300 bytes"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("block 2: 196608 bytes"), std::string::npos) << info.out;
    const auto file = root_ / "firmware.bin";
    const Outcome dump = run("flash-dump 2 " + file.string());
    ASSERT_EQ(dump.exitCode, 0) << dump.out;
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // 0x30000 is 196608, the size that flash-info gave for block 2.
    EXPECT_EQ(bytes.size(), 0x30000u);
    EXPECT_EQ(bytes.substr(0, 10), "FW TR5200D");
    // The path is the one just used, so the size check also proves that the longer dump was
    // replaced and not partly overwritten.
    EXPECT_EQ(run("flash-dump 2 " + file.string() + " 100").exitCode, 0);
    EXPECT_EQ(std::filesystem::file_size(file), 100u);
}

TEST_F(TvService, FailuresExitNonZero)
{
    struct Case {
        const char* args;
        int exitCode;
        const char* text;
    };
    // These run before any serve(), so code 2 instead of 3 shows that the command line is judged
    // before a scanner is looked for. byte44=256 is one more than a byte can hold.
    const Case usage[] = {
        {"", 2, "Usage"},
        {"nvm-write", 2, "FIELD=VALUE"},
        {"nvm-write nosuch=1", 2, "not FIELD=VALUE"},
        {"nvm-write byte44=256", 2, "bad value"},
        {"edge sideways 1 2", 2, "flatbed, front or rear"},
        {"flash-dump x f", 2, "flash type"},
        {"frobnicate", 2, "unknown service command"},
    };
    for (const Case& c : usage) {
        const Outcome r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args << ": " << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << c.args << ": " << r.out;
    }
    EXPECT_EQ(run("nvm-read").exitCode, 3) << "no server, no scanner";
    serve("TVB4Wide"); // no NVM
    for (const char* args : {"nvm-read", "nvm-write byte44=1", "nvm-test", "edge rear 1 1"}) {
        const Outcome r = run(args);
        EXPECT_EQ(r.exitCode, 6) << args << ": " << r.out << " (the scanner refused)";
        EXPECT_NE(r.out.find("failed (status"), std::string::npos) << r.out;
    }
}

#ifdef TVSCAN_PROGRAM
// Repeats the main checks through the scan program, where the word "service" comes before the
// command and messages must carry that program's name.
TEST_F(TvService, ScanProgramRunsTheServiceMode)
{
    const std::string spec = "TR5200D:nvm=" + (root_ / "nvm.bin").string();
    serve(spec);
    const Outcome prnu = run("service prnu", TVSCAN_PROGRAM);
    ASSERT_EQ(prnu.exitCode, 0) << prnu.out;
    EXPECT_NE(prnu.out.find("PRNU analysis of the feeder (record state 3)"), std::string::npos) << prnu.out;
    // -300 does not fit in a signed byte, so the read after the restart also checks that the field
    // keeps its full width and sign.
    ASSERT_EQ(run("service nvm-write ADF_ReverseSide=-300", TVSCAN_PROGRAM).exitCode, 0);
    serve(spec);
    const Outcome read = run("service nvm-read", TVSCAN_PROGRAM);
    EXPECT_NE(read.out.find("ADF_ReverseSide    = -300\n"), std::string::npos) << read.out;
    const Outcome bad = run("service nvm-write", TVSCAN_PROGRAM);
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.out.find("tvscan service: "), std::string::npos) << bad.out;
}
#endif

} // namespace
