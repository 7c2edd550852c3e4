// Process-wide destination of the message boxes shown by non-GUI code.
#include "platform/message_sink.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace tovarin::platform {
namespace {

std::mutex sinkMutex;
MessageSink& currentSink() {
    static MessageSink sink;
    return sink;
}

void writeToStderr(std::string_view caption, std::string_view text) {
    std::string line;
    line.reserve(caption.size() + text.size() + 3);
    line.append(caption).append(": ").append(text).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

TraceSink& currentTraceSink() {
    static TraceSink sink;
    return sink;
}

} // namespace

MessageSink setMessageSink(MessageSink sink) {
    std::lock_guard lock(sinkMutex);
    return std::exchange(currentSink(), std::move(sink));
}

void showMessage(std::string_view caption, std::string_view text, MessageKind kind) {
    MessageSink sink;
    {
        // Copy under the lock and call outside it, so a sink may show a dialog that takes time
        // or install another sink.
        std::lock_guard lock(sinkMutex);
        sink = currentSink();
    }
    if (sink)
        sink(caption, text, kind);
    else
        writeToStderr(caption, text);
}

TraceSink setTraceSink(TraceSink sink) {
    std::lock_guard lock(sinkMutex);
    return std::exchange(currentTraceSink(), std::move(sink));
}

void traceNote(std::string_view text) {
    TraceSink sink;
    {
        std::lock_guard lock(sinkMutex);
        sink = currentTraceSink();
    }
    if (sink) sink(text);
}

} // namespace tovarin::platform
