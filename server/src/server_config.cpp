// tvscand's settings: the command line over the configuration file.
#include "server_config.h"

#include "tools/exit_codes.h"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace tovarin::tvscand {
namespace {

// Builds the server's configuration from a settings file and the command line. parseCommandLine()
// drives it: it finds the file, has readConfigFile() apply its lines, then applies the options,
// with one shared function checking keys and values from both. Addresses are compared as 16 bytes,
// IPv4 in its IPv6-mapped form, so that Network::contains() can treat peers of either family in
// one way. interfaceNetworks() works out the networks of the interfaces listened on, which is what
// the help text says the allow value local stands for.
constexpr const char* kSystemConfig = "/etc/tovarin/tvscand.conf";

bool toMapped(const char* text, std::uint8_t out[16], bool& v4)
{
    in_addr a4{};
    if (inet_pton(AF_INET, text, &a4) == 1) {
        std::memset(out, 0, 16);
        out[10] = out[11] = 0xff;
        std::memcpy(out + 12, &a4, 4);
        v4 = true;
        return true;
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, text, &a6) == 1) {
        std::memcpy(out, &a6, 16);
        v4 = false;
        return true;
    }
    return false;
}

std::optional<unsigned> number(const std::string& text, unsigned max)
{
    // Digits only, so signs and blanks are refused. Nine digits at most keep stoul from throwing
    // and the result, 999999999 or less, within 32 bits.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long v = std::stoul(text);
    if (v > max)
        return std::nullopt;
    return static_cast<unsigned>(v);
}

// One setting, from the file or the command line; false with a reason.
bool apply(ServerConfig& c, const std::string& key, const std::string& value, std::string& error)
{
    if (key == "listen") {
        const auto e = parseEndpoint(value);
        if (!e) {
            error = "listen: expected ADDR:PORT, got '" + value + "'";
            return false;
        }
        // Lists grow with each call while the single settings take the last value; dropping the
        // file's entries first is up to parseCommandLine().
        c.listen.push_back(*e);
    } else if (key == "allow") {
        if (value == "local") {
            c.allowLocalNetworks = true;
            return true;
        }
        const auto n = parseNetwork(value);
        if (!n) {
            error = "allow: expected ADDR/BITS or local, got '" + value + "'";
            return false;
        }
        c.allow.push_back(*n);
    } else if (key == "name") {
        if (value.empty() || value.size() > 63) {
            error = "name: 1 to 63 characters";
            return false;
        }
        c.name = value;
    } else if (key == "colour-profile") {
        c.colourProfile = value;
    } else if (key == "library") {
        c.library = value;
    } else if (key == "spool") {
        c.spool = value;
    } else if (key == "announce") {
        if (value != "yes" && value != "no") {
            error = "announce: yes or no";
            return false;
        }
        c.announce = value == "yes";
    } else if (key == "job-keep") {
        const auto v = number(value, 86400);
        if (!v) {
            error = "job-keep: seconds, at most 86400";
            return false;
        }
        c.jobKeepSeconds = *v;
    } else {
        error = "unknown setting '" + key + "'";
        return false;
    }
    return true;
}

} // namespace

bool Network::contains(const sockaddr* peer) const
{
    std::uint8_t a[16]{};
    if (peer->sa_family == AF_INET) {
        a[10] = a[11] = 0xff;
        std::memcpy(a + 12, &reinterpret_cast<const sockaddr_in*>(peer)->sin_addr, 4);
    } else if (peer->sa_family == AF_INET6) {
        std::memcpy(a, &reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr, 16);
    } else {
        return false;
    }
    unsigned left = bits;
    for (unsigned i = 0; i < 16 && left > 0; ++i) {
        const unsigned take = left >= 8 ? 8 : left;
        const std::uint8_t mask = static_cast<std::uint8_t>(0xff00u >> take);
        if ((a[i] & mask) != (address[i] & mask))
            return false;
        left -= take;
    }
    return true;
}

std::optional<Endpoint> parseEndpoint(const std::string& text)
{
    // The last colon parts off the port, so [::1]:8090 splits after the bracket. In ::1:8090 the
    // host still holds a colon without brackets, and it is refused.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return std::nullopt;
    std::string host = text.substr(0, colon);
    const auto port = number(text.substr(colon + 1), 65535);
    if (!port)
        return std::nullopt;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos)
        return std::nullopt; // IPv6 needs brackets
    if (host.empty())
        host = "::";
    std::uint8_t bytes[16];
    bool v4 = false;
    // Converted only to check the address; the endpoint keeps the text, which interfaceNetworks()
    // compares.
    if (!toMapped(host.c_str(), bytes, v4))
        return std::nullopt;
    return Endpoint{host, static_cast<std::uint16_t>(*port)};
}

std::optional<Network> parseNetwork(const std::string& text)
{
    const auto slash = text.find('/');
    const std::string host = text.substr(0, slash);
    Network n;
    bool v4 = false;
    if (!toMapped(host.c_str(), n.address, v4))
        return std::nullopt;
    unsigned bits = v4 ? 32 : 128;
    if (slash != std::string::npos) {
        const auto b = number(text.substr(slash + 1), bits);
        if (!b)
            return std::nullopt;
        bits = *b;
    }
    n.bits = v4 ? bits + 96 : bits;
    return n;
}

