// Single-instance guard: owns the named mutex for the life of the program.
#include "updater/single_instance.h"

namespace tovarin::updater {

SingleInstance::SingleInstance(std::string_view name) : mutex_(platform::NamedMutex::create(name)) {
    if (!mutex_) return;
    switch (mutex_->wait(std::chrono::milliseconds(0))) {
    case platform::WaitResult::Signalled:
    case platform::WaitResult::Abandoned:
        owned_ = true;
        break;
    case platform::WaitResult::TimedOut:
        anotherCopy_ = true;
        break;
    case platform::WaitResult::Error:
        break;
    }
}

SingleInstance::~SingleInstance() {
    if (owned_) mutex_->release();
}

} // namespace tovarin::updater
