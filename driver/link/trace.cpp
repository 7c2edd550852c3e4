// Trace hook writing to $TOVARIN_TRACE when set, and the inert image dump hook.
#include "link/trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tovarin::link {
namespace {

// Writes trace lines to the place named by TOVARIN_TRACE. The variable is read at the first write
// and again only on ReopenTrace; unset or empty means no output, "-" means stderr, and other
// values are a path to append to. Callers hold the mutex around open(), which does not lock by
// itself.
struct TraceSink {
    std::mutex mutex;
    bool opened = false;
    std::FILE* file = nullptr;
    bool ownsFile = false;

    void close() {
        if (ownsFile && file != nullptr) std::fclose(file);
        file = nullptr;
        ownsFile = false;
    }
    void open() {
        close();
        opened = true;
        const char* target = std::getenv("TOVARIN_TRACE");
        if (target == nullptr || *target == '\0') return;
        if (std::strcmp(target, "-") == 0) {
            file = stderr;
            return;
        }
        file = std::fopen(target, "a");
        ownsFile = file != nullptr;
    }
    ~TraceSink() { close(); }
};

TraceSink& sink() {
    static TraceSink instance;
    return instance;
}

void write(const char* label, long value, bool withValue) {
    TraceSink& s = sink();
    std::lock_guard lock(s.mutex);
    // opened is set even when there is no target, so a silent trace does not search the
    // environment on every call.
    if (!s.opened) s.open();
    if (s.file == nullptr) return;
    if (withValue)
        std::fprintf(s.file, "%s %ld\n", label != nullptr ? label : "", value);
    else
        std::fprintf(s.file, "%s\n", label != nullptr ? label : "");
    std::fflush(s.file);
}

} // namespace

int DebugLog(const char* label, long value, int flag) {
    // Only a flag of exactly 1 prints the value.
    write(label, value, flag == 1);
    return 1;
}

int DebugLog2(const char* label, long value) {
    write(label, value, true);
    return 1;
}

int DumpImage(const std::uint8_t* /*buffer*/, std::uint32_t /*length*/, const char* /*fileName*/) { return 1; }

void ReopenTrace() {
    TraceSink& s = sink();
    std::lock_guard lock(s.mutex);
    s.open();
}

} // namespace tovarin::link
