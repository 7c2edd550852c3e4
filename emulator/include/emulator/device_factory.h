// Text-spec entry point that builds one virtual device for the server program and the ASPI manager.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "scsi/endpoint.h"

namespace tovarin::emulator {

// Creates one virtual device from a text spec: a profile name, optionally followed by ':' and a
// comma-separated list of key=value options, e.g. "TR5200D", "TVB4Wide:rev=5.11", "disk",
// "TR5200D:nvm=/path/nvm.bin,sheets=3,duplex=1,fault=read:3:3/0x3a/0". describeDeviceSpecs()
// lists every profile and option. On failure returns null and puts a one-line reason in `error`.
// The caller owns the device; it serves one thread at a time.
[[nodiscard]] std::unique_ptr<tovarin::scsi::Endpoint> createDevice(std::string_view spec,
                                                                    std::string& error);

// Help text for the device text syntax (profiles and options), one item per line.
[[nodiscard]] std::string describeDeviceSpecs();

} // namespace tovarin::emulator
