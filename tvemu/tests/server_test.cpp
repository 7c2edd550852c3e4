// The server in process with scripted devices, reached through the socket endpoint.
#include "tvemu/server.h"

#include "fake_device.h"
#include "scsi/open_endpoint.h"
#include "platform/unique_fd.h"
#include "scsi/socket_endpoint.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include <fstream>
#include <sstream>
#include <thread>

namespace tovarin::tvemu {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeStats;

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "tvemu-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        dev_ = root_ / "dev";
    }
    void TearDown() override {
        server_.reset();
        fs::remove_all(root_);
    }

    ServerConfig scannerAndDisk() {
        ServerConfig c;
        c.deviceDir = dev_;
        c.buses = {BusConfig{0, {{2, "scanner"}, {5, "disk"}}}};
        return c;
    }

    DeviceFactory factory() {
        return [stats = stats_](std::string_view spec, std::string& error) {
            return testing::makeFakeDevice(spec, error, stats);
        };
    }

    void start(ServerConfig c) {
        server_ = std::make_unique<Server>(std::move(c), factory());
        std::string error;
        ASSERT_TRUE(server_->start(error)) << error;
    }

    std::unique_ptr<scsi::Endpoint> open(const fs::path& node) {
        std::error_code ec;
        auto ep = scsi::openEndpoint(node, ec);
        EXPECT_TRUE(ep) << node << ": " << ec.message();
        return ep;
    }

    fs::path root_, dev_;
    std::shared_ptr<FakeStats> stats_ = std::make_shared<FakeStats>();
    std::unique_ptr<Server> server_;
};

const std::uint8_t kInquiry[6] = {0x12, 0, 0, 0, 36, 0};

TEST_F(ServerTest, ServesTheBusAndANodeForEachScanner) {
    start(scannerAndDisk());
    std::error_code ec;
    auto bus = scsi::SocketEndpoint::query(dev_ / "ScsiBus0", ec);
    ASSERT_TRUE(bus) << ec.message();
    EXPECT_TRUE(bus->isBus);
    EXPECT_EQ(bus->devices, (std::vector<scsi::wire::DeviceEntry>{{2, 0, 6}, {5, 0, 0}}));
    EXPECT_FALSE(fs::exists(dev_ / "Scanner1")) << "the disk gets no still-image node";

    auto node = open(dev_ / "Scanner0");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->address().host, 0);
    EXPECT_EQ(node->address().target, 2);
    std::array<std::uint8_t, 36> data{};
    auto outcome = node->execute(kInquiry, scsi::Direction::In, data);
    EXPECT_TRUE(outcome.good());
    EXPECT_EQ(outcome.transferred, 36u);
    EXPECT_EQ(data[0], 6);

    auto disk = scsi::SocketEndpoint::connect(dev_ / "ScsiBus0", ec, scsi::Address{0, 5, 0});
    ASSERT_TRUE(disk) << ec.message();
    EXPECT_EQ(disk->deviceType(), 0);
    EXPECT_TRUE(disk->execute(kInquiry, scsi::Direction::In, data).good());
    EXPECT_EQ(data[0], 0);

    EXPECT_FALSE(scsi::SocketEndpoint::connect(dev_ / "ScsiBus0", ec, scsi::Address{0, 3, 0}));
    EXPECT_EQ(ec, std::errc::no_such_device);
    EXPECT_FALSE(scsi::SocketEndpoint::connect(dev_ / "ScsiBus0", ec)) << "a bus needs a target";
}

TEST_F(ServerTest, ExplicitNodesAndSeveralBuses) {
    ServerConfig c;
    c.deviceDir = dev_;
    c.buses = {BusConfig{0, {{5, "disk"}}}, BusConfig{3, {{1, "scanner"}, {4, "scanner"}}}};
    c.nodes = {NodeConfig{"Sbp2scan7", 3, 4}};
    start(c);
    EXPECT_TRUE(fs::exists(dev_ / "ScsiBus0"));
    EXPECT_TRUE(fs::exists(dev_ / "ScsiBus3"));
    EXPECT_FALSE(fs::exists(dev_ / "Scanner0")) << "explicit nodes replace the automatic ones";
    auto node = open(dev_ / "Sbp2scan7");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->address().host, 3);
    EXPECT_EQ(node->address().target, 4);
}

TEST_F(ServerTest, EveryOutcomeReachesTheClient) {
    start(scannerAndDisk());
    auto ep = open(dev_ / "Scanner0");
    ASSERT_TRUE(ep);
    ep->setTimeout(300ms);
    std::vector<std::uint8_t> buffer(64);

    const std::uint8_t check[6] = {testing::kOpCheckCondition, 0, 0, 0, 0, 0};
    auto o = ep->execute(check, scsi::Direction::None, {});
    EXPECT_TRUE(o.checkCondition());
    ASSERT_EQ(o.senseLength, 18);
    EXPECT_EQ(o.sense[2], 0x02);
    EXPECT_EQ(o.sense[12], 0x04);
    EXPECT_EQ(o.sense[13], 0x01);

    const std::uint8_t shortRead[10] = {testing::kOpShortRead};
    o = ep->execute(shortRead, scsi::Direction::In, buffer);
    EXPECT_TRUE(o.good());
    EXPECT_EQ(o.transferred, 32u);
    EXPECT_EQ(buffer[31], 0x5A);

    const std::uint8_t hostError[6] = {testing::kOpHostError};
    EXPECT_EQ(ep->execute(hostError, scsi::Direction::None, {}).transport, scsi::Transport::Error);
    const std::uint8_t noDevice[6] = {testing::kOpNoDevice};
    EXPECT_EQ(ep->execute(noDevice, scsi::Direction::None, {}).transport, scsi::Transport::NoDevice);

    const std::uint8_t never[6] = {testing::kOpNeverComplete};
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(ep->execute(never, scsi::Direction::None, {}).transport, scsi::Transport::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms) << "the client waited its whole time-out";

    // The connection is still in step after a command that got no answer.
    std::array<std::uint8_t, 36> inq{};
    EXPECT_TRUE(ep->execute(kInquiry, scsi::Direction::In, inq).good());
    EXPECT_EQ(inq[0], 6);
}

