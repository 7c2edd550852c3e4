// tvscand's settings: listening addresses, client networks and the configuration file.
#include "server_config.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>

namespace tovarin::tvscand {
namespace {

// Checks how network, endpoint and option texts become settings, and which peers a parsed network
// contains. peer() turns an address text into the socket address that contains() takes, while the
// command-line test writes a real configuration file and reads it back through parseCommandLine().
// That test rewrites one file between its steps, so their order matters.
sockaddr_storage peer(const char* text)
{
    sockaddr_storage s{};
    auto* a4 = reinterpret_cast<sockaddr_in*>(&s);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&s);
    // Both pointers view the same zeroed storage. A text that is not IPv4 leaves it untouched for
    // the IPv6 attempt, and one that is neither keeps family 0.
    if (inet_pton(AF_INET, text, &a4->sin_addr) == 1)
        a4->sin_family = AF_INET;
    else if (inet_pton(AF_INET6, text, &a6->sin6_addr) == 1)
        a6->sin6_family = AF_INET6;
    return s;
}

TEST(Network, ContainsByPrefix)
{
    struct Case {
        const char* network;
        const char* peer;
        bool inside;
    };
    const Case cases[] = {
        {"192.168.1.0/24", "192.168.1.77", true},
        {"192.168.1.0/24", "192.168.2.1", false},
        {"192.168.1.0/23", "192.168.0.9", true}, // a prefix off the byte boundary
        {"192.168.1.0/23", "192.168.2.9", false},
        {"10.0.0.5", "10.0.0.5", true},           // a single address
        {"10.0.0.5", "10.0.0.6", false},
        {"0.0.0.0/0", "203.0.113.4", true},
        {"0.0.0.0/0", "2001:db8::1", false},     // an IPv4 network holds no IPv6 peer
        {"192.168.1.0/24", "::ffff:192.168.1.3", true}, // the IPv4-mapped form of a dual-stack socket
        {"2001:db8::/32", "2001:db8:1::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
    };
    for (const auto& c : cases) {
        const auto n = parseNetwork(c.network);
        ASSERT_TRUE(n) << c.network;
        const sockaddr_storage p = peer(c.peer);
        EXPECT_EQ(n->contains(reinterpret_cast<const sockaddr*>(&p)), c.inside) << c.network << " " << c.peer;
    }
}

TEST(Network, MalformedIsRefused)
{
    // The prefix lengths 33 and 129 are each one past the address width, 32 and 128 bits.
    for (const char* text : {"", "192.168.1.0/33", "192.168.1/24", "::1/129", "example.org/24", "10.0.0.0/-1",
                             "10.0.0.0/"})
        EXPECT_FALSE(parseNetwork(text)) << text;
}

TEST(Endpoint, Forms)
{
    EXPECT_EQ(parseEndpoint("192.168.1.5:8090")->host, "192.168.1.5");
    EXPECT_EQ(parseEndpoint("[::1]:80")->host, "::1");
    EXPECT_EQ(parseEndpoint(":8090")->host, "::");
    EXPECT_EQ(parseEndpoint("127.0.0.1:0")->port, 0); // a free port, as the tests use
    // An IPv6 address needs its brackets, since "::1:80" is itself a valid address; 65536 is one
    // more than a 16-bit port can hold.
    for (const char* text : {"8090", "::1:80", "127.0.0.1:65536", "127.0.0.1:http", "host.example:80", "[::1]"})
        EXPECT_FALSE(parseEndpoint(text)) << text;
}

TEST(CommandLine, OptionsReplaceTheFilesLists)
{
    const std::string path = ::testing::TempDir() + "tvscand-config-test.conf";
    {
        // The inner block closes the stream, so the text is on disk before the parser opens the
        // file.
        std::ofstream f(path);
        f << "# comment\nlisten 0.0.0.0:8090\nallow 192.168.1.0/24   # office\nname Front desk scanner\n";
    }
    std::string error;
    auto c = parseCommandLine({"--config", path}, error);
    ASSERT_TRUE(c) << error;
    ASSERT_EQ(c->listen.size(), 1u);
    EXPECT_EQ(c->listen[0].port, 8090);
    EXPECT_EQ(c->allow.size(), 1u);
    EXPECT_EQ(c->name, "Front desk scanner");

    // Options replace the file's list rather than add to it: two --listen give two endpoints, not
    // three. "local" sets the flag and adds no network, so the file's office network is gone and
    // allow is empty.
    c = parseCommandLine({"--config", path, "--listen", "127.0.0.1:9000", "--listen", "[::1]:9000", "--allow", "local"},
                         error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->listen.size(), 2u);
    EXPECT_TRUE(c->allow.empty());
    EXPECT_TRUE(c->allowLocalNetworks);

    {
        std::ofstream f(path);
        f << "listen 0.0.0.0:8090\nbogus yes\n";
    }
    EXPECT_FALSE(parseCommandLine({"--config", path}, error));
    EXPECT_NE(error.find(":2:"), std::string::npos) << error; // the file and line are named
    std::remove(path.c_str());

    // Without any setting: loopback only.
    c = parseCommandLine({"--config", "/dev/null"}, error);
    // /dev/null reads as an empty file, and naming it keeps the system's configuration file from
    // being used instead.
    ASSERT_TRUE(c) << error;
    ASSERT_EQ(c->listen.size(), 1u);
    EXPECT_EQ(c->listen[0].host, "127.0.0.1");
    EXPECT_FALSE(parseCommandLine({"--listen"}, error));
    EXPECT_FALSE(parseCommandLine({"--frobnicate"}, error));
}

} // namespace
} // namespace tovarin::tvscand
