// Serving virtual devices over Unix sockets: one thread per connection, one lock per device.
#include "tvemu/server.h"

#include "platform/locations.h"
#include "platform/unique_fd.h"
#include "scsi/wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace tovarin::tvemu {

namespace fs = std::filesystem;
namespace wire = scsi::wire;

namespace {

constexpr std::uint8_t kTypeUnknown = 0x1F;

struct Device {
    std::uint8_t bus = 0;
    std::uint8_t target = 0;
    std::string spec;
    std::uint8_t deviceType = kTypeUnknown;
    bool present = true; // answers at all
    std::unique_ptr<scsi::Endpoint> endpoint;
    std::mutex lock; // devices serve one thread at a time
};

struct Listener {
    fs::path path;
    platform::UniqueFd fd;
    std::uint8_t bus = 0;
    Device* node = nullptr; // null: the whole bus
    std::string label;      // for the log
};

struct Connection {
    platform::UniqueFd fd;
    std::thread thread;
    std::atomic<bool> done{false};
};

// The peripheral type from INQUIRY byte 0, asked of a throwaway twin so that the served device
// sees no command it was not sent (its faults and command counts stay as configured). Null when
// nothing answers at all: such a device is left out of its bus's inventory.
std::optional<std::uint8_t> probeDeviceType(const DeviceFactory& factory, const std::string& spec) {
    std::string error;
    auto twin = factory(spec, error);
    if (!twin) return kTypeUnknown;
    twin->setTimeout(std::chrono::milliseconds(0));
    const std::uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    std::array<std::uint8_t, 36> data{};
    // Two tries: a fault on the first INQUIRY must not hide the type.
    for (int i = 0; i < 2; ++i) {
        auto outcome = twin->execute(inquiry, scsi::Direction::In, data);
        if (outcome.transport == scsi::Transport::NoDevice) return std::nullopt;
        if (outcome.good() && outcome.transferred >= 1) return data[0] & 0x1F;
    }
    return kTypeUnknown;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string s;
    char b[4];
    for (auto v : bytes) {
        std::snprintf(b, sizeof b, s.empty() ? "%02X" : " %02X", v);
        s += b;
    }
    return s;
}

const char* transportName(scsi::Transport t) {
    switch (t) {
    case scsi::Transport::Ok: return "ok";
    case scsi::Transport::NoDevice: return "no-device";
    case scsi::Transport::TimedOut: return "never-completed";
    case scsi::Transport::Error: return "error";
    }
    return "?";
}

const char* directionName(scsi::Direction d) {
    switch (d) {
    case scsi::Direction::In: return "in";
    case scsi::Direction::Out: return "out";
    case scsi::Direction::None: break;
    }
    return "none";
}

// Reads up to `size` bytes once some are there, waiting at most `limit` (none: no limit) for them.
wire::IoResult readSome(int fd, std::uint8_t* out, std::size_t size, std::optional<std::chrono::milliseconds> limit,
                        std::size_t& got) {
    got = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
    for (;;) {
        int wait = -1;
        if (limit) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait = static_cast<int>(std::clamp<long long>(left.count(), 0, 0x7FFFFFFF));
        }
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return wire::IoResult::Error;
        if (r == 0) return wire::IoResult::TimedOut;
        const ssize_t n = ::recv(fd, out, size, 0);
        if (n == 0) return wire::IoResult::Closed;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return errno == ECONNRESET ? wire::IoResult::Closed : wire::IoResult::Error;
        }
        got = static_cast<std::size_t>(n);
        return wire::IoResult::Ok;
    }
}

// Reads one frame body. A client may wait as long as it likes between frames, but once a frame has
// begun every pause must be shorter than `stall`. Memory follows the bytes that came, not the
// length the prefix announced, so clients that announce large frames and stop pin nothing.
wire::IoResult receiveFrame(int fd, std::vector<std::uint8_t>& body, std::chrono::milliseconds stall) {
    std::uint8_t prefix[4];
    std::size_t have = 0;
    while (have < sizeof prefix) {
        std::size_t got = 0;
        const auto r = readSome(fd, prefix + have, sizeof prefix - have,
                                have == 0 ? std::nullopt : std::optional(stall), got);
        if (r != wire::IoResult::Ok) return r;
        have += got;
    }
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(prefix[i]) << (8 * i);
    if (length == 0 || length > wire::kMaxFrame) return wire::IoResult::Error;
    body.clear();
    std::vector<std::uint8_t> chunk(std::min<std::size_t>(length, 64 * 1024));
    while (body.size() < length) {
        std::size_t got = 0;
        const auto r = readSome(fd, chunk.data(), std::min(chunk.size(), length - body.size()), stall, got);
        if (r != wire::IoResult::Ok) return r;
        body.insert(body.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    }
    return wire::IoResult::Ok;
}

// Why `dir` must not hold the sockets, or empty: others could plant nodes there or remove ours.
std::string unsafeFolder(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "not a folder";
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return "belongs to user " + std::to_string(st.st_uid) + ", neither this user nor root";
    if ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid()))
        return "other users may write in it";
    return {};
}

