// The server in process with scripted devices, reached through the socket endpoint.
#include "tvemu/server.h"

#include "fake_device.h"
#include "scsi/open_endpoint.h"
#include "platform/unique_fd.h"
#include "scsi/socket_endpoint.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <fstream>
#include <sstream>
#include <thread>

namespace tovarin::tvemu {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeStats;

// Runs a real Server inside the test process on a temporary folder, with fakes behind it and
// clients connecting through its Unix sockets. A test adjusts the configuration, calls start(),
// then talks to the nodes through open(), through SocketEndpoint or, for malformed frames, through
// a raw socket. The factory hands stats_ to the fakes, which lets a test see how commands
// overlapped inside the server. Because the server shares this process, its memory can be measured
// here as well. TearDown drops the server before its folder is deleted.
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

    // The shared setup: bus 0 with a scanner at target 2 and a disk at target 5. Tests expect the
    // scanner at the automatic node Scanner0 and reach the disk through ScsiBus0.
    ServerConfig scannerAndDisk() {
        ServerConfig c;
        c.deviceDir = dev_;
        c.buses = {BusConfig{0, {{2, "scanner"}, {5, "disk"}}}};
        return c;
    }

    DeviceFactory factory() {
        // Captures the shared pointer by value, so the factory does not depend on the fixture and
        // every server in a test counts into the same stats_.
        return [stats = stats_](std::string_view spec, std::string& error) {
            return testing::makeFakeDevice(spec, error, stats);
        };
    }

    void start(ServerConfig c) {
        server_ = std::make_unique<Server>(std::move(c), factory());
        std::string error;
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(server_->start(error)) << error;
    }

    std::unique_ptr<scsi::Endpoint> open(const fs::path& node) {
        std::error_code ec;
        auto ep = scsi::openEndpoint(node, ec);
        // Reports the failure but still returns null, as ASSERT cannot be used in a function with
        // a result. Callers check the pointer before they use it.
        EXPECT_TRUE(ep) << node << ": " << ec.message();
        return ep;
    }

    fs::path root_, dev_;
    std::shared_ptr<FakeStats> stats_ = std::make_shared<FakeStats>();
    std::unique_ptr<Server> server_;
};

// Byte 4 asks for 36 bytes, exactly what the fake's inquiry answer holds.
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

    // The bus node serves several devices, so the client names the target in the address. This is
    // the way to the disk, which has no node of its own.
    auto disk = scsi::SocketEndpoint::connect(dev_ / "ScsiBus0", ec, scsi::Address{0, 5, 0});
    ASSERT_TRUE(disk) << ec.message();
    EXPECT_EQ(disk->deviceType(), 0);
    EXPECT_TRUE(disk->execute(kInquiry, scsi::Direction::In, data).good());
    EXPECT_EQ(data[0], 0);

    // Target 3 is not configured. The refusal comes while connecting, before any command is sent.
    EXPECT_FALSE(scsi::SocketEndpoint::connect(dev_ / "ScsiBus0", ec, scsi::Address{0, 3, 0}));
    EXPECT_EQ(ec, std::errc::no_such_device);
    EXPECT_FALSE(scsi::SocketEndpoint::connect(dev_ / "ScsiBus0", ec)) << "a bus needs a target";
}

