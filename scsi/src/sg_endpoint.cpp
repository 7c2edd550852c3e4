// SG_IO request building and result reading for SCSI generic character devices.
#include "scsi/sg_endpoint.h"

#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tovarin::scsi {

namespace {

// Host byte values the kernel reports in sg_io_hdr::host_status.
constexpr unsigned kHostOk = 0x00;
constexpr unsigned kHostNoConnect = 0x01;
constexpr unsigned kHostTimeOut = 0x03;
constexpr unsigned kHostBadTarget = 0x04;
// Driver byte: the low nibble is the code; 0x08 only says that sense data is present.
constexpr unsigned kDriverCodeMask = 0x0F;
constexpr unsigned kDriverOk = 0x00;
constexpr unsigned kDriverTimeout = 0x06;
constexpr unsigned kDriverSense = 0x08;
// Version 3 of the interface introduced SG_IO.
constexpr int kMinSgVersion = 30000;

int sgDirection(Direction direction) {
    switch (direction) {
    case Direction::In: return SG_DXFER_FROM_DEV;
    case Direction::Out: return SG_DXFER_TO_DEV;
    case Direction::None: break;
    }
    return SG_DXFER_NONE;
}

// The host byte is judged first, so a command that never got to the target is not reported through
// the driver byte. When the host side is fine, only the low nibble of the driver byte counts: 0x18
// & 0x0F is 0x08, sense present, which is still Ok.
Transport transportOf(const sg_io_hdr_t& hdr) {
    switch (hdr.host_status) {
    case kHostOk: break;
    case kHostNoConnect:
    case kHostBadTarget: return Transport::NoDevice;
    case kHostTimeOut: return Transport::TimedOut;
    default: return Transport::Error;
    }
    switch (hdr.driver_status & kDriverCodeMask) {
    case kDriverOk:
    // Sense data means the target answered, so this stays Ok and the caller finds the reason in
    // the status byte and the sense bytes.
    case kDriverSense: return Transport::Ok;
    case kDriverTimeout: return Transport::TimedOut;
    default: return Transport::Error;
    }
}

} // namespace

// Two queries must succeed before an endpoint exists: the interface version, then the SCSI
// address. On either failure the result is null and ec is set. The ioctl function that passed both
// queries is kept for later commands.
std::unique_ptr<SgEndpoint> SgEndpoint::create(platform::UniqueFd fd, std::error_code& ec, IoctlFunction ioctlFn) {
    if (!ioctlFn)
        ioctlFn = [](int f, unsigned long request, void* arg) { return ::ioctl(f, request, arg); };
    int version = 0;
    if (ioctlFn(fd.get(), SG_GET_VERSION_NUM, &version) != 0) {
        // A failing call that leaves errno at 0 would give an error code that reads as success, so
        // a fixed code stands in.
        ec = std::error_code(errno != 0 ? errno : ENOTTY, std::generic_category());
        return nullptr;
    }
    if (version < kMinSgVersion) {
        ec = std::make_error_code(std::errc::not_supported);
        return nullptr;
    }
    sg_scsi_id id{};
    if (ioctlFn(fd.get(), SG_GET_SCSI_ID, &id) != 0) {
        ec = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
        return nullptr;
    }
    Address address;
    address.host = static_cast<std::uint8_t>(id.host_no);
    address.target = static_cast<std::uint8_t>(id.scsi_id);
    address.lun = static_cast<std::uint8_t>(id.lun);
    ec.clear();
    return std::unique_ptr<SgEndpoint>(new SgEndpoint(std::move(fd), std::move(ioctlFn), address));
}

// Describes the command in one sg_io_hdr_t, blocks in the ioctl, then turns the filled-in header
// into an Outcome. A failed ioctl and a failed command are separate cases: the first returns early
// without reading the header.
Outcome SgEndpoint::execute(std::span<const std::uint8_t> cdb, Direction direction, std::span<std::uint8_t> data) {
    Outcome outcome;
    if (cdb.empty() || cdb.size() > 16) {
        outcome.transport = Transport::Error;
        return outcome;
    }
    // Emptying the span here makes dxfer_len 0 and dxferp null below, even if the caller passed a
    // buffer along with None.
    if (direction == Direction::None) data = {};

    // The header's cmdp points to non-const bytes while cdb is read-only, so the command goes
    // through a local copy. The size check above keeps the copy within these 16 bytes.
    std::array<std::uint8_t, 16> cdbCopy{};
    std::copy(cdb.begin(), cdb.end(), cdbCopy.begin());
    std::array<std::uint8_t, kMaxSense> sense{};

    sg_io_hdr_t hdr{};
    hdr.interface_id = 'S';
    hdr.dxfer_direction = sgDirection(direction);
    hdr.cmd_len = static_cast<unsigned char>(cdb.size());
    // Tells the kernel how much room sbp has, so it must stay tied to the size of the local array.
    hdr.mx_sb_len = static_cast<unsigned char>(sense.size());
    hdr.dxfer_len = static_cast<unsigned int>(data.size());
    hdr.dxferp = data.empty() ? nullptr : data.data();
    hdr.cmdp = cdbCopy.data();
    hdr.sbp = sense.data();
    auto ms = timeout_.count();
    // Zero or negative time-outs become 1 ms, and the upper cap keeps a very long one from
    // wrapping in the narrowing cast.
    hdr.timeout = ms <= 0 ? 1u : static_cast<unsigned int>(std::min<long long>(ms, 0x7FFFFFFF));

    // Cleared so that a failure which sets no errno is not judged by a leftover ENODEV; it then
    // ends as Transport::Error.
    errno = 0;
    if (ioctl_(fd_.get(), SG_IO, &hdr) != 0) {
        outcome.transport = (errno == ENODEV || errno == ENXIO) ? Transport::NoDevice : Transport::Error;
        return outcome;
    }

    outcome.transport = transportOf(hdr);
    outcome.status = hdr.status;
    // resid is the part that was not moved: 96 bytes asked with a resid of 60 gives 36. The clamp
    // covers a resid that is negative or larger than the request.
    long moved = static_cast<long>(hdr.dxfer_len) - hdr.resid;
    outcome.transferred = static_cast<std::size_t>(std::clamp<long>(moved, 0, static_cast<long>(data.size())));
    outcome.senseLength = std::min<std::uint8_t>(hdr.sb_len_wr, static_cast<std::uint8_t>(kMaxSense));
    std::copy_n(sense.begin(), outcome.senseLength, outcome.sense.begin());
    return outcome;
}

} // namespace tovarin::scsi