// A socket file left by a server that is gone may be replaced; a live one or any other file not.
bool clearSocketPath(const fs::path& path, std::string& error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        error = path.string() + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        error = path.string() + " exists and is not a socket";
        return false;
    }
    platform::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.native().size() + 1);
    if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        error = path.string() + " is served by another running server";
        return false;
    }
    ::unlink(path.c_str());
    return true;
}

} // namespace

struct Server::Impl {
    ServerConfig config;
    DeviceFactory factory;
    fs::path dir;
    std::list<Device> devices;
    std::vector<Listener> listeners;
    std::vector<fs::path> created;
    platform::UniqueFd wakeRead, wakeWrite;
    platform::UniqueFd spare; // kept for when the descriptors run out
    std::thread acceptThread;
    std::mutex connectionsLock;
    std::list<Connection> connections;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> commands{0};
    bool running = false;

    std::mutex logLock;
    std::FILE* log = nullptr;
    bool ownLog = false;

    Device* findDevice(std::uint8_t bus, std::uint8_t target) {
        for (auto& d : devices)
            if (d.bus == bus && d.target == target) return &d;
        return nullptr;
    }

    bool bindListener(Listener& l, std::string& error) {
        if (!clearSocketPath(l.path, error)) return false;
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        if (l.path.native().size() >= sizeof sa.sun_path) {
            error = l.path.string() + ": path too long for a socket";
            return false;
        }
        std::memcpy(sa.sun_path, l.path.c_str(), l.path.native().size() + 1);
        l.fd = platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        // Mode 0600 whatever the umask: whoever may connect drives the devices. The mode is set
        // before listen(), so nobody can connect while it is still open.
        if (!l.fd || ::fchmod(l.fd.get(), 0600) != 0 ||
            ::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            error = l.path.string() + ": " + std::strerror(errno);
            return false;
        }
        created.push_back(l.path);
        if (::chmod(l.path.c_str(), 0600) != 0 || ::listen(l.fd.get(), 64) != 0) {
            error = l.path.string() + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    wire::HelloReply greeting(const Listener& l) const {
        wire::HelloReply reply;
        reply.host = l.bus;
        reply.isBus = l.node == nullptr;
        for (const auto& d : devices)
            if ((l.node == nullptr && d.bus == l.bus && d.present) || l.node == &d)
                reply.devices.push_back(wire::DeviceEntry{d.target, 0, d.deviceType});
        std::sort(reply.devices.begin(), reply.devices.end(),
                  [](const auto& a, const auto& b) { return a.target < b.target; });
        return reply;
    }

    void writeLog(const Listener& l, const wire::ExecuteRequest& q, const scsi::Outcome& o) {
        if (log == nullptr) return;
        std::lock_guard lock(logLock);
        std::fprintf(log, "%s bus %u target %u: %s %s %u -> %s status 0x%02X moved %zu", l.label.c_str(),
                     unsigned(l.bus), unsigned(l.node ? l.node->target : q.target), hex(q.cdb).c_str(),
                     directionName(q.direction), q.dataLength, transportName(o.transport), o.status, o.transferred);
        if (o.senseLength > 0)
            std::fprintf(log, " sense %s", hex(std::span(o.sense).first(o.senseLength)).c_str());
        std::fputc('\n', log);
        std::fflush(log);
    }

    void serve(const Listener& l, int fd) {
        std::vector<std::uint8_t> body;
        while (!stopping) {
            if (receiveFrame(fd, body, config.stallTimeout) != wire::IoResult::Ok) return;
            auto kind = wire::kindOf(body);
            if (kind == wire::Kind::Hello) {
                std::uint32_t version = 0;
                if (!wire::decodeHello(body, version) || version != wire::kVersion) return;
                if (wire::sendFrame(fd, wire::encode(greeting(l))) != wire::IoResult::Ok) return;
                continue;
            }
            if (kind != wire::Kind::Execute) return;
            auto request = wire::decodeExecuteRequest(body);
            if (!request) return;

            wire::ExecuteReply reply;
            reply.id = request->id;
            Device* device = l.node ? l.node : (request->lun == 0 ? findDevice(l.bus, request->target) : nullptr);
            if (device == nullptr) {
                reply.outcome.transport = scsi::Transport::NoDevice;
            } else {
                std::vector<std::uint8_t> buffer = request->direction == scsi::Direction::Out
                                                       ? std::move(request->data)
                                                       : std::vector<std::uint8_t>(request->dataLength);
                {
                    std::lock_guard lock(device->lock);
                    // The client alone waits out a command that never completes; a device that
                    // slept on it here would hold its lock and delay the server's shutdown.
                    device->endpoint->setTimeout(std::chrono::milliseconds(0));
                    reply.outcome = device->endpoint->execute(request->cdb, request->direction, buffer);
                }
                reply.outcome.transferred = std::min(reply.outcome.transferred, buffer.size());
                if (request->direction == scsi::Direction::In)
                    reply.data.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(reply.outcome.transferred));
            }
            ++commands;
            writeLog(l, *request, reply.outcome);
            // A command the device never completed gets no answer: the client waits until its own
            // time-out, as it would with a real target.
            if (reply.outcome.transport == scsi::Transport::TimedOut) continue;
            if (wire::sendFrame(fd, wire::encode(reply)) != wire::IoResult::Ok) return;
        }
    }

    void reapConnections() {
        std::lock_guard lock(connectionsLock);
        for (auto it = connections.begin(); it != connections.end();) {
            if (it->done) {
                it->thread.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Sleeps up to `pause` unless stop() wakes it.
    void backOff(std::chrono::milliseconds pause) {
        pollfd p{wakeRead.get(), POLLIN, 0};
        (void)::poll(&p, 1, static_cast<int>(pause.count()));
    }

    // Accepts one pending connection of `l`. Out of descriptors, the spare one is given up to take
    // the connection and close it, so that the listener does not stay readable and spin the loop.
    void acceptOne(const Listener& l) {
        int c = ::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return;
            if ((errno == EMFILE || errno == ENFILE) && spare) {
                spare.reset();
                platform::UniqueFd refused(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
                refused.reset();
                spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
                if (spare) return;
            }
            // Nothing to close: wait a little for clients to leave.
            backOff(std::chrono::milliseconds(100));
            return;
        }
        platform::UniqueFd accepted(c);
        // A client that stops taking its reply is dropped like one that stops sending a frame.
        const auto stall = std::chrono::duration_cast<std::chrono::microseconds>(config.stallTimeout);
        const timeval limit{static_cast<time_t>(stall.count() / 1000000), static_cast<suseconds_t>(stall.count() % 1000000)};
        (void)::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        std::lock_guard lock(connectionsLock);
        if (connections.size() >= config.maxConnections) return; // closed at once
        auto& conn = connections.emplace_back();
        conn.fd = std::move(accepted);
        try {
            conn.thread = std::thread([this, &l, &conn] {
                serve(l, conn.fd.get());
                // The client learns at once that it was dropped; the descriptor goes at the reaping.
                ::shutdown(conn.fd.get(), SHUT_RDWR);
                conn.done = true;
            });
        } catch (const std::system_error&) {
            connections.pop_back(); // no thread to be had: the client is refused
        }
    }

    void acceptLoop() {
        std::vector<pollfd> fds;
        fds.push_back(pollfd{wakeRead.get(), POLLIN, 0});
        for (const auto& l : listeners) fds.push_back(pollfd{l.fd.get(), POLLIN, 0});
        while (!stopping) {
            int r = ::poll(fds.data(), fds.size(), 1000);
            if (r < 0 && errno != EINTR) return;
            reapConnections();
            if (!spare) spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (r <= 0 || (fds[0].revents & POLLIN)) continue;
            for (std::size_t i = 1; i < fds.size() && !stopping; ++i)
                if (fds[i].revents & POLLIN) acceptOne(listeners[i - 1]);
        }
    }

    void cleanup() {
        for (const auto& p : created) ::unlink(p.c_str());
        created.clear();
        listeners.clear();
        devices.clear();
        if (log != nullptr && ownLog) std::fclose(log);
        log = nullptr;
    }
};

Server::Server(ServerConfig config, DeviceFactory factory) : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
    impl_->factory = std::move(factory);
}

Server::~Server() { stop(); }

const fs::path& Server::deviceDir() const { return impl_->dir; }

std::size_t Server::commandCount() const { return impl_->commands; }

bool Server::start(std::string& error) {
    Impl& m = *impl_;
    if (m.running) {
        error = "already serving";
        return false;
    }
    m.stopping = false;
    m.dir = m.config.deviceDir.empty() ? platform::deviceDir() : m.config.deviceDir;
    std::error_code ec;
    if (!fs::exists(m.dir, ec)) {
        fs::create_directories(m.dir, ec);
        // Whatever the umask: only we write in a folder we made.
        if (!ec) fs::permissions(m.dir, fs::perms(0755), ec);
        if (ec) {
            error = m.dir.string() + ": " + ec.message();
            return false;
        }
    }
    if (const auto why = unsafeFolder(m.dir); !why.empty()) {
        error = m.dir.string() + ": " + why + "; the devices are not served there";
        return false;
    }

    for (const auto& bus : m.config.buses)
        for (const auto& dc : bus.devices) {
            auto& d = m.devices.emplace_back();
            d.bus = bus.bus;
            d.target = dc.target;
            d.spec = dc.spec;
            std::string why;
            d.endpoint = m.factory(dc.spec, why);
            if (!d.endpoint) {
                error = "device \"" + dc.spec + "\" at bus " + std::to_string(bus.bus) + " target " +
                        std::to_string(dc.target) + ": " + (why.empty() ? "cannot be created" : why);
                m.cleanup();
                return false;
            }
            auto type = probeDeviceType(m.factory, dc.spec);
            d.present = type.has_value();
            d.deviceType = type.value_or(kTypeUnknown);
        }
    m.devices.sort([](const Device& a, const Device& b) { return a.bus != b.bus ? a.bus < b.bus : a.target < b.target; });

    if (!m.config.logFile.empty()) {
        if (m.config.logFile == "-") {
            m.log = stderr;
        } else {
            m.log = std::fopen(m.config.logFile.c_str(), "a");
            if (m.log == nullptr) {
                error = m.config.logFile.string() + ": " + std::strerror(errno);
                m.cleanup();
                return false;
            }
            m.ownLog = true;
        }
    }

    for (const auto& bus : m.config.buses) {
        auto& l = m.listeners.emplace_back();
        l.path = wire::busSocketPath(m.dir, bus.bus);
        l.bus = bus.bus;
        l.label = l.path.filename().string();
    }
    std::vector<NodeConfig> nodes = m.config.nodes;
    if (nodes.empty() && m.config.autoNodes) {
        unsigned n = 0;
        for (const auto& d : m.devices)
            if (d.deviceType == 6) nodes.push_back(NodeConfig{"Scanner" + std::to_string(n++), d.bus, d.target});
    }
    for (const auto& nc : nodes) {
        Device* d = m.findDevice(nc.bus, nc.target);
        if (d == nullptr) {
            error = "node " + nc.name + ": no device at bus " + std::to_string(nc.bus) + " target " +
                    std::to_string(nc.target);
            m.cleanup();
            return false;
        }
        auto& l = m.listeners.emplace_back();
        l.path = m.dir / nc.name;
        l.bus = nc.bus;
        l.node = d;
        l.label = nc.name;
    }
    for (auto& l : m.listeners)
        if (!m.bindListener(l, error)) {
            m.cleanup();
            return false;
        }

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        m.cleanup();
        return false;
    }
    m.wakeRead = platform::UniqueFd(pipeFds[0]);
    m.spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    m.wakeWrite = platform::UniqueFd(pipeFds[1]);
    m.acceptThread = std::thread([&m] { m.acceptLoop(); });
    m.running = true;
    return true;
}

void Server::stop() {
    Impl& m = *impl_;
    if (!m.running) return;
    m.stopping = true;
    const char b = 1;
    [[maybe_unused]] auto n = ::write(m.wakeWrite.get(), &b, 1);
    m.acceptThread.join();
    {
        std::lock_guard lock(m.connectionsLock);
        for (auto& c : m.connections) ::shutdown(c.fd.get(), SHUT_RDWR);
    }
    for (auto& c : m.connections) c.thread.join();
    m.connections.clear();
    m.wakeRead.reset();
    m.wakeWrite.reset();
    m.spare.reset();
    m.cleanup();
    m.running = false;
}

} // namespace tovarin::tvemu
