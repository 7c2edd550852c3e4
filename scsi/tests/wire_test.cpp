// Frames of the virtual device server: round trips, malformed bodies and transfer over a socket pair.
#include "scsi/wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/unique_fd.h"

namespace tovarin::scsi::wire {
namespace {

// Checks the frame format by encoding a message, dropping the four-byte length prefix and giving
// the remaining body to the matching decoder. Malformed bodies are made by changing single bytes
// of a good one, or by encoding messages whose fields disagree. The last test sends whole frames
// through a socket pair, where the prefix counts as well. The body is handed out as a view into
// the frame, so the frame must outlive it and hold at least four bytes.
std::span<const std::uint8_t> bodyOf(const std::vector<std::uint8_t>& frame) {
    return std::span(frame).subspan(4);
}

// An owned copy, so that a test can patch or resize the body without touching the frame it came
// from.
std::vector<std::uint8_t> bodyCopy(const std::vector<std::uint8_t>& frame) {
    auto body = bodyOf(frame);
    return {body.begin(), body.end()};
}

TEST(Wire, RoundTripsEveryKind) {
    std::uint32_t version = 0;
    auto hello = encodeHello();
    EXPECT_EQ(kindOf(bodyOf(hello)), Kind::Hello);
    ASSERT_TRUE(decodeHello(bodyOf(hello), version));
    EXPECT_EQ(version, kVersion);

    HelloReply bus{1, true, {{2, 0, 6}, {5, 0, 0}}};
    EXPECT_EQ(decodeHelloReply(bodyOf(encode(bus))), bus);

    ExecuteRequest send;
    send.id = 77;
    send.target = 2;
    send.direction = Direction::Out;
    send.timeoutMs = 120000;
    // For outgoing data the declared length must match the bytes that follow, here three; bytes 6
    // to 8 of the command block say the same.
    send.dataLength = 3;
    send.cdb = {0x2A, 0, 0x86, 0, 0, 2, 0, 0, 3, 0};
    send.data = {1, 2, 3};
    // The encoded frame is a temporary that is gone after this statement, so the decoded request
    // must own its command block and data.
    auto q = decodeExecuteRequest(bodyOf(encode(send)));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->id, 77u);
    EXPECT_EQ(q->target, 2);
    EXPECT_EQ(q->direction, Direction::Out);
    EXPECT_EQ(q->timeoutMs, 120000u);
    EXPECT_EQ(q->cdb, send.cdb);
    EXPECT_EQ(q->data, send.data);

    ExecuteReply reply;
    reply.id = 77;
    reply.outcome.status = 2;
    // The count agrees with the four data bytes below; a reply carrying more data than it claims
    // is refused, as the next test shows.
    reply.outcome.transferred = 4;
    reply.outcome.senseLength = 18;
    reply.outcome.sense[2] = 0x05;
    reply.outcome.sense[12] = 0x24;
    reply.data = {9, 8, 7, 6};
    auto p = decodeExecuteReply(bodyOf(encode(reply)));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->id, 77u);
    EXPECT_EQ(p->outcome.status, 2);
    EXPECT_EQ(p->outcome.transferred, 4u);
    EXPECT_EQ(p->outcome.senseLength, 18);
    EXPECT_EQ(p->outcome.sense, reply.outcome.sense);
    EXPECT_EQ(p->data, reply.data);
}

