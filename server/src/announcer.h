// DNS service discovery of the scan service (_uscan._tcp) through the system's Avahi daemon.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tovarin::tvscand {

struct Announcement {
    std::string name;   // instance name
    std::uint16_t port = 0;
    int interfaceIndex = -1; // -1: every interface
    // TXT keys and values; adminurl and representation may hold "{host}" for the host's own name.
    std::vector<std::pair<std::string, std::string>> txt;
};

class Announcer {
public:
    // `log` hears the one-line notes (daemon missing, published, name collision).
    explicit Announcer(std::function<void(const std::string&)> log);
    ~Announcer();
    Announcer(const Announcer&) = delete;
    Announcer& operator=(const Announcer&) = delete;

    // Starts talking to the daemon in the background; the service is published once it runs and
    // again whenever the daemon comes back. False when the client library cannot start at all.
    bool start();
    // Publishes `what` in place of what was published (none: withdraws).
    void publish(const Announcement& what);
    void withdraw();

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace tovarin::tvscand
