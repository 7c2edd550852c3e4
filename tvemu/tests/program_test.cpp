// The tvemu program: help, start and stop as a child, and every fault kind of the virtual devices.
#include "tvemu/child.h"

#include "platform/process.h"
#include "scsi/open_endpoint.h"
#include "scsi/socket_endpoint.h"

#include "platform/unique_fd.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace tovarin::tvemu {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Output and exit code of the program run to its end.
std::pair<int, std::string> runToEnd(const std::string& args) {
    // The pipe carries standard output only, so 2>&1 is needed to catch error messages too. The
    // shell splits args into words.
    std::string command = std::string(TVEMU_PROGRAM) + " " + args + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    while (pipe != nullptr && std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    // The exit code is known only after pclose has waited for the program. A program ended by a
    // signal, or a pipe that never opened, gives -1, which no expected code equals.
    int status = pipe != nullptr ? ::pclose(pipe) : -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's in templ, so root_ may be taken from it only
        // afterwards. dev_ is just a name here; nothing in the fixture creates it.
        std::string templ = (fs::temp_directory_path() / "tvemu-prog-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        dev_ = root_ / "dev";
        ::setenv("TOVARIN_DEVICE_DIR", dev_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("TOVARIN_DEVICE_DIR");
        fs::remove_all(root_);
    }
    // EXPECT is used because ASSERT needs a function returning void. The result may therefore be
    // null, and each test checks it before use.
    std::unique_ptr<ServerProcess> start(const std::vector<std::string>& args) {
        std::string error;
        auto p = ServerProcess::start(TVEMU_PROGRAM, args, error);
        EXPECT_TRUE(p) << error;
        return p;
    }
    fs::path root_, dev_;
};

TEST_F(Program, ExplainsItselfAndRefusesBadArguments) {
    auto [code, text] = runToEnd("--help");
    EXPECT_EQ(code, 0);
    for (const char* word : {"--device T=SPEC", "--node NAME=B:T", "--ready-file", "SIGTERM", "ScsiBus<N>"})
        EXPECT_NE(text.find(word), std::string::npos) << word;
    std::tie(code, text) = runToEnd("--list-devices");
    EXPECT_EQ(code, 0);
    EXPECT_NE(text.find("TR5200D"), std::string::npos) << text;
    // A well-formed option with an unknown device exits with 1, an option the program does not
    // know with 2. Both messages must quote the offending word.
    std::tie(code, text) = runToEnd("--device 2=NoSuchScanner");
    EXPECT_EQ(code, 1);
    EXPECT_NE(text.find("NoSuchScanner"), std::string::npos) << text;
    std::tie(code, text) = runToEnd("--bogus");
    EXPECT_EQ(code, 2);
    EXPECT_NE(text.find("unknown option \"--bogus\""), std::string::npos) << text;
}

TEST_F(Program, ServesUntilASignalThenRemovesItsNodes) {
    // Each signal gets a fresh server in the same folder, so the second round also shows that the
    // first left nothing in the way.
    for (int signal : {SIGTERM, SIGINT}) {
        auto server = start({"--bus", "0", "--device", "2=TR5200D", "--device", "5=disk"});
        ASSERT_TRUE(server);
        // Looked for without waiting: start() must not return before the nodes exist.
        EXPECT_TRUE(fs::exists(dev_ / "ScsiBus0"));
        std::error_code ec;
        auto ep = scsi::openEndpoint(dev_ / "Scanner0", ec);
        ASSERT_TRUE(ep) << ec.message();
        EXPECT_EQ(ep->address().target, 2);
        std::array<std::uint8_t, 96> inq{};
        // Byte 4 asks for 96 bytes, the size of inq. In the reply, byte 0 holds the device type
        // and the product name begins at byte 16.
        const std::uint8_t inquiry[6] = {0x12, 0, 0, 0, 96, 0};
        ASSERT_TRUE(ep->execute(inquiry, scsi::Direction::In, inq).good());
        EXPECT_EQ(inq[0], 6);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(&inq[16]), 7), "TR5200D");
        auto bus = scsi::SocketEndpoint::query(dev_ / "ScsiBus0", ec);
        ASSERT_TRUE(bus);
        EXPECT_EQ(bus->devices, (std::vector<scsi::wire::DeviceEntry>{{2, 0, 6}, {5, 0, 0}}));

        // ep stays open across the stop on purpose, so that the last check sees an existing
        // connection fail with a transport error.
        EXPECT_EQ(server->stop(signal), 0) << signal;
        EXPECT_FALSE(fs::exists(dev_ / "Scanner0")) << signal;
        EXPECT_FALSE(fs::exists(dev_ / "ScsiBus0")) << signal;
        EXPECT_EQ(ep->execute(inquiry, scsi::Direction::In, inq).transport, scsi::Transport::Error);
    }
}

