// Cancelling from any context: a signal handler can only set a flag and write to a descriptor, so a
// thread of its own waits on that descriptor and does the part that needs more (stopping the
// driver's wait on the scanner).
#pragma once

#include "platform/unique_fd.h"

#include <functional>
#include <thread>

namespace tovarin::sane {

class CancelWatch {
public:
    // `onCancel` runs on the watching thread after one or more notify() calls.
    explicit CancelWatch(std::function<void()> onCancel);
    ~CancelWatch();
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

    // Async-signal-safe: one write to an event descriptor.
    void notify() const noexcept;
    [[nodiscard]] bool valid() const { return event_.isValid() && quit_.isValid(); }

private:
    void run();

    platform::UniqueFd event_;
    platform::UniqueFd quit_;
    std::function<void()> onCancel_;
    std::thread thread_;
};

} // namespace tovarin::sane
