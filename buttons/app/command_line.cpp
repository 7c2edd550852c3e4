// The command-line rule: settings start or event identifier, upper-cased.
#include "app/command_line.h"

#include <algorithm>
#include <cctype>

namespace tovarin::buttons {

CommandText parseCommandLine(std::string_view commandLine, const platform::OsVersion& os) {
    std::string upper(commandLine);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper.empty() || upper == kSettingsCommand)
        return {CommandText::Kind::Settings, std::string(kSettingsCommand)};

    const int braceNumber = os.major == 4 ? 1 : 2;
    std::size_t at = std::string::npos;
    for (int n = 0; n < braceNumber; ++n) {
        at = upper.find('{', at == std::string::npos ? 0 : at + 1);
        if (at == std::string::npos) return {CommandText::Kind::NoEvent, {}};
    }
    std::string text = upper.substr(at);
    // A longer text did not fit the program's buffer, and no event name holds a control
    // character: either names no event the program could know.
    if (text.size() > kMaxCommandText ||
        std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
        return {CommandText::Kind::NoEvent, {}};
    return {CommandText::Kind::Event, std::move(text)};
}

} // namespace tovarin::buttons
