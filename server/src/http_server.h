// The HTTP transport (libmicrohttpd): one daemon per listening address, a thread per connection,
// bounded requests, time-outs for idle and trickling clients, and the allow list of client networks.
#pragma once

#include "escl_service.h"
#include "request_deadline.h"
#include "server_config.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct MHD_Daemon;

namespace tovarin::tvscand {

// Limits every connection is held to.
constexpr unsigned kConnectionLimit = 200;       // open connections in all
constexpr unsigned kIdleTimeoutSeconds = 15;     // a connection that sends nothing this long is closed
constexpr std::size_t kRequestMemory = 32 * 1024; // request line and headers
constexpr unsigned kRequestDeadlineSeconds = 30; // for a request to arrive whole, however it trickles

class HttpServer {
public:
    // `allow`: client networks besides loopback. The service outlives the server.
    HttpServer(EsclService& service, std::vector<Network> allow);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on every endpoint; false with a reason (the ones started are stopped again).
    bool start(const std::vector<Endpoint>& endpoints, std::string& error);
    // The ports actually bound, in the order of the endpoints (a port 0 gets a free one).
    [[nodiscard]] const std::vector<std::uint16_t>& ports() const { return ports_; }
    void stop();

    // Whether a client at `peer` may be served.
    [[nodiscard]] bool allowed(const struct sockaddr* peer) const;
    [[nodiscard]] EsclService& service() { return service_; }
    [[nodiscard]] RequestDeadline& deadline() { return deadline_; }

private:
    EsclService& service_;
    const std::vector<Network> allow_;
    RequestDeadline deadline_{std::chrono::seconds(kRequestDeadlineSeconds)};
    std::vector<MHD_Daemon*> daemons_;
    std::vector<std::uint16_t> ports_;
};

} // namespace tovarin::tvscand
