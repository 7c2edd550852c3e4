// Client side of the virtual device server's socket protocol.
#include "scsi/socket_endpoint.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tovarin::scsi {

namespace {

// Returns a connected stream socket, or an empty descriptor with ec set. On success ec is left
// alone, so callers clear it first.
platform::UniqueFd connectUnix(const std::filesystem::path& path, std::error_code& ec) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string& s = path.native();
    // The comparison is >= because the terminating zero must fit too; the copy below takes size()
    // + 1 bytes.
    if (s.size() >= sizeof sa.sun_path) {
        ec = std::make_error_code(std::errc::filename_too_long);
        return {};
    }
    std::memcpy(sa.sun_path, s.c_str(), s.size() + 1);
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        ec = std::error_code(errno, std::generic_category());
        return {};
    }
    int r;
    do {
        r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        ec = std::error_code(errno, std::generic_category());
        return {};
    }
    return fd;
}

// Sends Hello and waits for one frame, which must decode as a HelloReply. Both query() and
// connect() go through here, so they report greeting failures alike: timed_out for silence,
// protocol_error for a frame that does not decode, connection_reset for other transfer failures.
std::optional<wire::HelloReply> greet(int fd, std::chrono::milliseconds timeout, std::error_code& ec) {
    if (wire::sendFrame(fd, wire::encodeHello()) != wire::IoResult::Ok) {
        ec = std::make_error_code(std::errc::connection_reset);
        return std::nullopt;
    }
    std::vector<std::uint8_t> body;
    switch (wire::receiveFrame(fd, body, timeout)) {
    case wire::IoResult::Ok: break;
    case wire::IoResult::TimedOut: ec = std::make_error_code(std::errc::timed_out); return std::nullopt;
    default: ec = std::make_error_code(std::errc::connection_reset); return std::nullopt;
    }
    auto reply = wire::decodeHelloReply(body);
    if (!reply) ec = std::make_error_code(std::errc::protocol_error);
    return reply;
}

} // namespace

std::optional<wire::HelloReply> SocketEndpoint::query(const std::filesystem::path& socket, std::error_code& ec,
                                                      std::chrono::milliseconds helloTimeout) {
    ec.clear();
    auto fd = connectUnix(socket, ec);
    if (!fd) return std::nullopt;
    return greet(fd.get(), helloTimeout, ec);
}

// The greeting has to come first on a new connection, and its device list decides which address
// the endpoint is bound to. The same descriptor then carries the Execute frames.
std::unique_ptr<SocketEndpoint> SocketEndpoint::connect(const std::filesystem::path& socket, std::error_code& ec,
                                                        std::optional<Address> target,
                                                        std::chrono::milliseconds helloTimeout) {
    ec.clear();
    auto fd = connectUnix(socket, ec);
    if (!fd) return nullptr;
    auto hello = greet(fd.get(), helloTimeout, ec);
    if (!hello) return nullptr;

    // Points into hello->devices, so hello must outlive its last use below.
    const wire::DeviceEntry* entry = nullptr;
    if (target) {
        // Only target and lun are compared; the host number in the caller's address plays no part.
        auto it = std::find_if(hello->devices.begin(), hello->devices.end(), [&](const wire::DeviceEntry& d) {
            return d.target == target->target && d.lun == target->lun;
        });
        if (it != hello->devices.end()) entry = &*it;
    } else if (!hello->isBus) {
        // front() is valid because decodeHelloReply() rejects a node greeting that does not list
        // exactly one device. A bus greeting without a target leaves entry null and ends in
        // no_such_device.
        entry = &hello->devices.front();
    }
    if (entry == nullptr) {
        ec = std::make_error_code(std::errc::no_such_device);
        return nullptr;
    }
    // The host number comes from the greeting, not from the address the caller passed.
    Address address{hello->host, entry->target, entry->lun};
    return std::unique_ptr<SocketEndpoint>(new SocketEndpoint(std::move(fd), address, entry->deviceType));
}

void SocketEndpoint::cancel() {
    // Set before the shutdown, so that a later execute() is refused before it sends. The shutdown
    // wakes a thread already waiting for a reply: its read ends as Closed, which execute() reports
    // as Transport::Error. The descriptor is not closed here, since that thread may still be using
    // it.
    cancelled_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
}

// Sends one request, then reads frames until the reply with its id arrives, the time runs out or
// the connection fails.
Outcome SocketEndpoint::execute(std::span<const std::uint8_t> cdb, Direction direction, std::span<std::uint8_t> data) {
    Outcome outcome;
    if (direction == Direction::None) data = {};
    // The size limits are the ones decodeExecuteRequest() enforces on the other end. A refused
    // command sends nothing and uses up no id.
    if (cdb.empty() || cdb.size() > 16 || data.size() > wire::kMaxData || cancelled_) {
        outcome.transport = Transport::Error;
        return outcome;
    }
    wire::ExecuteRequest request;
    request.id = nextId_++;
    request.target = address_.target;
    request.lun = address_.lun;
    request.direction = direction;
    // The wire field is 32 bits and unsigned, so a negative time-out is sent as 0 rather than as a
    // huge number.
    request.timeoutMs = static_cast<std::uint32_t>(std::clamp<long long>(timeout_.count(), 0, 0xFFFFFFFF));
    // Sent for In as well, where it tells the server how many bytes are wanted although no data
    // follows.
    request.dataLength = static_cast<std::uint32_t>(data.size());
    request.cdb.assign(cdb.begin(), cdb.end());
    if (direction == Direction::Out) request.data.assign(data.begin(), data.end());
    if (wire::sendFrame(fd_.get(), wire::encode(request)) != wire::IoResult::Ok) {
        outcome.transport = Transport::Error;
        return outcome;
    }

    // Late replies to requests this endpoint already gave up on are skipped.
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    std::vector<std::uint8_t> body;
    for (;;) {
        // Measured against the fixed deadline, so skipped replies do not extend the wait. A
        // remainder of 0.4 ms counts as 1 ms, and a passed deadline as 0, which still picks up a
        // reply that has already arrived.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto r = wire::receiveFrame(fd_.get(), body, std::max(left, std::chrono::milliseconds(0)));
        if (r == wire::IoResult::TimedOut) {
            // The connection stays open after this; the reply may still come and is then dropped
            // by the id check of a later execute().
            outcome.transport = Transport::TimedOut;
            return outcome;
        }
        if (r != wire::IoResult::Ok) {
            outcome.transport = Transport::Error;
            return outcome;
        }
        auto reply = wire::decodeExecuteReply(body);
        if (!reply) {
            outcome.transport = Transport::Error;
            return outcome;
        }
        // If request 7 was given up and request 8 is waiting, a late reply 7 lands here and the
        // loop reads on.
        if (reply->id != request.id) continue;
        outcome = reply->outcome;
        if (direction == Direction::In) {
            // Bounded by the caller's buffer, whatever amount the server sent. The count is then
            // lowered to what was really copied: a reply claiming 96 bytes but carrying 36 reports
            // 36.
            std::size_t n = std::min(reply->data.size(), data.size());
            std::copy_n(reply->data.begin(), n, data.begin());
            outcome.transferred = std::min(outcome.transferred, n);
        } else {
            // For None the span was emptied above, so the count becomes 0.
            outcome.transferred = std::min(outcome.transferred, data.size());
        }
        return outcome;
    }
}

} // namespace tovarin::scsi
