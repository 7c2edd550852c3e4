// Encoding, decoding and transfer of the virtual device server's frames.
#include "scsi/wire.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace tovarin::scsi::wire {

namespace {

// Builds one frame: four bytes are reserved for the length, the kind and fields are appended, and
// finish() fills in the length. finish() moves the buffer out, so a Writer serves for a single
// frame.
class Writer {
public:
    explicit Writer(Kind kind) { bytes_.resize(4); u8(static_cast<std::uint8_t>(kind)); }
    void u8(std::uint8_t v) { bytes_.push_back(v); }
    void u32(std::uint32_t v) {
        // Lowest byte first, whatever the host's byte order: 0x0102 becomes 02 01 00 00.
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void raw(std::span<const std::uint8_t> v) { bytes_.insert(bytes_.end(), v.begin(), v.end()); }
    std::vector<std::uint8_t> finish() {
        // The prefix does not count itself. A Hello has a kind byte and a 4-byte version, so its
        // length is 5 and the whole frame 9 bytes.
        auto length = static_cast<std::uint32_t>(bytes_.size() - 4);
        for (int i = 0; i < 4; ++i) bytes_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
        return std::move(bytes_);
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// Bounds-checked cursor over a frame body. A failed read clears ok_ for good, so later reads fail
// too and a decoder can chain them and test the result once.
class Reader {
public:
    Reader(std::span<const std::uint8_t> body, Kind kind) : body_(body) {
        ok_ = !body_.empty() && body_[0] == static_cast<std::uint8_t>(kind);
        // Set even for an empty body, where it lies past the end; ok_ is false then and stops the
        // reads before they use it.
        pos_ = 1;
    }
    bool u8(std::uint8_t& v) {
        if (!ok_ || pos_ + 1 > body_.size()) return ok_ = false;
        v = body_[pos_++];
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (!ok_ || pos_ + 4 > body_.size()) return ok_ = false;
        v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(body_[pos_++]) << (8 * i);
        return true;
    }
    bool raw(std::size_t n, std::vector<std::uint8_t>& out) {
        // Compared by subtraction so that a huge n from the wire cannot overflow pos_ + n. The ok_
        // test must come first: with an empty body the subtraction itself would wrap.
        if (!ok_ || n > body_.size() - pos_) return ok_ = false;
        out.assign(body_.begin() + static_cast<std::ptrdiff_t>(pos_),
                   body_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return true;
    }
    [[nodiscard]] bool ok() const { return ok_; }
    // Decoders finish with this, so a frame with bytes left over is rejected.
    [[nodiscard]] bool atEnd() const { return ok_ && pos_ == body_.size(); }

private:
    std::span<const std::uint8_t> body_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// Relies on the enumerators running from 0 without gaps and Out being the last; a new one after it
// must be reflected here. validTransport() depends on Error in the same way.
bool validDirection(std::uint8_t d) { return d <= static_cast<std::uint8_t>(Direction::Out); }
bool validTransport(std::uint8_t t) { return t <= static_cast<std::uint8_t>(Transport::Error); }

} // namespace

std::filesystem::path busSocketPath(const std::filesystem::path& deviceDir, std::uint8_t bus) {
    return deviceDir / ("ScsiBus" + std::to_string(bus));
}

std::optional<std::uint8_t> busNumberOf(std::string_view fileName) {
    constexpr std::string_view prefix = "ScsiBus";
    if (!fileName.starts_with(prefix)) return std::nullopt;
    auto digits = fileName.substr(prefix.size());
    // Refusing leading zeros gives each bus one accepted name, the one busSocketPath() produces:
    // "ScsiBus7" passes, "ScsiBus07" does not.
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first non-digit without an error, so "12a" is caught by the end
    // check. The range check turns away 256 to 999, which three digits still allow.
    if (ec != std::errc() || end != digits.data() + digits.size() || value > 255) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

std::vector<std::uint8_t> encodeHello() {
    Writer w(Kind::Hello);
    w.u32(kVersion);
    return w.finish();
}

std::vector<std::uint8_t> encode(const HelloReply& reply) {
    Writer w(Kind::HelloReply);
    w.u8(reply.host);
    w.u8(reply.isBus ? 1 : 0);
    w.u8(static_cast<std::uint8_t>(reply.devices.size()));
    for (const auto& d : reply.devices) {
        w.u8(d.target);
        w.u8(d.lun);
        w.u8(d.deviceType);
    }
    return w.finish();
}

// The field order is the format and must match decodeExecuteRequest(). The fixed part with the
// kind byte takes 17 bytes, so an In request with a 6-byte CDB has a 23-byte body.
std::vector<std::uint8_t> encode(const ExecuteRequest& request) {
    Writer w(Kind::Execute);
    w.u32(request.id);
    w.u8(request.target);
    w.u8(request.lun);
    w.u8(static_cast<std::uint8_t>(request.direction));
    w.u8(static_cast<std::uint8_t>(request.cdb.size()));
    w.u32(request.timeoutMs);
    w.u32(request.dataLength);
    w.raw(request.cdb);
    if (request.direction == Direction::Out) w.raw(request.data);
    return w.finish();
}

std::vector<std::uint8_t> encode(const ExecuteReply& reply) {
    Writer w(Kind::ExecuteReply);
    w.u32(reply.id);
    w.u8(static_cast<std::uint8_t>(reply.outcome.transport));
    w.u8(reply.outcome.status);
    w.u8(reply.outcome.senseLength);
    // Written apart from the data length below, because an Out command reports bytes moved while
    // its reply carries no data.
    w.u32(static_cast<std::uint32_t>(reply.outcome.transferred));
    w.raw(std::span(reply.outcome.sense).first(std::min<std::size_t>(reply.outcome.senseLength, kMaxSense)));
    w.u32(static_cast<std::uint32_t>(reply.data.size()));
    w.raw(reply.data);
    return w.finish();
}

std::optional<Kind> kindOf(std::span<const std::uint8_t> body) {
    if (body.empty()) return std::nullopt;
    // Needs the Kind values to stay consecutive from Hello to ExecuteReply. The fields behind the
    // kind byte are not looked at.
    if (body[0] < static_cast<std::uint8_t>(Kind::Hello) || body[0] > static_cast<std::uint8_t>(Kind::ExecuteReply))
        return std::nullopt;
    return static_cast<Kind>(body[0]);
}

bool decodeHello(std::span<const std::uint8_t> body, std::uint32_t& version) {
    Reader r(body, Kind::Hello);
    // The version is only handed back; comparing it with kVersion is up to the caller.
    return r.u32(version) && r.atEnd();
}

std::optional<HelloReply> decodeHelloReply(std::span<const std::uint8_t> body) {
    Reader r(body, Kind::HelloReply);
    HelloReply reply;
    std::uint8_t isBus = 0, count = 0;
    if (!r.u8(reply.host) || !r.u8(isBus) || !r.u8(count) || isBus > 1) return std::nullopt;
    reply.isBus = isBus == 1;
    for (unsigned i = 0; i < count; ++i) {
        DeviceEntry d;
        if (!r.u8(d.target) || !r.u8(d.lun) || !r.u8(d.deviceType)) return std::nullopt;
        reply.devices.push_back(d);
    }
    // A bus may list no device at all, but a node must list exactly one. SocketEndpoint::connect()
    // takes the first entry of a node greeting on the strength of this check.
    if (!r.atEnd() || (!reply.isBus && reply.devices.size() != 1)) return std::nullopt;
    return reply;
}

std::optional<ExecuteRequest> decodeExecuteRequest(std::span<const std::uint8_t> body) {
    Reader r(body, Kind::Execute);
    ExecuteRequest q;
    std::uint8_t direction = 0, cdbLength = 0;
    if (!r.u32(q.id) || !r.u8(q.target) || !r.u8(q.lun) || !r.u8(direction) || !r.u8(cdbLength) ||
        !r.u32(q.timeoutMs) || !r.u32(q.dataLength))
        return std::nullopt;
    // Checked before the cast and before the variable-length reads, so that direction becomes a
    // real enumerator and the lengths used below are within their limits.
    if (!validDirection(direction) || cdbLength == 0 || cdbLength > 16 || q.dataLength > kMaxData)
        return std::nullopt;
    q.direction = static_cast<Direction>(direction);
    if (!r.raw(cdbLength, q.cdb)) return std::nullopt;
    // For In, dataLength is only the wanted amount, so no data bytes are expected and atEnd()
    // rejects a frame that has some.
    if (q.direction == Direction::Out && !r.raw(q.dataLength, q.data)) return std::nullopt;
    if (!r.atEnd()) return std::nullopt;
    return q;
}

std::optional<ExecuteReply> decodeExecuteReply(std::span<const std::uint8_t> body) {
    Reader r(body, Kind::ExecuteReply);
    ExecuteReply p;
    std::uint8_t transport = 0, senseLength = 0;
    std::uint32_t transferred = 0, dataLength = 0;
    if (!r.u32(p.id) || !r.u8(transport) || !r.u8(p.outcome.status) || !r.u8(senseLength) || !r.u32(transferred))
        return std::nullopt;
    // The sense bound protects the copy into the fixed-size array further down.
    if (!validTransport(transport) || senseLength > kMaxSense) return std::nullopt;
    std::vector<std::uint8_t> sense;
    if (!r.raw(senseLength, sense) || !r.u32(dataLength) || !r.raw(dataLength, p.data) || !r.atEnd())
        return std::nullopt;
    // Data may be shorter than the reported count but not longer; execute() then lowers the count
    // to what it copied.
    if (dataLength > transferred) return std::nullopt;
    p.outcome.transport = static_cast<Transport>(transport);
    p.outcome.senseLength = senseLength;
    std::copy(sense.begin(), sense.end(), p.outcome.sense.begin());
    p.outcome.transferred = transferred;
    return p;
}

// Loops because send() on a stream may accept only part of the buffer; done marks where the next
// call continues. A peer that has gone gives Closed, since MSG_NOSIGNAL turns the signal into
// EPIPE.
IoResult sendFrame(int fd, std::span<const std::uint8_t> frame) {
    std::size_t done = 0;
    while (done < frame.size()) {
        ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return (errno == EPIPE || errno == ECONNRESET) ? IoResult::Closed : IoResult::Error;
        }
        done += static_cast<std::size_t>(n);
    }
    return IoResult::Ok;
}

namespace {

using Clock = std::chrono::steady_clock;

// Fills exactly size bytes or reports why not. With a deadline it polls before each recv();
// without one it goes straight to recv() and blocks there.
IoResult readExact(int fd, std::uint8_t* out, std::size_t size, std::optional<Clock::time_point> deadline) {
    std::size_t done = 0;
    while (done < size) {
        if (deadline) {
            // Rounded up, so that the wait never ends before the deadline.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            // A passed deadline still polls once with 0, so bytes that have already arrived are
            // taken rather than reported as a time-out.
            if (left < 0) left = 0;
            pollfd p{fd, POLLIN, 0};
            // poll() takes an int, so longer waits are cut to 0x7FFFFFFF ms, about 24 days.
            int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 0x7FFFFFFF)));
            if (r < 0) {
                if (errno == EINTR) continue;
                return IoResult::Error;
            }
            if (r == 0) {
                // A cut wait can end before the deadline, in which case the loop computes the
                // remainder and polls again.
                if (Clock::now() < *deadline) continue;
                return IoResult::TimedOut;
            }
        }
        ssize_t n = ::recv(fd, out + done, size - done, 0);
        // At least one byte was asked for, so 0 means the stream has ended, either by the peer or
        // by the shutdown in SocketEndpoint::cancel().
        if (n == 0) return IoResult::Closed;
        if (n < 0) {
            // Nothing was consumed in these cases, so the loop retries from the same position,
            // with a new poll if there is a deadline.
            if (errno == EINTR || errno == EAGAIN) continue;
            return errno == ECONNRESET ? IoResult::Closed : IoResult::Error;
        }
        done += static_cast<std::size_t>(n);
    }
    return IoResult::Ok;
}

} // namespace

IoResult receiveFrame(int fd, std::vector<std::uint8_t>& body, std::optional<std::chrono::milliseconds> timeout) {
    std::optional<Clock::time_point> deadline;
    // Made absolute once, so that interrupted or partial reads of the prefix do not restart the
    // wait.
    if (timeout) deadline = Clock::now() + *timeout;
    std::uint8_t prefix[4];
    if (auto r = readExact(fd, prefix, sizeof prefix, deadline); r != IoResult::Ok) return r;
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(prefix[i]) << (8 * i);
    // Tested before the resize, so a corrupt prefix cannot ask for up to 4 GB. A length of 0 would
    // leave no room for the kind byte.
    if (length == 0 || length > kMaxFrame) return IoResult::Error;
    body.resize(length);
    // A frame that has begun is read whole: giving up halfway would leave the stream out of step.
    return readExact(fd, body.data(), length, std::nullopt);
}

} // namespace tovarin::scsi::wire