TEST(Wire, RejectsMalformedBodies) {
    ExecuteRequest good;
    good.direction = Direction::In;
    good.dataLength = 96;
    good.cdb = {0x12, 0, 0, 0, 0x60, 0};
    auto base = encode(good);
    // The unchanged body must decode, otherwise the refusals below would prove nothing.
    ASSERT_TRUE(decodeExecuteRequest(bodyOf(base)));

    struct Case {
        const char* what;
        std::size_t offset; // into the body
        std::uint8_t value;
    };
    // Body layout: kind, id(4), target, lun, direction, cdb length, timeout(4), data length(4), cdb.
    const Case cases[] = {
        {"unknown direction", 7, 3},
        {"empty command block", 8, 0},
        {"command block longer than 16", 8, 17},
        {"command block longer than the frame", 8, 7},
        {"wrong kind", 0, static_cast<std::uint8_t>(Kind::ExecuteReply)},
        {"data length beyond 24 bits", 16, 0x01},
    };
    // Each case starts from a fresh copy, so exactly one byte is wrong. The command block has 6
    // bytes, so a length of 7 runs past the end; a 1 at offset 16, the top byte of the data
    // length, turns 96 into 16777312.
    for (const auto& c : cases) {
        auto body = bodyCopy(base);
        body[c.offset] = c.value;
        EXPECT_FALSE(decodeExecuteRequest(body)) << c.what;
    }
    auto body = bodyCopy(base);
    body.push_back(0);
    EXPECT_FALSE(decodeExecuteRequest(body)) << "trailing byte";
    // One byte was added above, so removing three leaves the body two bytes short, with only 4 of
    // the 6 command bytes.
    body.erase(body.end() - 3, body.end());
    EXPECT_FALSE(decodeExecuteRequest(body)) << "truncated";

    // The copied request still declares 96 bytes of data but carries two.
    ExecuteRequest shortOut = good;
    shortOut.direction = Direction::Out;
    shortOut.data = {1, 2};
    EXPECT_FALSE(decodeExecuteRequest(bodyOf(encode(shortOut)))) << "out data shorter than its length";

    ExecuteReply lying;
    lying.outcome.transferred = 1;
    lying.data = {1, 2, 3};
    EXPECT_FALSE(decodeExecuteReply(bodyOf(encode(lying)))) << "more data than transferred";

    // The same kind of two-device list is accepted in the round trip above, where the flag is
    // true; with false it must be refused.
    auto node = encode(HelloReply{0, false, {{2, 0, 6}, {3, 0, 6}}});
    EXPECT_FALSE(decodeHelloReply(bodyOf(node))) << "node with two devices";
}

TEST(Wire, BusSocketNames) {
    EXPECT_EQ(busSocketPath("/d", 3), "/d/ScsiBus3");
    EXPECT_EQ(busNumberOf("ScsiBus17"), 17);
    EXPECT_EQ(busNumberOf("ScsiBus0"), 0);
    // Numbers end at 255, and a leading zero is refused so that each bus has a single spelling.
    for (const char* bad : {"ScsiBus", "ScsiBus256", "ScsiBus01", "ScsiBus1a", "ScsiBus-1", "Scanner0"})
        EXPECT_FALSE(busNumberOf(bad)) << bad;
}

TEST(Wire, TransfersFramesAndReportsTimeoutAndClose) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    platform::UniqueFd a(sv[0]), b(sv[1]);

    std::vector<std::uint8_t> body;
    // Nothing has been written yet, so the wait must run out instead of blocking.
    EXPECT_EQ(receiveFrame(b.get(), body, std::chrono::milliseconds(20)), IoResult::TimedOut);

    ExecuteReply reply;
    reply.outcome.transferred = 100000;
    reply.data.assign(100000, 0x5A);
    auto frame = encode(reply);
    // The frame may be larger than the socket buffer, so sending needs its own thread: on this one
    // it could block before the reading starts.
    std::thread writer([&] { EXPECT_EQ(sendFrame(a.get(), frame), IoResult::Ok); });
    ASSERT_EQ(receiveFrame(b.get(), body, std::chrono::milliseconds(5000)), IoResult::Ok);
    writer.join();
    auto back = decodeExecuteReply(body);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data, reply.data);

    const std::uint8_t huge[4] = {0xFF, 0xFF, 0xFF, 0x7F};
    // Only the prefix is sent, so the frame has to be refused on its length alone.
    ASSERT_EQ(::write(a.get(), huge, 4), 4);
    EXPECT_EQ(receiveFrame(b.get(), body), IoResult::Error) << "oversized frame";

    // With the peer closed, reading meets the end of the stream and writing a broken pipe. Both
    // must come back as Closed, and the write must not raise a SIGPIPE that would end the process.
    a.reset();
    EXPECT_EQ(receiveFrame(b.get(), body, std::chrono::milliseconds(1000)), IoResult::Closed);
    EXPECT_EQ(sendFrame(b.get(), encodeHello()), IoResult::Closed);
}

} // namespace
} // namespace tovarin::scsi::wire
