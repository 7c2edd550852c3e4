// Telling a taken lock-object name from a scanner in use.
#include "tools/lock_probe.h"

#include "platform/message_sink.h"
#include "platform/named_objects.h"

#include <cstdlib>

namespace tovarin::tools {

std::string foreignLockObjects()
{
    const char* scope = std::getenv("TOVARIN_OBJECT_SCOPE");
    const std::string prefix = scope == nullptr || *scope == '\0' ? std::string() : std::string(scope) + "/";
    std::string notes;
    const platform::TraceSink previous =
        platform::setTraceSink([&notes](std::string_view text) { notes.append(text).push_back('\n'); });
    // Opening, never creating: the probe leaves no object behind that the driver would not make.
    (void)platform::NamedMutex::open(prefix + "TV_SCANNER");
    (void)platform::NamedEvent::open(prefix + "ACCESS_EVENT");
    (void)platform::NamedMutex::open(prefix + "SCAN_FLAG");
    (void)platform::SharedCounter::open(prefix + "gAttachCount");
    platform::setTraceSink(previous);
    return notes;
}

} // namespace tovarin::tools
