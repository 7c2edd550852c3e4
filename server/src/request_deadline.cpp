// A whole-request deadline for slow clients.
#include "request_deadline.h"

#include <sys/socket.h>

#include <algorithm>

namespace tovarin::tvscand {

RequestDeadline::RequestDeadline(std::chrono::milliseconds limit) : limit_(limit), watcher_([this] { watch(); }) {}

RequestDeadline::~RequestDeadline()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    watcher_.join();
}

void RequestDeadline::opened(const void* connection, int fd)
{
    const std::lock_guard lock(mutex_);
    clocks_[connection] = Clock{fd, std::chrono::steady_clock::now(), true};
}

void RequestDeadline::arrived(const void* connection)
{
    const std::lock_guard lock(mutex_);
    if (auto it = clocks_.find(connection); it != clocks_.end())
        it->second.waiting = false;
}

void RequestDeadline::answered(const void* connection)
{
    const std::lock_guard lock(mutex_);
    if (auto it = clocks_.find(connection); it != clocks_.end()) {
        it->second.waiting = true;
        it->second.since = std::chrono::steady_clock::now();
    }
}

void RequestDeadline::closed(const void* connection)
{
    const std::lock_guard lock(mutex_);
    clocks_.erase(connection);
}

void RequestDeadline::watch()
{
    // Checked a few times within the limit: a request is cut at most a second (or a quarter of a
    // short limit) late.
    const auto period = std::clamp<std::chrono::milliseconds>(limit_ / 4, std::chrono::milliseconds(10),
                                                               std::chrono::seconds(1));
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, period, [this] { return stopping_; })) {
        const auto now = std::chrono::steady_clock::now();
        for (auto& [connection, clock] : clocks_) {
            if (clock.waiting && now - clock.since > limit_) {
                // The connection's own thread then reads the end of the stream and closes it; the
                // mutex keeps `closed` (and so the close of the socket) from running meanwhile.
                ::shutdown(clock.fd, SHUT_RDWR);
                clock.waiting = false;
            }
        }
    }
}

} // namespace tovarin::tvscand
