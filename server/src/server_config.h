// tvscand's settings: the command line over the configuration file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace tovarin::tvscand {

// An address to listen on.
struct Endpoint {
    std::string host; // numeric IPv4 or IPv6 address
    std::uint16_t port = 0;
};

// A network clients may come from: `bits` leading bits of `address` (IPv4 in the IPv4-mapped form).
struct Network {
    std::uint8_t address[16]{};
    unsigned bits = 0;
    // Whether `peer` (IPv4 or IPv6) lies in the network.
    [[nodiscard]] bool contains(const sockaddr* peer) const;
};

struct ServerConfig {
    bool help = false;
    bool version = false;
    std::vector<Endpoint> listen;   // empty: 127.0.0.1:8090
    std::vector<Network> allow;     // empty: loopback only
    bool allowLocalNetworks = false; // "local": the networks of the interfaces listened on
    std::string name;                // shown to clients; empty: the scanner's make and model
    std::string colourProfile;       // scanner profile for colour pages, as tvscan --colour-profile
    std::string library;             // libscanlink32.so; empty: the loader's search
    std::string spool;               // folder for pages waiting to be fetched; empty: a private one
    bool announce = true;            // DNS service discovery through the Avahi daemon
    unsigned jobKeepSeconds = 300;   // finished jobs stay listed this long
};

// Parses "ADDR:PORT", "[ADDR6]:PORT" or ":PORT" (all addresses); nothing when malformed.
std::optional<Endpoint> parseEndpoint(const std::string& text);
// Parses "ADDR/BITS" or a single address; nothing when malformed.
std::optional<Network> parseNetwork(const std::string& text);

// Reads the settings of `path` into `config` ("key value" lines, '#' comments). A missing file is
// fine only when `optional`. False with a reason naming the file and line.
bool readConfigFile(const std::string& path, bool optional, ServerConfig& config, std::string& error);

// The command line after the program name, read over the configuration file it names (--config)
// or the system one. Nothing and a reason on a bad command line or file.
std::optional<ServerConfig> parseCommandLine(const std::vector<std::string>& args, std::string& error);

std::string usage();

// The networks of the local interfaces that carry one of `listen`'s addresses (every interface
// for an unspecified address).
std::vector<Network> interfaceNetworks(const std::vector<Endpoint>& listen);

} // namespace tovarin::tvscand
