// The virtual device server: virtual buses and still-image nodes as Unix sockets in the device folder.
#pragma once

#include "scsi/endpoint.h"
#include "tvemu/config.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tovarin::tvemu {

// Builds one device from its spec (the emulator's factory in the program, fakes in tests).
using DeviceFactory =
    std::function<std::unique_ptr<scsi::Endpoint>(std::string_view spec, std::string& error)>;

class Server {
public:
    Server(ServerConfig config, DeviceFactory factory);
    ~Server(); // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Builds the devices, binds every socket and starts serving. On failure nothing is left behind
    // and `error` says why. A socket path that another live server answers on is an error; a stale
    // socket file is replaced; any other file in the way is an error. The device folder must belong
    // to this user (or root) and be closed to writes by others (the group may write when it is the
    // user's own group); the sockets are made mode 0600, so only this user can drive the devices.
    [[nodiscard]] bool start(std::string& error);
    // Closes every connection, waits for the connection threads and removes the sockets it made.
    // A command still running on a device is finished first.
    void stop();

    // The folder the sockets live in (after start()).
    [[nodiscard]] const std::filesystem::path& deviceDir() const;
    // Commands executed so far, all devices together.
    [[nodiscard]] std::size_t commandCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tovarin::tvemu
