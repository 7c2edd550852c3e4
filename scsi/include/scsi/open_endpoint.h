// Opening a device node: the virtual device server's socket or a SCSI generic character device.
#pragma once

#include "scsi/endpoint.h"

#include <filesystem>
#include <memory>
#include <system_error>

namespace tovarin::scsi {

// A Unix socket served by the virtual device server gives a socket endpoint, a SCSI generic
// character device an SG_IO endpoint. Anything else (missing path, regular file, another kind of
// character device) gives null with `ec` set.
[[nodiscard]] std::unique_ptr<Endpoint> openEndpoint(const std::filesystem::path& node, std::error_code& ec);

} // namespace tovarin::scsi
