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
        if (!l.fd || ::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            error = l.path.string() + ": " + std::strerror(errno);
            return false;
        }
        created.push_back(l.path);
        if (::listen(l.fd.get(), 64) != 0) {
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
            if (wire::receiveFrame(fd, body) != wire::IoResult::Ok) return;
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

    void acceptLoop() {
        std::vector<pollfd> fds;
        fds.push_back(pollfd{wakeRead.get(), POLLIN, 0});
        for (const auto& l : listeners) fds.push_back(pollfd{l.fd.get(), POLLIN, 0});
        while (!stopping) {
            int r = ::poll(fds.data(), fds.size(), 1000);
            if (r < 0 && errno != EINTR) return;
            reapConnections();
            if (r <= 0 || (fds[0].revents & POLLIN)) continue;
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                const Listener& l = listeners[i - 1];
                std::lock_guard lock(connectionsLock);
                auto& conn = connections.emplace_back();
                conn.fd = platform::UniqueFd(c);
                conn.thread = std::thread([this, &l, &conn] {
                    serve(l, conn.fd.get());
                    conn.done = true;
                });
            }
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
    fs::create_directories(m.dir, ec);
    if (ec) {
        error = m.dir.string() + ": " + ec.message();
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
    m.cleanup();
    m.running = false;
}

} // namespace tovarin::tvemu
