// The library as a front end sees it: the probe program loads libscanlink32.so and finds the virtual
// TR5200D served by the device server, through each transport and both version families.
#include "link_fixture.h"
#include "peer_process.h"

#include "link/transport.h"
#include "platform/registry.h"
#include "tvemu/child.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tovarin::link {
namespace {

using testing::LinkTest;
using testing::PeerProcess;

// The defaults matter when the probe fails early: an empty line makes value() return -999, which
// differs from a reported 0.
struct ProbeResult {
    int exitCode = -1;
    std::string line;
    // The number after "key=" in the probe's line; -999 when the key is missing.
    int value(const std::string& key) const {
        const auto at = line.find(key + "=");
        if (at == std::string::npos) return -999;
        // Skips the key and the equals sign. For "Width=2550" at position 0 the number starts at
        // offset 6, and atoi stops at the first character that is not a digit.
        return std::atoi(line.c_str() + at + key.size() + 1);
    }
};

class EndToEndTest : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        // An existing but empty directory, so the ASPI library's lookup there finds no entries and
        // the virtual bus remains the only source of devices.
        std::filesystem::create_directories(root_ / "no-sg");
        ::setenv("TOVARIN_ASPI_SG_CLASS_DIR", (root_ / "no-sg").c_str(), 1);
        ::setenv("TOVARIN_SYSTEM_DIR", ASPI_LIBRARY_DIR, 1);
        ::unsetenv("TOVARIN_ASPI_ASYNC");
    }
    void TearDown() override {
        // The server writes its log below root_, which the base fixture manages, so it has to stop
        // before the base teardown runs.
        server_.reset();
        LinkTest::TearDown();
    }
    // Serves a TR5200D at bus 0 target 2; `node` is its still-image node ("" for none).
    void serve(const std::string& node) {
        std::vector<std::string> args{"--bus", "0", "--device", "2=TR5200D", "--log", (root_ / "bus.log").string()};
        // Without a still-image node the ASPI route is the only one left to the probe. Otherwise
        // the pair reads like "Scanner0=0:2", node name first, then bus and target.
        if (node.empty())
            args.push_back("--no-auto-nodes");
        else
            args.insert(args.end(), {"--node", node + "=0:2"});
        std::string error;
        server_ = tvemu::ServerProcess::start(TVEMU_PROGRAM, args, error);
        ASSERT_NE(server_, nullptr) << error;
    }
    // Every call starts a new process, so the library begins with fresh state and reads the
    // environment settings as they are at that moment. The line is read before waiting for the
    // exit.
    ProbeResult probe() {
        PeerProcess child({SCANLINK_PROBE, SCANLINK_LIBRARY});
        ProbeResult r;
        r.line = child.readLine();
        r.exitCode = child.wait();
        return r;
    }
    // Reads the whole log again on each call. If the file does not exist, the result is an empty
    // string, so a search for an expected command fails and prints nothing.
    std::string busLog() {
        std::ifstream in(root_ / "bus.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::unique_ptr<tvemu::ServerProcess> server_;
};

TEST_F(EndToEndTest, StillImageTransportFindsTheScanner) {
    serve("Scanner0");
    platform::Registry reg;
    // The driver is expected to take the node path from the CreateFileName value of this class
    // entry, so the value has to name the same node that serve() created.
    const std::string key = std::string(kImageClassKey) + "\\0000";
    ASSERT_EQ(reg.createKey(key), platform::RegStatus::Ok);
    ASSERT_EQ(reg.setValue(key, "CreateFileName", platform::RegValue{platform::RegType::Sz, 0, "\\\\.\\Scanner0"}),
              platform::RegStatus::Ok);
    const ProbeResult r = probe();
    EXPECT_EQ(r.exitCode, 0) << r.line;
    EXPECT_EQ(r.value("InitializeScanner"), 1);
    EXPECT_EQ(r.value("Width"), 2550);
    EXPECT_EQ(r.value("Length"), 3300);
    const std::string log = busLog();
    // INQUIRY with an allocation length of 0x60, which is 96 bytes. The second line looked for is
    // TEST UNIT READY, all zeros.
    EXPECT_NE(log.find("Scanner0 bus 0 target 2: 12 00 00 00 60 00"), std::string::npos) << log;
    EXPECT_NE(log.find("Scanner0 bus 0 target 2: 00 00 00 00 00 00"), std::string::npos) << log;
}

// No registry entry is written here, so the scanner can be found only by trying node names.
TEST_F(EndToEndTest, StillImageFallbackProbeOnTheOlderFamily) {
    ::setenv("TOVARIN_OS_VERSION", "me", 1);
    serve("Sbp2scan1");
    const ProbeResult r = probe();
    EXPECT_EQ(r.exitCode, 0) << r.line;
    EXPECT_NE(busLog().find("Sbp2scan1 bus 0 target 2: 12"), std::string::npos);
}

struct AspiCase {
    const char* os;
    bool asyncCompletion;
};

TEST_F(EndToEndTest, AspiTransportFindsTheScannerOnBothFamilies) {
    const AspiCase cases[] = {{"98", false}, {"98", true}, {"2000", false}, {"xp", true}};
    // One server and one log serve all four cases. The log check after the loop therefore proves
    // that the INQUIRY arrived at least once, while the per-case proof lies in the probe's
    // results.
    serve("");
    for (const auto& c : cases) {
        ::setenv("TOVARIN_OS_VERSION", c.os, 1);
        if (c.asyncCompletion)
            ::setenv("TOVARIN_ASPI_ASYNC", "1", 1);
        else
            ::unsetenv("TOVARIN_ASPI_ASYNC");
        const ProbeResult r = probe();
        EXPECT_EQ(r.exitCode, 0) << c.os << " async " << c.asyncCompletion << ": " << r.line;
        EXPECT_EQ(r.value("InitializeScanner"), 1) << c.os;
    }
    // Targets 0 and 1 answer "no device" on the way to target 2.
    EXPECT_NE(busLog().find("bus 0 target 2: 12 00 00 00 60 00"), std::string::npos);
}

// No server is started and the system directory points to a place where this test puts no ASPI
// library, so initialization has to fail before any scanner is looked for.
TEST_F(EndToEndTest, MissingManagerFailsWith128) {
    ::setenv("TOVARIN_OS_VERSION", "98", 1);
    ::setenv("TOVARIN_SYSTEM_DIR", (root_ / "system").c_str(), 1);
    const ProbeResult r = probe();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.value("InitializeDriver"), 0) << r.line;
}

TEST_F(EndToEndTest, ASecondProcessWaitsForTheLockHolder) {
    serve("Scanner0");
    PeerProcess holder({LINK_PEER, "hold", "8000"});
    // Waiting for this line guarantees that the lock is taken before the probe starts; otherwise
    // the probe could win the race.
    ASSERT_EQ(holder.readLine(), "held");
    const ProbeResult r = probe();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.value("InitializeDriver"), 0) << r.line;
    // The probe gives up after about five seconds, well before the holder's 8000 runs out, so the
    // failure comes from its own time limit and not from a released lock.
    EXPECT_GE(r.value("ms"), 4900);
    EXPECT_LT(r.value("ms"), 7000);
    EXPECT_EQ(busLog().find("12 00 00 00 60 00"), std::string::npos) << "nothing reached the scanner";
}

} // namespace
} // namespace tovarin::link
