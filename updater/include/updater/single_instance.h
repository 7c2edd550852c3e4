// The one-copy-at-a-time guard of fwloader, on the platform's named mutex.
#pragma once

#include "platform/named_objects.h"

#include <memory>
#include <string_view>

namespace tovarin::updater {

// Named mutexes outlive the processes that opened them, so "it already existed" cannot tell a
// running copy from one that has ended. The guard therefore owns the mutex while the program runs:
// a copy that cannot take it at once knows another copy is alive; a copy that died leaves it
// abandoned, which the next one takes over.
class SingleInstance {
public:
    explicit SingleInstance(std::string_view name);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when another live copy holds the name. A mutex that cannot be made at all does not
    // count as another copy.
    [[nodiscard]] bool anotherCopyRuns() const { return anotherCopy_; }

private:
    std::unique_ptr<platform::NamedMutex> mutex_;
    bool owned_ = false;
    bool anotherCopy_ = false;
};

} // namespace tovarin::updater
