// The command text of one start: the settings start or the event identifier.
#pragma once

#include "platform/os_version.h"

#include <string>
#include <string_view>

namespace tovarin::buttons {

inline constexpr std::string_view kSettingsCommand = "/SETTING";
inline constexpr std::size_t kMaxCommandText = 99;

struct CommandText {
    enum class Kind {
        Settings, // empty or "/SETTING" in any letter case
        Event,    // `text` holds the identifier from the brace the OS profile names, upper case
        NoEvent,  // too few braces, a text longer than 99 characters or with control characters
    };
    Kind kind = Kind::NoEvent;
    std::string text;
};

// The command line as one text (arguments joined by blanks). With OS major version 4 the event
// text starts at the first "{", on any other version at the second.
CommandText parseCommandLine(std::string_view commandLine, const platform::OsVersion& os);

} // namespace tovarin::buttons
