// The thread that acts on cancels.
#include "cancel_watch.h"

#include <cerrno>
#include <csignal>
#include <cstdint>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tovarin::sane {

// Turns notify() into a call of onCancel_ on a separate thread: notify() adds one to the event_
// counter, run() sleeps in poll until a counter is readable, and the destructor writes to quit_ to
// end the loop and then joins. The thread starts only when both descriptors are valid.
CancelWatch::CancelWatch(std::function<void()> onCancel)
    : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), quit_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      onCancel_(std::move(onCancel))
{
    if (valid())
        thread_ = std::thread([this] { run(); });
}

CancelWatch::~CancelWatch()
{
    if (!thread_.joinable())
        return;
    const std::uint64_t one = 1;
    (void)!::write(quit_.get(), &one, sizeof one);
    thread_.join();
}

void CancelWatch::notify() const noexcept
{
    const int saved = errno; // a signal handler must leave errno as it found it
    const std::uint64_t one = 1;
    if (event_.isValid())
        (void)!::write(event_.get(), &one, sizeof one);
    errno = saved;
}

void CancelWatch::run()
{
    // The frontend's signals are for its own threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
        pollfd fds[2] = {{event_.get(), POLLIN, 0}, {quit_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Quit is looked at first, so a cancel still pending at destruction is dropped.
        if (fds[1].revents != 0)
            return;
        // The read resets the counter to zero, so three notifications that arrived before it give
        // one call.
        std::uint64_t count = 0;
        if (::read(event_.get(), &count, sizeof count) > 0)
            onCancel_();
    }
}

} // namespace tovarin::sane
