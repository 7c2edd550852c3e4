// Command line of the virtual device server.
#include "tvemu/config.h"

#include <algorithm>
#include <charconv>

namespace tovarin::tvemu {

namespace {

// Turns the server's arguments into a CommandLine in one pass from left to right, then checks what
// only the whole line can tell. Small helpers judge single numbers and node names, and the parser
// files the results under buses and nodes. Order matters for devices, which go on the bus of the
// latest --bus, but a --node may come before the device it names, because the two are matched
// after the pass. The first error ends parsing with a reason and no configuration.
std::optional<int> parseNumber(std::string_view text, int max) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars() stops at the first character that does not fit, so the comparison with `end`
    // refuses "12x". It accepts a minus sign, hence the test for values below zero, and a number
    // too large for int is reported through `ec`.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value < 0 || value > max)
        return std::nullopt;
    return value;
}

// Three digits at most, so node numbers end at 999. Leading zeros pass: "Scanner7" and
// "Scanner007" are two different names, since duplicates are compared as text.
bool digitsOnly(std::string_view s) {
    return !s.empty() && s.size() <= 3 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

// The prefix is case-sensitive and the whole rest must be digits: "Scanner", "scanner0" and
// "Scanner0a" all fail.
bool isNodeName(std::string_view name) {
    for (std::string_view prefix : {std::string_view("Scanner"), std::string_view("Sbp2scan")})
        if (name.starts_with(prefix) && digitsOnly(name.substr(prefix.size()))) return true;
    return false;
}

std::optional<CommandLine> parseCommandLine(const std::vector<std::string>& args, std::string& error) {
    CommandLine cl;
    auto& cfg = cl.config;
    // An index stays valid when push_back() moves the buses to new storage; a pointer would not.
    // It is empty until a bus exists.
    std::optional<std::size_t> current; // index into cfg.buses (which grows)
    // The pointer returned holds only until the next bus is added, so use it at once.
    auto findBus = [&](int n) -> BusConfig* {
        for (auto& b : cfg.buses)
            if (b.bus == n) return &b;
        return nullptr;
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the next argument whatever it looks like and moves `i` past it, so the loop does
        // not read it as an option: "--log --help" names a log file "--help". `arg` still refers
        // to the option itself, which the messages need.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = arg + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            cl.help = true;
        } else if (arg == "--version") {
            cl.version = true;
        } else if (arg == "--list-devices") {
            cl.listDevices = true;
        } else if (arg == "--bus") {
            if (!value(v)) return std::nullopt;
            auto n = parseNumber(v, 255);
            if (!n) {
                error = "--bus: expected a number from 0 to 255, got \"" + v + "\"";
                return std::nullopt;
            }
            if (findBus(*n)) {
                error = "--bus " + v + " given twice";
                return std::nullopt;
            }
            cfg.buses.push_back(BusConfig{static_cast<std::uint8_t>(*n), {}});
            current = cfg.buses.size() - 1;
        } else if (arg == "--device") {
            if (!value(v)) return std::nullopt;
            auto eq = v.find('=');
            // Only the first '=' divides the text, so a spec may contain more of them:
            // "2=TR5200D:nvm=a.bin" gives target 2 and the spec "TR5200D:nvm=a.bin".
            auto target = eq == std::string::npos ? std::nullopt : parseNumber(std::string_view(v).substr(0, eq), kMaxTarget);
            // Without a '=' the target is empty and the test ends there, so `eq + 1` is computed
            // only from a real position. "2=" has eq 1 and size 2 and is refused for its empty
            // spec.
            if (!target || eq + 1 >= v.size()) {
                error = "--device: expected TARGET=SPEC with a target from 0 to " + std::to_string(kMaxTarget) +
                        ", got \"" + v + "\"";
                return std::nullopt;
            }
            if (!current) {
                // Devices before any --bus go to bus 0.
                if (!findBus(0)) cfg.buses.push_back(BusConfig{0, {}});
                // The bus made here counts as given: devices that follow join it, and a later
                // "--bus 0" is refused as a duplicate.
                current = static_cast<std::size_t>(findBus(0) - cfg.buses.data());
            }
            BusConfig& bus = cfg.buses[*current];
            // Targets must be unique within one bus only; the same target on another bus is a
            // different device.
            for (const auto& d : bus.devices)
                if (d.target == *target) {
                    error = "--device: target " + std::to_string(*target) + " of bus " +
                            std::to_string(bus.bus) + " given twice";
                    return std::nullopt;
                }
            bus.devices.push_back(DeviceConfig{static_cast<std::uint8_t>(*target), v.substr(eq + 1)});
        } else if (arg == "--node") {
            if (!value(v)) return std::nullopt;
            auto eq = v.find('=');
            // The colon is looked for after the '='. In "Scanner0=0:2" they stand at 8 and 10, so
            // the bus text has 10 - 8 - 1 = 1 character, "0", and the target text is "2".
            auto colon = v.find(':', eq == std::string::npos ? 0 : eq);
            std::optional<int> bus, target;
            if (eq != std::string::npos && colon != std::string::npos) {
                bus = parseNumber(std::string_view(v).substr(eq + 1, colon - eq - 1), 255);
                target = parseNumber(std::string_view(v).substr(colon + 1), kMaxTarget);
            }
            // The name is checked last: when the '=' is absent `bus` is empty, and the condition
            // is decided before `eq` is used to cut the text.
            if (!bus || !target || !isNodeName(std::string_view(v).substr(0, eq))) {
                error = "--node: expected ScannerN=BUS:TARGET or Sbp2scanN=BUS:TARGET, got \"" + v + "\"";
                return std::nullopt;
            }
            std::string name = v.substr(0, eq);
            // Only the name has to be unique; two names may show the same device.
            for (const auto& n : cfg.nodes)
                if (n.name == name) {
                    error = "--node: " + name + " given twice";
                    return std::nullopt;
                }
            cfg.nodes.push_back(NodeConfig{name, static_cast<std::uint8_t>(*bus), static_cast<std::uint8_t>(*target)});
        } else if (arg == "--no-auto-nodes") {
            cfg.autoNodes = false;
        } else if (arg == "--device-dir") {
            if (!value(v)) return std::nullopt;
            cfg.deviceDir = v;
        } else if (arg == "--log") {
            if (!value(v)) return std::nullopt;
            cfg.logFile = v;
        } else if (arg == "--ready-file") {
            if (!value(v)) return std::nullopt;
            cl.readyFile = v;
        } else if (arg == "--foreground") {
            // The server always stays in the foreground; accepted so scripts may say so.
        } else {
            error = "unknown option \"" + arg + "\" (see --help)";
            return std::nullopt;
        }
    }
    // Leaves before the checks on the whole line, so "--help" alone works without a device. A
    // malformed option anywhere on the line has already been reported by then.
    if (cl.help || cl.version || cl.listDevices) return cl;

    for (const auto& n : cfg.nodes) {
        const BusConfig* b = findBus(n.bus);
        bool found = b && std::any_of(b->devices.begin(), b->devices.end(),
                                      [&](const DeviceConfig& d) { return d.target == n.target; });
        if (!found) {
            error = "--node " + n.name + ": no device at bus " + std::to_string(n.bus) + " target " +
                    std::to_string(n.target);
            return std::nullopt;
        }
    }
    // One device on any bus is enough, and empty buses beside it are kept.
    if (cfg.buses.empty() || std::all_of(cfg.buses.begin(), cfg.buses.end(),
                                         [](const BusConfig& b) { return b.devices.empty(); })) {
        error = "nothing to serve: give at least one --device (see --help)";
        return std::nullopt;
    }
    // Naming a single node turns the automatic ones off for every device, so scanners without a
    // --node get none.
    if (!cfg.nodes.empty()) cfg.autoNodes = false;
    return cl;
}

// The raw string is returned exactly as typed, line breaks included. Its limits are plain text: a
// change to kMaxTarget or to the default stallTimeout must be repeated here by hand.
std::string usage() {
    return R"(Usage: tvemu [OPTIONS]

Serves virtual SCSI devices (scanners and other device types) to other processes through Unix
sockets, so that programs on this machine can talk to them as to real hardware.

Each virtual bus is a socket "ScsiBus<N>" in the device folder; the ASPI manager library offers
each one as a host adapter. Devices may also appear as still-image nodes ("Scanner<N>",
"Sbp2scan<N>") in the same folder, which the scanner driver opens directly. Every device keeps
one state, shared by all clients; many clients may be connected at once.

Only the user who runs tvemu may connect: the sockets are made mode 0600 whatever the umask, and
a device folder that belongs to another user (other than root) or that others may write in is
refused. A client that stops in the middle of a frame, or of taking a reply, is dropped after
10 seconds.

Options:
  --bus N               start virtual bus N (0-255); the --device options that follow go on it.
                        Devices given before any --bus go on bus 0.
  --device T=SPEC       put a device at target id T (0-15) of the current bus. SPEC names the
                        profile and its options (revision, documents, faults, persistence), e.g.
                        "TR5200D", "TVB4Wide:rev=5.11", "disk"; see --list-devices.
  --node NAME=B:T       show the device at bus B, target T as node NAME ("Scanner0",
                        "Sbp2scan1", ...). May be given many times.
  --no-auto-nodes       without --node, no nodes at all. (By default, when no --node is given,
                        every scanner becomes "Scanner0", "Scanner1", ... in bus and target order.)
  --device-dir DIR      the device folder (default: $TOVARIN_DEVICE_DIR, else /dev/tovarin).
  --log FILE            write one line per SCSI command to FILE ("-" for standard error).
  --ready-file FILE     create FILE once every socket accepts connections.
  --foreground          accepted for scripts; the server never detaches.
  --list-devices        list the device profiles and their options, then exit.
  -h, --help            show this text and exit.

Once it serves, tvemu prints "ready" on standard output. SIGINT or SIGTERM stop it; it then
removes the sockets it created and exits with status 0.
SIGUSR1 presses button 1 of every virtual scanner, SIGUSR2 button 2 and SIGRTMIN+N button N
(1 to 8), as a person pressing the front panel would: kill -USR2 <pid> presses "Copy".

Example:
  tvemu --bus 0 --device 2=TR5200D --device 5=disk --node Scanner0=0:2 --ready-file /tmp/r
)";
}

} // namespace tovarin::tvemu