TEST_F(Program, EveryFaultKindThroughTheSocket) {
    auto log = root_ / "commands.log";
    // Each fault names a command, which occurrence of it to hit, and the effect. The
    // test-unit-ready calls below thus meet a check condition, no device and a hang, and the
    // fourth is good; the second inquiry is cut to 10 bytes. Adding or reordering commands on this
    // device shifts those counts.
    auto server = start({"--device", "2=TR5200D:fault=tur:1:2/0x04/0x01,fault=tur:2:nodevice,fault=tur:3:hang,"
                                     "fault=inquiry:2:short=10",
                         "--device", "4=TR5200D:absent", "--log", log.string()});
    ASSERT_TRUE(server);
    std::error_code ec;
    auto ep = scsi::openEndpoint(dev_ / "Scanner0", ec);
    ASSERT_TRUE(ep) << ec.message();
    // Set before the hang, which lasts as long as this time-out; the check further down measures
    // the same 300 ms.
    ep->setTimeout(300ms);
    const std::uint8_t tur[6] = {0x00, 0, 0, 0, 0, 0};

    auto o = ep->execute(tur, scsi::Direction::None, {});
    EXPECT_TRUE(o.checkCondition());
    // Must hold before sense[13] is read as the fourteenth byte. The sense key fills only the low
    // four bits of byte 2, hence the mask.
    ASSERT_GE(o.senseLength, 14);
    EXPECT_EQ(o.sense[2] & 0x0F, 2);
    EXPECT_EQ(o.sense[12], 0x04);
    EXPECT_EQ(o.sense[13], 0x01);

    EXPECT_EQ(ep->execute(tur, scsi::Direction::None, {}).transport, scsi::Transport::NoDevice);

    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(ep->execute(tur, scsi::Direction::None, {}).transport, scsi::Transport::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms);

    EXPECT_TRUE(ep->execute(tur, scsi::Direction::None, {}).good()) << "the device answers again";

    std::array<std::uint8_t, 96> inq{};
    const std::uint8_t inquiry[6] = {0x12, 0, 0, 0, 96, 0};
    EXPECT_EQ(ep->execute(inquiry, scsi::Direction::In, inq).transferred, 96u);
    o = ep->execute(inquiry, scsi::Direction::In, inq);
    EXPECT_TRUE(o.good());
    EXPECT_EQ(o.transferred, 10u);

    // A device that is absent is not in the bus inventory and answers nothing through its node.
    auto bus = scsi::SocketEndpoint::query(dev_ / "ScsiBus0", ec);
    ASSERT_TRUE(bus);
    EXPECT_EQ(bus->devices.size(), 1u);
    EXPECT_FALSE(fs::exists(dev_ / "Scanner1")) << "an absent device is no scanner";

    // Stopped before the log is read, so the server has finished writing. The line searched for
    // belongs to the third test-unit-ready, the one that hung.
    EXPECT_EQ(server->stop(), 0);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Scanner0 bus 0 target 2: 00 00 00 00 00 00 none 0 -> never-completed"),
              std::string::npos)
        << text.str();
}

// Processor time a process has used, in clock ticks.
long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name in parentheses may itself hold blanks or parentheses, so splitting starts
    // after the last ')'. Skipping that and the blank makes the first word field 3, which is why
    // the loop counts from 3 to reach user time at 14 and system time at 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

TEST_F(Program, RunningOutOfDescriptorsNeitherSpinsNorSticks) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own memory checks open a pipe; without descriptors they report false faults
    // and stop the server. The plain build covers this.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    // The server inherits a small descriptor limit and gets more clients than it can hold.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    // Only the soft limit drops. The hard one stays, so the old value can be restored without
    // privileges.
    low.rlim_cur = 40;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto server = start({"--device", "2=TR5200D"});
    // Restored right after the child has inherited the low limit, because this process needs about
    // 60 sockets itself.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_TRUE(server);

    // A failed connect yields an empty descriptor rather than a test failure: with the server at
    // its limit, some clients may not get in.
    const auto connect = [&] {
        platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strcpy(sa.sun_path, (dev_ / "Scanner0").c_str());
        return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? std::move(fd)
                                                                                     : platform::UniqueFd();
    };
    std::vector<platform::UniqueFd> clients;
    for (int i = 0; i < 60; ++i)
        clients.push_back(connect());
    // Lets the burst of connections settle first, so that the measured second shows the server at
    // its limit and not the work of accepting. At 100 ticks a second the bound is 25 ticks.
    std::this_thread::sleep_for(300ms);
    const long before = cpuTicks(server->pid());
    std::this_thread::sleep_for(1s);
    const long used = cpuTicks(server->pid()) - before;
    // A loop that retries the failing accept at once burns the whole second.
    EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 4) << used << " ticks in one second";

    // Closing the clients lets the server free their descriptors. It needs time to notice, so the
    // loop retries every 100 ms for up to 5 seconds instead of expecting the first try to work.
    clients.clear();
    bool served = false;
    for (auto until = std::chrono::steady_clock::now() + 5s; !served && std::chrono::steady_clock::now() < until;) {
        std::error_code ec;
        auto ep = scsi::openEndpoint(dev_ / "Scanner0", ec);
        std::array<std::uint8_t, 36> inq{};
        const std::uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
        served = ep && ep->execute(inquiry, scsi::Direction::In, inq).good();
        if (!served) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(served) << "serves again once the clients have left";
    EXPECT_EQ(server->stop(), 0);
}

} // namespace
} // namespace tovarin::tvemu
