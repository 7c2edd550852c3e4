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

} // namespace tovarin::platform