bool readConfigFile(const std::string& path, bool optional, ServerConfig& config, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        // optional forgives only a file that cannot be opened; a bad line in it is still an error.
        if (optional)
            return true;
        error = path + ": cannot be read";
        return false;
    }
    std::string line;
    for (unsigned n = 1; std::getline(in, line); ++n) {
        // A # anywhere starts a comment, so no value can contain one.
        if (const auto hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos)
            continue;
        const auto keyEnd = line.find_first_of(" \t", first);
        const std::string key = line.substr(first, keyEnd - first);
        std::string value;
        if (keyEnd != std::string::npos) {
            const auto v = line.find_first_not_of(" \t", keyEnd);
            if (v != std::string::npos)
                value = line.substr(v);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
            value.pop_back();
        if (!apply(config, key, value, error)) {
            error = path + ":" + std::to_string(n) + ": " + error;
            return false;
        }
    }
    return true;
}

std::optional<ServerConfig> parseCommandLine(const std::vector<std::string>& args, std::string& error)
{
    // The file first (the one named, else the system's when present), then the options over it;
    // an option given on the command line replaces the file's list rather than adding to it.
    std::string file = kSystemConfig;
    bool fileOptional = true;
    // Only looks for the file here, because its settings must be in place before any option is
    // applied. The last --config wins, and one without a value is left for the second pass to
    // report.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--config") {
            file = args[i + 1];
            fileOptional = false;
        }
    }
    ServerConfig config;
    if (!file.empty() && !readConfigFile(file, fileOptional, config, error))
        return std::nullopt;
    // The first --listen or --allow drops the file's entries and later ones add up: with a listen
    // line A in the file, --listen B --listen C leaves B and C.
    bool listenGiven = false, allowGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            config.help = true;
            continue;
        }
        if (a == "--version") {
            config.version = true;
            continue;
        }
        if (a == "--no-announce") {
            config.announce = false;
            continue;
        }
        static const char* const kValued[] = {"--config", "--listen", "--allow", "--name", "--colour-profile",
                                              "--library", "--spool", "--job-keep"};
        bool known = false;
        for (const char* v : kValued)
            known = known || a == v;
        if (!known) {
            error = "unknown option '" + a + "' (see --help)";
            return std::nullopt;
        }
        if (i + 1 >= args.size()) {
            error = a + " needs a value";
            return std::nullopt;
        }
        const std::string& value = args[++i];
        if (a == "--config")
            continue;
        if (a == "--listen" && !listenGiven) {
            config.listen.clear();
            listenGiven = true;
        }
        if (a == "--allow" && !allowGiven) {
            config.allow.clear();
            // Goes with the list, or a local in the file would outlast an --allow that replaces
            // it.
            config.allowLocalNetworks = false;
            allowGiven = true;
        }
        // Option names are the file's keys with two dashes in front, so a new entry in kValued
        // works only if apply() knows the rest of its name.
        if (!apply(config, a.substr(2), value, error))
            return std::nullopt;
    }
    // Filled in last, when neither the file nor the command line named an address; put in earlier,
    // it would stay beside the file's own.
    if (config.listen.empty())
        config.listen.push_back(Endpoint{"127.0.0.1", 8090});
    return config;
}

std::string usage()
{
    // The defaults given here are written out by hand; change them together with kSystemConfig and
    // the endpoint added by parseCommandLine().
    return "Usage: tvscand [OPTION]...\n"
           "Serves the attached scanner to the network: scanning dialogs that scan without a driver\n"
           "find it by DNS service discovery and scan over HTTP.\n"
           "\n"
           "  --listen ADDR:PORT     address to serve on (repeatable; [ADDR6]:PORT for IPv6, :PORT\n"
           "                         for every address); default 127.0.0.1:8090\n"
           "  --allow NET/BITS       network clients may come from (repeatable; \"local\": the\n"
           "                         networks of the interfaces listened on); loopback always may\n"
           "  --name TEXT            name shown to clients (default: the scanner's make and model)\n"
           "  --colour-profile FILE  correct colour pages by this scanner profile (as tvscan does)\n"
           "  --library PATH         the driver library to load\n"
           "  --spool DIR            folder for pages waiting to be fetched (default: a private one)\n"
           "  --job-keep SECONDS     how long finished jobs stay listed (default 300)\n"
           "  --no-announce          do not announce the scanner by DNS service discovery\n"
           "  --config FILE          settings file (default /etc/tovarin/tvscand.conf when present)\n"
           "  -h, --help             this text; --version: the version\n"
           "\n"
           "The settings file takes the same settings as \"key value\" lines: listen, allow, name,\n"
           "colour-profile, library, spool, job-keep, announce yes|no.\n\n" +
           std::string(tools::kExitCodeTable);
}

// Considers IPv4 addresses only and returns an empty list when the system cannot list the
// interfaces; an interface with two addresses in one network yields that network twice.
std::vector<Network> interfaceNetworks(const std::vector<Endpoint>& listen)
{
    std::vector<Network> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* addr = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        const auto* mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text);
        bool wanted = false;
        // A listener on :: counts for IPv4 interfaces as well, as that is what parseEndpoint()
        // stores for :PORT.
        for (const auto& e : listen)
            wanted = wanted || e.host == text || e.host == "0.0.0.0" || e.host == "::";
        if (!wanted)
            continue;
        Network n;
        n.address[10] = n.address[11] = 0xff;
        const std::uint32_t a = ntohl(addr->sin_addr.s_addr), m = ntohl(mask->sin_addr.s_addr);
        const std::uint32_t net = htonl(a & m);
        std::memcpy(n.address + 12, &net, 4);
        n.bits = 96 + static_cast<unsigned>(__builtin_popcount(m));
        out.push_back(n);
    }
    return out;
}

} // namespace tovarin::tvscand
