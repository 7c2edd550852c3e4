// Single-instance guard: owns the named mutex for the life of the program.
#include "updater/single_instance.h"

#include "platform/scanner_object_names.h"

namespace tovarin::updater {

// The name goes into the objects' scope, so a test's copy never meets the user's own.
SingleInstance::SingleInstance(std::string_view name)
    : mutex_(platform::NamedMutex::create(platform::scopedObjectName(std::string(name).c_str()))) {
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
