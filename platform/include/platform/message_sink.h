// Where non-GUI code sends the few message boxes it shows; standard error unless a program sets one.
#pragma once

#include <functional>
#include <string_view>

namespace tovarin::platform {

enum class MessageKind { Information, Warning, Error };

using MessageSink = std::function<void(std::string_view caption, std::string_view text, MessageKind kind)>;

// Installs a sink for the whole process and returns the previous one; an empty sink restores the
// default (a line "caption: text" on standard error).
MessageSink setMessageSink(MessageSink sink);
void showMessage(std::string_view caption, std::string_view text, MessageKind kind = MessageKind::Information);

// Where the platform layer notes what it did in a way the caller did not ask for (a fresh private
// folder in place of a taken one, a named object another user owns). A program routes the notes
// into its trace; without a sink they are dropped. Returns the previous sink.
using TraceSink = std::function<void(std::string_view text)>;
TraceSink setTraceSink(TraceSink sink);
void traceNote(std::string_view text);

} // namespace tovarin::platform
