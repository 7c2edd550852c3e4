// Chooses the endpoint implementation by the kind of node.
#include "scsi/open_endpoint.h"

#include "scsi/sg_endpoint.h"
#include "scsi/socket_endpoint.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace tovarin::scsi {

std::unique_ptr<Endpoint> openEndpoint(const std::filesystem::path& node, std::error_code& ec) {
    ec.clear();
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0) {
        ec = std::error_code(errno, std::generic_category());
        return nullptr;
    }
    if (S_ISSOCK(st.st_mode)) return SocketEndpoint::connect(node, ec);
    if (S_ISCHR(st.st_mode)) {
        // O_NONBLOCK only keeps open() from waiting on an exclusive holder; SG_IO itself still blocks.
        platform::UniqueFd fd(::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!fd) {
            ec = std::error_code(errno, std::generic_category());
            return nullptr;
        }
        return SgEndpoint::create(std::move(fd), ec);
    }
    ec = std::make_error_code(std::errc::no_such_device);
    return nullptr;
}

} // namespace tovarin::scsi