TEST_F(ServerTest, OneStatePerDeviceAndOneCommandAtATime) {
    start(scannerAndDisk());
    auto writer = open(dev_ / "Scanner0");
    std::error_code ec;
    auto reader = scsi::SocketEndpoint::connect(dev_ / "ScsiBus0", ec, scsi::Address{0, 2, 0});
    ASSERT_TRUE(writer && reader);
    std::vector<std::uint8_t> sent{1, 2, 3, 4, 5};
    const std::uint8_t send[10] = {0x2A, 0, 0x85, 0, 0, 0, 0, 0, 5, 0};
    EXPECT_TRUE(writer->execute(send, scsi::Direction::Out, sent).good());
    std::vector<std::uint8_t> back(5);
    const std::uint8_t read[10] = {0x28, 0, 0x69, 0, 0, 0, 0, 0, 5, 0};
    EXPECT_TRUE(reader->execute(read, scsi::Direction::In, back).good());
    EXPECT_EQ(back, sent) << "both clients see the one device";

    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int i = 0; i < 4; ++i)
        clients.emplace_back([&] {
            std::error_code e;
            auto ep = scsi::openEndpoint(dev_ / "Scanner0", e);
            const std::uint8_t slow[6] = {testing::kOpSlow};
            for (int k = 0; ep && k < 3; ++k) good += ep->execute(slow, scsi::Direction::None, {}).good() ? 1 : 0;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(good, 12);
    EXPECT_EQ(stats_->maxExecuting, 1) << "the device lock lets one command through at a time";
}

TEST_F(ServerTest, StopRemovesTheSocketsAndEndsConnections) {
    start(scannerAndDisk());
    auto ep = open(dev_ / "Scanner0");
    ASSERT_TRUE(ep);
    server_->stop();
    EXPECT_FALSE(fs::exists(dev_ / "Scanner0"));
    EXPECT_FALSE(fs::exists(dev_ / "ScsiBus0"));
    std::array<std::uint8_t, 36> inq{};
    EXPECT_EQ(ep->execute(kInquiry, scsi::Direction::In, inq).transport, scsi::Transport::Error);
}

TEST_F(ServerTest, StartRefusalsLeaveNothingBehind) {
    struct Case {
        const char* what;
        std::function<void(ServerConfig&)> prepare;
        const char* message;
    };
    const Case cases[] = {
        {"factory refuses a spec", [](ServerConfig& c) { c.buses[0].devices.push_back({6, "broken"}); },
         "device \"broken\" at bus 0 target 6: unknown fake"},
        {"a regular file where a node goes",
         [this](ServerConfig&) {
             fs::create_directories(dev_);
             std::ofstream(dev_ / "Scanner0") << "x";
         },
         "is not a socket"},
        {"log file cannot be opened", [this](ServerConfig& c) { c.logFile = root_ / "missing" / "log"; }, "log"},
    };
    for (const auto& k : cases) {
        fs::remove_all(dev_);
        auto c = scannerAndDisk();
        k.prepare(c);
        Server s(c, factory());
        std::string error;
        EXPECT_FALSE(s.start(error)) << k.what;
        EXPECT_NE(error.find(k.message), std::string::npos) << k.what << ": " << error;
        EXPECT_FALSE(fs::exists(dev_ / "ScsiBus0")) << k.what;
    }
}

TEST_F(ServerTest, ReplacesAStaleSocketButNotALiveServer) {
    start(scannerAndDisk());
    Server second(scannerAndDisk(), factory());
    std::string error;
    EXPECT_FALSE(second.start(error));
    EXPECT_NE(error.find("another running server"), std::string::npos) << error;
    EXPECT_TRUE(fs::exists(dev_ / "ScsiBus0")) << "the refused server removed nothing of the live one";

    // A socket file left behind by a server that died.
    server_.reset();
    platform::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, (dev_ / "ScsiBus0").c_str());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    stale.reset();
    start(scannerAndDisk());
    EXPECT_TRUE(open(dev_ / "Scanner0"));
}

TEST_F(ServerTest, WritesTheCommandLog) {
    auto c = scannerAndDisk();
    c.logFile = root_ / "commands.log";
    start(c);
    auto ep = open(dev_ / "Scanner0");
    std::array<std::uint8_t, 36> inq{};
    ASSERT_TRUE(ep->execute(kInquiry, scsi::Direction::In, inq).good());
    const std::uint8_t check[6] = {testing::kOpCheckCondition};
    (void)ep->execute(check, scsi::Direction::None, {});
    server_->stop();
    std::ifstream in(c.logFile);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Scanner0 bus 0 target 2: 12 00 00 00 24 00 in 36 -> ok status 0x00 moved 36\n"),
              std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("C1 00 00 00 00 00 none 0 -> ok status 0x02 moved 0 sense 70 00 02"), std::string::npos)
        << text.str();
}

} // namespace
} // namespace tovarin::tvemu