TEST_F(ServerTest, ExplicitNodesAndSeveralBuses) {
    ServerConfig c;
    c.deviceDir = dev_;
    c.buses = {BusConfig{0, {{5, "disk"}}}, BusConfig{3, {{1, "scanner"}, {4, "scanner"}}}};
    // The node joins a free name to bus 3, target 4. The scanner at target 1 is left without a
    // node, as it is not listed.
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
    // Bounds the wait for the command that never completes; the others answer well within it.
    ep->setTimeout(300ms);
    std::vector<std::uint8_t> buffer(64);

    const std::uint8_t check[6] = {testing::kOpCheckCondition, 0, 0, 0, 0, 0};
    auto o = ep->execute(check, scsi::Direction::None, {});
    EXPECT_TRUE(o.checkCondition());
    ASSERT_EQ(o.senseLength, 18);
    EXPECT_EQ(o.sense[2], 0x02);
    EXPECT_EQ(o.sense[12], 0x04);
    EXPECT_EQ(o.sense[13], 0x01);

    // The remaining bytes of the command are zero. The fake halves the buffer size, so 64 gives
    // 32, and byte 31 is the last one it fills.
    const std::uint8_t shortRead[10] = {testing::kOpShortRead};
    o = ep->execute(shortRead, scsi::Direction::In, buffer);
    EXPECT_TRUE(o.good());
    EXPECT_EQ(o.transferred, 32u);
    EXPECT_EQ(buffer[31], 0x5A);

    const std::uint8_t hostError[6] = {testing::kOpHostError};
    EXPECT_EQ(ep->execute(hostError, scsi::Direction::None, {}).transport, scsi::Transport::Error);
    const std::uint8_t noDevice[6] = {testing::kOpNoDevice};
    EXPECT_EQ(ep->execute(noDevice, scsi::Direction::None, {}).transport, scsi::Transport::NoDevice);

    // The fake reports its time-out at once, so the 300 ms measured here must be added between it
    // and the caller. A result passed straight through would fail the check.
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
    // A second route to the same scanner: the writer uses its own node, the reader the bus node
    // with target 2. The data comes back only if both reach the same fake, since each fake keeps
    // its own stored_.
    auto reader = scsi::SocketEndpoint::connect(dev_ / "ScsiBus0", ec, scsi::Address{0, 2, 0});
    ASSERT_TRUE(writer && reader);
    std::vector<std::uint8_t> sent{1, 2, 3, 4, 5};
    // Bytes 6 to 8 hold the length, 5 here and in the read below, matching the vectors.
    const std::uint8_t send[10] = {0x2A, 0, 0x85, 0, 0, 0, 0, 0, 5, 0};
    EXPECT_TRUE(writer->execute(send, scsi::Direction::Out, sent).good());
    std::vector<std::uint8_t> back(5);
    const std::uint8_t read[10] = {0x28, 0, 0x69, 0, 0, 0, 0, 0, 5, 0};
    EXPECT_TRUE(reader->execute(read, scsi::Direction::In, back).good());
    EXPECT_EQ(back, sent) << "both clients see the one device";

    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    // Each thread opens its own connection, so the commands compete inside the server. Four
    // threads with three commands of 50 ms give 12 good answers and ample chance to overlap.
    for (int i = 0; i < 4; ++i)
        clients.emplace_back([&] {
            std::error_code e;
            auto ep = scsi::openEndpoint(dev_ / "Scanner0", e);
            const std::uint8_t slow[6] = {testing::kOpSlow};
            // A failed open adds nothing, so it shows up as a total below 12. The counter is
            // atomic because the threads add to it together.
            for (int k = 0; ep && k < 3; ++k) good += ep->execute(slow, scsi::Direction::None, {}).good() ? 1 : 0;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(good, 12);
    EXPECT_EQ(stats_->maxExecuting, 1) << "the device lock lets one command through at a time";
}

TEST_F(ServerTest, StopRemovesTheSocketsAndEndsConnections) {
    start(scannerAndDisk());
    // Opened before the stop, to see what happens to a connection that is already established.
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
        // Runs after the folder has been cleared and before the server starts, so it may change
        // the configuration or place files in the way.
        std::function<void(ServerConfig&)> prepare;
        const char* message;
    };
    const Case cases[] = {
        {"factory refuses a spec", [](ServerConfig& c) { c.buses[0].devices.push_back({6, "broken"}); },
         "device \"broken\" at bus 0 target 6: unknown fake"},
        {"a regular file where a node goes",
         [this](ServerConfig&) {
             // Scanner0 is the node the server would create for the scanner, so the file occupies
             // exactly that path.
             fs::create_directories(dev_);
             std::ofstream(dev_ / "Scanner0") << "x";
         },
         "is not a socket"},
        {"log file cannot be opened", [this](ServerConfig& c) { c.logFile = root_ / "missing" / "log"; }, "log"},
        {"a device folder anyone may write in",
         [this](ServerConfig&) {
             fs::create_directories(dev_);
             ::chmod(dev_.c_str(), 01777);
         },
         "other users may write in it"},
    };
    for (const auto& k : cases) {
        // Clears what the previous case left; a planted file or an open folder mode would
        // otherwise cause the wrong refusal in the next one.
        fs::remove_all(dev_);
        auto c = scannerAndDisk();
        k.prepare(c);
        // A local server, so each case starts from a new object and its end comes before the next
        // case clears the folder.
        Server s(c, factory());
        std::string error;
        EXPECT_FALSE(s.start(error)) << k.what;
        EXPECT_NE(error.find(k.message), std::string::npos) << k.what << ": " << error;
        // The bus socket must be missing even when the fault concerns only the scanner node or the
        // log.
        EXPECT_FALSE(fs::exists(dev_ / "ScsiBus0")) << k.what;
    }
}

TEST_F(ServerTest, FoldersOfOtherUsersAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder away";
    struct Case {
        const char* what;
        uid_t owner;
        gid_t group;
        mode_t mode;
        const char* message; // null: served
    };
    const Case cases[] = {
        {"another user's folder", 65534, 0, 0755, "belongs to user 65534, neither this user nor root"},
        {"writable by a group not our own", 0, 65534, 0775, "other users may write in it"},
        {"writable by our own group", 0, ::getegid(), 0775, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, since owner and mode would carry over.
        fs::remove_all(dev_);
        fs::create_directories(dev_);
        ASSERT_EQ(::chown(dev_.c_str(), c.owner, c.group), 0);
        // Sets the mode explicitly because the one from create_directories depends on the umask.
        // With 0775 and group 65534 a foreign group may write, which is refused; the same mode
        // with our own group is served.
        ASSERT_EQ(::chmod(dev_.c_str(), c.mode), 0);
        Server s(scannerAndDisk(), factory());
        std::string error;
        if (c.message == nullptr) {
            EXPECT_TRUE(s.start(error)) << error;
            continue;
        }
        EXPECT_FALSE(s.start(error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(dev_ / "ScsiBus0"));
    }
}

// A raw connection to a node, for speaking the frame protocol by hand.
platform::UniqueFd connectRaw(const fs::path& path) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    // Failure gives an empty descriptor and leaves the reason in errno, which the umask test
    // reads.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
    return fd;
}

// Whether the server closed `fd` within `limit`.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    // Zero means that the time ran out and a negative value that poll failed; neither proves a
    // close.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte = 0;
    // A readable socket can mean data or the end, and only the read tells them apart. Zero is an
    // orderly end and a negative value an error such as a reset; both count as closed, while a
    // byte received does not.
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

void sendBytes(int fd, const std::vector<std::uint8_t>& bytes) {
    // MSG_NOSIGNAL turns a send to a closed connection into a failed check instead of a SIGPIPE
    // that would end the whole test program.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Four bytes, lowest first: 300 is 0x12C and becomes 2C 01 00 00.
std::vector<std::uint8_t> prefix(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

TEST_F(ServerTest, OversizedAndStalledFramesEndTheConnection) {
    auto c = scannerAndDisk();
    // Short enough to test, and the lower bound for the stalled cases below. Frames with a bad
    // length must not need it: they have a minimum life of 0 ms.
    c.stallTimeout = 300ms;
    start(c);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::chrono::milliseconds atLeast; // the connection lives this long
    };
    std::vector<std::uint8_t> bigAndStopped = prefix(scsi::wire::kMaxFrame);
    // Promises the largest permitted frame but delivers 100 bytes, so the length passes and only
    // the stall can end the connection.
    bigAndStopped.insert(bigAndStopped.end(), 100, 0x03);
    const Case cases[] = {
        {"longer than any frame", prefix(scsi::wire::kMaxFrame + 1), 0ms},
        {"empty frame", prefix(0), 0ms},
        {"16 MB announced, 100 bytes sent", bigAndStopped, 300ms},
        {"half a length prefix", {0x10, 0x00}, 300ms},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Every case ends its connection, so each needs a new one.
        auto fd = connectRaw(dev_ / "Scanner0");
        ASSERT_TRUE(fd);
        // Taken before the send, so the measured life includes the whole stall time and cannot
        // come out too short.
        const auto begun = std::chrono::steady_clock::now();
        sendBytes(fd.get(), k.bytes);
        EXPECT_TRUE(closedWithin(fd.get(), 10s));
        const auto lived = std::chrono::steady_clock::now() - begun;
        EXPECT_GE(lived, k.atLeast);
        // The margin of 5 seconds allows for a busy machine. The wait above is longer, so a late
        // close fails here and a missing one there.
        EXPECT_LT(lived, k.atLeast + 5s);
    }
    {
        SCOPED_TRACE("a client that stops taking an 8 MB reply");
        auto fd = connectRaw(dev_ / "Scanner0");
        ASSERT_TRUE(fd);
        scsi::wire::ExecuteRequest q;
        q.id = 1;
        q.direction = scsi::Direction::In;
        // The fake fills half of what is asked, so the largest request gives a reply of kMaxData /
        // 2 bytes, far more than socket buffers are expected to hold.
        q.dataLength = scsi::wire::kMaxData;
        q.cdb = {testing::kOpShortRead, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        sendBytes(fd.get(), scsi::wire::encode(q));
        // Reads nothing for five times the stall time-out, so the server's send blocks and must be
        // given up.
        std::this_thread::sleep_for(1500ms);
        std::size_t received = 0;
        std::vector<char> sink(1 << 16);
        for (;;) {
            pollfd p{fd.get(), POLLIN, 0};
            // Limits each wait, so a server that neither sends nor closes fails the test instead
            // of hanging it.
            ASSERT_EQ(::poll(&p, 1, 5000), 1) << "neither data nor the end came";
            const ssize_t n = ::recv(fd.get(), sink.data(), sink.size(), 0);
            if (n <= 0) break;
            received += static_cast<std::size_t>(n);
        }
        // The bytes already buffered still arrive before the end. A complete reply would bring at
        // least kMaxData / 2, so anything below shows that it was broken off.
        EXPECT_LT(received, scsi::wire::kMaxData / 2) << "the whole reply was sent after all";
    }
    // A client that waits between frames is not a stalled one.
    std::error_code ec;
    auto ep = open(dev_ / "Scanner0");
    ASSERT_TRUE(ep);
    // More than twice the stall time-out, but with no frame begun, so the connection must survive.
    std::this_thread::sleep_for(700ms);
    std::array<std::uint8_t, 36> inq{};
    EXPECT_TRUE(ep->execute(kInquiry, scsi::Direction::In, inq).good());
}

// Resident memory of this process in KiB.
long residentKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST_F(ServerTest, AnnouncedFramesPinOnlyTheBytesThatCame) {
    start(scannerAndDisk());
    constexpr int clients = 20;
    const long before = residentKib();
    ASSERT_GT(before, 0);
    // Keeps the connections open while memory is measured; closing them would let the server
    // release the buffers.
    std::vector<platform::UniqueFd> stalled;
    std::vector<std::uint8_t> frame = prefix(scsi::wire::kMaxFrame);
    // Twenty clients send about 20 KiB in total, so growth near the announced sizes could only
    // come from reserving ahead. The limit of 64 * 1024 KiB is 64 MiB, against roughly 320
    // announced.
    frame.insert(frame.end(), 1024, 0x03);
    for (int i = 0; i < clients; ++i) {
        stalled.push_back(connectRaw(dev_ / "Scanner0"));
        ASSERT_TRUE(stalled.back());
        sendBytes(stalled.back().get(), frame);
    }
    std::this_thread::sleep_for(500ms); // every connection thread has read what was sent
    const long grown = residentKib() - before;
    // Sized by the announced length, the frames would hold 20 x 16 MB.
    EXPECT_LT(grown, 64 * 1024) << grown << " KiB";
    // The server still serves.
    auto ep = open(dev_ / "Scanner0");
    ASSERT_TRUE(ep);
    std::array<std::uint8_t, 36> inq{};
    EXPECT_TRUE(ep->execute(kInquiry, scsi::Direction::In, inq).good());
}

TEST_F(ServerTest, SocketsAreTheOwnersAloneWhateverTheUmask) {
    // With a umask of 0 nothing is masked off, so the 0600 found below must come from the server
    // itself. The mask belongs to the process, so it is put back right after the start.
    const mode_t old = ::umask(0);
    start(scannerAndDisk());
    ::umask(old);
    for (const char* name : {"ScsiBus0", "Scanner0"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dev_ / name).c_str(), &st), 0) << name;
        // The mask drops the file type and keeps the permission bits, including the special ones.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
    // Changing to another user needs root; for others the test ends with the mode check.
    if (::geteuid() != 0) return;
    // Another user who can reach the folder still cannot connect.
    ::chmod(root_.c_str(), 0711);
    ::chmod(dev_.c_str(), 0755);
    // The folders were opened for passage first, so a refusal can come only from the socket's own
    // mode. The server's threads keep running in the parent, and the child is just a client.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first, because the process may no longer change it once it has given up
        // root. Exit code 2 means the change failed, 1 that the connection was made or failed for
        // another reason, 0 the expected refusal. _exit keeps the child from running the parent's
        // test cleanup.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(!connectRaw(dev_ / "Scanner0") && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(ServerTest, ReplacesAStaleSocketButNotALiveServer) {
    start(scannerAndDisk());
    // Same folder and same names as the running server, so both want the same sockets.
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
    // Closing the descriptor does not remove the file that bind created. What remains is a socket
    // nobody listens on, which the next start must replace.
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
    // The fake answers this with status 2 and sense data, giving the log a line with a failed
    // status beside the good one.
    const std::uint8_t check[6] = {testing::kOpCheckCondition};
    (void)ep->execute(check, scsi::Direction::None, {});
    // The log is read only after the stop, when the server is done with it.
    server_->stop();
    std::ifstream in(c.logFile);
    std::stringstream text;
    text << in.rdbuf();
    // The command bytes are in hexadecimal and the sizes in decimal, so the requested length
    // appears as 24 in the command and as 36 after it.
    EXPECT_NE(text.str().find("Scanner0 bus 0 target 2: 12 00 00 00 24 00 in 36 -> ok status 0x00 moved 36\n"),
              std::string::npos)
        << text.str();
    // "ok" speaks of the transport alone: a check condition was delivered properly and shows in
    // the status. The sense bytes are the first three the fake set up, 70 00 02.
    EXPECT_NE(text.str().find("C1 00 00 00 00 00 none 0 -> ok status 0x02 moved 0 sense 70 00 02"), std::string::npos)
        << text.str();
}

} // namespace
} // namespace tovarin::tvemu
