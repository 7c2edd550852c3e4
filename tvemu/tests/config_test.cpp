// The server's command line: accepted forms and the reasons for refusals.
#include "tvemu/config.h"

#include <gtest/gtest.h>

namespace tovarin::tvemu {
namespace {

// Options are read in order: a device given before any --bus lands on bus 0, later ones on the bus
// named last. So TR5200D is bus 0 target 1, while targets 2 and 5 are on bus 2.
TEST(CommandLine, BuildsBusesDevicesAndNodes) {
    std::string error;
    auto cl = parseCommandLine({"--device", "1=TR5200D", "--bus", "2", "--device", "2=TVB4Wide:rev=5.11,fault=x:1",
                                "--device", "5=disk", "--node", "Scanner0=2:2", "--node", "Sbp2scan3=0:1",
                                "--log", "-", "--ready-file", "/tmp/r", "--device-dir", "/tmp/d", "--foreground"},
                               error);
    ASSERT_TRUE(cl) << error;
    const auto& c = cl->config;
    // The sizes are asserted, not just expected, because the indexing below would run past the end
    // of a shorter vector.
    ASSERT_EQ(c.buses.size(), 2u);
    EXPECT_EQ(c.buses[0].bus, 0);
    EXPECT_EQ(c.buses[0].devices[0].spec, "TR5200D");
    EXPECT_EQ(c.buses[1].bus, 2);
    ASSERT_EQ(c.buses[1].devices.size(), 2u);
    EXPECT_EQ(c.buses[1].devices[0].spec, "TVB4Wide:rev=5.11,fault=x:1") << "the device text is passed on whole";
    EXPECT_EQ(c.buses[1].devices[1].target, 5);
    ASSERT_EQ(c.nodes.size(), 2u);
    EXPECT_EQ(c.nodes[1].name, "Sbp2scan3");
    EXPECT_EQ(c.nodes[1].target, 1);
    // False here, with nodes named explicitly. Server::start makes its own Scanner nodes only if
    // this is true and the node list is empty.
    EXPECT_FALSE(c.autoNodes);
    // The dash is kept as given; Server::start is what turns it into stderr.
    EXPECT_EQ(c.logFile, "-");
    EXPECT_EQ(cl->readyFile, "/tmp/r");
    EXPECT_EQ(c.deviceDir, "/tmp/d");
}

TEST(CommandLine, RefusesWithAReason) {
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    };
    // A bus without devices counts as nothing to serve. 16 and 256 are the first values past their
    // ranges; Device keeps the bus in eight bits, where 256 would become 0.
    const Case cases[] = {
        {{}, "nothing to serve"},
        {{"--bus", "0"}, "nothing to serve"},
        {{"--device", "16=TR5200D"}, "target from 0 to 15"},
        {{"--device", "TR5200D"}, "TARGET=SPEC"},
        {{"--device", "2="}, "TARGET=SPEC"},
        {{"--device", "2=disk", "--device", "2=disk"}, "given twice"},
        {{"--bus", "256"}, "0 to 255"},
        {{"--bus", "1", "--bus", "1"}, "given twice"},
        {{"--device", "2=disk", "--node", "Printer0=0:2"}, "ScannerN=BUS:TARGET"},
        {{"--device", "2=disk", "--node", "Scanner0=0"}, "ScannerN=BUS:TARGET"},
        {{"--device", "2=disk", "--node", "Scanner0=0:3"}, "no device at bus 0 target 3"},
        {{"--device", "2=disk", "--node", "Scanner0=0:2", "--node", "Scanner0=0:2"}, "given twice"},
        {{"--device"}, "needs a value"},
        {{"--frobnicate"}, "unknown option"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parseCommandLine(c.args, error)) << c.reason;
        // Only a fragment has to match, so the wording around it can change freely.
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST(CommandLine, NodeNames) {
    for (const char* good : {"Scanner0", "Scanner50", "Sbp2scan49"}) EXPECT_TRUE(isNodeName(good)) << good;
    // Server::start appends the name to the device folder to form the socket path, so a slash
    // would lead into a subfolder.
    for (const char* bad : {"Scanner", "scanner0", "Scanner0x", "Scanner/0", "Scanner1234", "ScsiBus0"})
        EXPECT_FALSE(isNodeName(bad)) << bad;
    EXPECT_NE(usage().find("--device T=SPEC"), std::string::npos);
}

} // namespace
} // namespace tovarin::tvemu
