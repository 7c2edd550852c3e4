// Finding host adapters: SCSI generic hosts in sysfs and the virtual device server's bus sockets.
#include "adapters.h"

#include "scsi/open_endpoint.h"
#include "scsi/socket_endpoint.h"
#include "scsi/wire.h"

#include "platform/message_sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>

namespace tovarin::aspi {

namespace fs = std::filesystem;

namespace {

// "H:C:T:L" from the last component of the device link.
bool parseHctl(const std::string& text, unsigned (&hctl)[4]) {
    // Reads four unsigned decimal numbers with a colon between neighbours; from_chars skips no
    // blanks and takes no sign. "2:0:6:0" gives 2, 0, 6, 0. After a failure the array may be
    // partly written.
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 4; ++i) {
        auto [next, ec] = std::from_chars(p, end, hctl[i]);
        if (ec != std::errc()) return false;
        p = next;
        if (i < 3) {
            if (p == end || *p != ':') return false;
            ++p;
        }
    }
    // The text must end with the fourth number, so "2:0:6:0x" is refused.
    return p == end;
}

} // namespace

// The prefix keeps SCSI host 3 and virtual bus 3 apart: a scanned host gives "sg:3:", its socket
// being empty. The manager appends target and lun to name a channel.
std::string AdapterInfo::key() const {
    return (kind == Kind::ScsiGeneric ? "sg:" : "bus:") + std::to_string(number) + ":" + socket.string();
}

std::vector<AdapterInfo> scanScsiGeneric(const fs::path& classDir, const fs::path& devDir) {
    // Keyed by host number, so that several sg nodes of one host gather in one adapter and the
    // result comes out sorted.
    std::map<unsigned, AdapterInfo> hosts;
    std::error_code ec;
    // If the directory can't be opened, the error code overload yields an end iterator, and the
    // result is an empty list instead of an exception.
    for (const auto& entry : fs::directory_iterator(classDir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("sg")) continue;
        // Only the link's own text is needed: its last component carries the address.
        auto link = fs::read_symlink(entry.path() / "device", ec);
        if (ec) continue;
        unsigned hctl[4];
        // Target and lun are stored in one byte each; without the limit, target 256 would wrap to
        // 0 and pass for another device.
        if (!parseHctl(link.filename().string(), hctl) || hctl[2] > 255 || hctl[3] > 255) continue;
        unsigned type = 0x1F;
        std::ifstream typeFile(entry.path() / "device" / "type");
        // Set again because a failed number extraction can store 0, which is the code for a disk,
        // not for an unknown type.
        if (!(typeFile >> type)) type = 0x1F;
        // The first node of a host creates the entry; later ones set the same values again and add
        // their target.
        auto& adapter = hosts[hctl[0]];
        adapter.kind = AdapterInfo::Kind::ScsiGeneric;
        adapter.number = hctl[0];
        adapter.maxTargets = 16;
        adapter.targets.push_back(TargetInfo{static_cast<std::uint8_t>(hctl[2]), static_cast<std::uint8_t>(hctl[3]),
                                             static_cast<std::uint8_t>(type & 0x1F), devDir / name});
    }
    std::vector<AdapterInfo> out;
    for (auto& [number, adapter] : hosts) out.push_back(std::move(adapter));
    return out;
}

std::vector<AdapterInfo> scanVirtualBuses(const fs::path& deviceDir) {
    std::map<unsigned, AdapterInfo> buses;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(deviceDir, ec)) {
        auto number = scsi::wire::busNumberOf(entry.path().filename().string());
        if (!number) continue;
        struct stat st {};
        // A node that vanished after the listing fails here and is skipped.
        if (::stat(entry.path().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        // Another user's server could capture this user's scans (and see their pages): only our own
        // sockets are buses, as the still-image search takes only our own nodes.
        if (st.st_uid != ::geteuid()) {
            platform::traceNote("bus socket " + entry.path().string() + " belongs to user " +
                                std::to_string(st.st_uid) + ", not to this user; it is not used");
            continue;
        }
        std::error_code qec;
        // A socket left by a server that is gone refuses at once; a live one answers quickly.
        auto hello = scsi::SocketEndpoint::query(entry.path(), qec, std::chrono::milliseconds(2000));
        // Skips both a socket that gave no answer and one whose server answers but does not
        // present a bus.
        if (!hello || !hello->isBus) continue;
        AdapterInfo adapter;
        adapter.kind = AdapterInfo::Kind::VirtualBus;
        adapter.number = *number;
        adapter.socket = entry.path();
        adapter.maxTargets = 16;
        // The node path stays empty, since openTarget reaches these devices through the adapter's
        // socket.
        for (const auto& d : hello->devices) adapter.targets.push_back(TargetInfo{d.target, d.lun, d.deviceType, {}});
        buses[*number] = std::move(adapter);
    }
    std::vector<AdapterInfo> out;
    for (auto& [number, adapter] : buses) out.push_back(std::move(adapter));
    return out;
}

std::unique_ptr<scsi::Endpoint> openTarget(const AdapterInfo& adapter, const TargetInfo& target) {
    // The error code goes no further: the caller sees just an empty pointer, which Channel::run
    // reports as no device, trying again at the next request.
    std::error_code ec;
    // All targets of a bus share one socket, so the address picks the device; a SCSI generic node
    // already stands for a single target.
    if (adapter.kind == AdapterInfo::Kind::VirtualBus)
        return scsi::SocketEndpoint::connect(adapter.socket, ec,
                                             scsi::Address{static_cast<std::uint8_t>(adapter.number), target.target,
                                                           target.lun});
    return scsi::openEndpoint(target.node, ec);
}

} // namespace tovarin::aspi
