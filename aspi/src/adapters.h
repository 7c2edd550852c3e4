// The host adapters the ASPI manager offers: SCSI generic hosts, then the virtual buses being served.
#pragma once

#include "scsi/endpoint.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tovarin::aspi {

struct TargetInfo {
    std::uint8_t target = 0;
    std::uint8_t lun = 0;
    std::uint8_t deviceType = 0x1F;
    std::filesystem::path node; // SCSI generic device node; empty on a virtual bus
};

struct AdapterInfo {
    enum class Kind { ScsiGeneric, VirtualBus };
    Kind kind = Kind::ScsiGeneric;
    unsigned number = 0;           // Linux SCSI host number, or virtual bus number
    std::filesystem::path socket;  // virtual bus socket
    std::uint8_t maxTargets = 8;
    std::vector<TargetInfo> targets;

    // A key that stays the same across rescans, for keeping a device's channel.
    [[nodiscard]] std::string key() const;
};

// SCSI generic hosts from `classDir` (normally /sys/class/scsi_generic: entries "sgN" whose
// "device" link ends in "H:C:T:L" and whose "device/type" holds the device type), sorted by
// host number. Device nodes are devDir/"sgN".
[[nodiscard]] std::vector<AdapterInfo> scanScsiGeneric(const std::filesystem::path& classDir,
                                                       const std::filesystem::path& devDir);

// The virtual buses served in `deviceDir` ("ScsiBus<N>" sockets that answer), sorted by bus number.
[[nodiscard]] std::vector<AdapterInfo> scanVirtualBuses(const std::filesystem::path& deviceDir);

// Opens the endpoint of one target of an adapter.
[[nodiscard]] std::unique_ptr<scsi::Endpoint> openTarget(const AdapterInfo& adapter, const TargetInfo& target);

} // namespace tovarin::aspi
