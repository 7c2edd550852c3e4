// The command-line rule: settings start, event identifier by OS profile, and what names no event.
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace tovarin::buttons {
namespace {

using Kind = CommandText::Kind;

TEST(CommandLine, Rules) {
    const platform::OsVersion nt4{platform::PlatformId::Win32Nt, 4, 0};
    const platform::OsVersion win98{platform::PlatformId::Win32Windows, 4, 10};
    const platform::OsVersion xp{platform::PlatformId::Win32Nt, 5, 1};
    const platform::OsVersion vista{platform::PlatformId::Win32Nt, 6, 0};
    struct Case {
        std::string line;
        platform::OsVersion os;
        Kind kind;
        std::string text;
    };
    const std::string event = "{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
    const std::string upper = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
    const Case cases[] = {
        {"", xp, Kind::Settings, "/SETTING"},
        {"/setting", xp, Kind::Settings, "/SETTING"},
        {"/SeTtInG", nt4, Kind::Settings, "/SETTING"},
        {"/settings", xp, Kind::NoEvent, ""},
        // The device name comes first; later versions put it in braces too.
        {"{dev-1}\\0000 " + event, xp, Kind::Event, upper},
        {"{dev-1}\\0000 " + event, vista, Kind::Event, upper},
        {"dev-1 " + event, nt4, Kind::Event, upper},
        {"dev-1 " + event, win98, Kind::Event, upper},
        {"{dev-1} " + event, nt4, Kind::Event, "{DEV-1} " + upper},
        // Too few braces for the profile's rule: no event.
        {"dev-1 " + event, xp, Kind::NoEvent, ""},
        {"no braces at all", nt4, Kind::NoEvent, ""},
        // Exactly 99 characters still fit; 100 do not.
        {"{a} {" + std::string(97, 'x') + "}", xp, Kind::Event, "{" + std::string(97, 'X') + "}"},
        {"{a} {" + std::string(98, 'x') + "}", xp, Kind::NoEvent, ""},
        {"{a} {b}\n{c}", xp, Kind::NoEvent, ""},
    };
    for (const auto& c : cases) {
        const auto parsed = parseCommandLine(c.line, c.os);
        EXPECT_EQ(parsed.kind, c.kind) << c.line;
        EXPECT_EQ(parsed.text, c.text) << c.line;
    }
}

} // namespace
} // namespace tovarin::buttons
