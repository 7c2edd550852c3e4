// Status texts and the messages built from them.
#include "driver_binding/status_codes.h"

namespace tovarin::buttons {
namespace {

// Turns a driver status code into text for the user. StatusMessage looks first for a cause the
// user can act on and otherwise builds a numbered error line around StatusText, which has its own
// table. Both reduce the code to 0 to 255 before searching.
struct StatusEntry {
    int code;
    int stringId;
};
constexpr StatusEntry kStatusTexts[] = {
    {107, 10224}, {150, 10225}, {151, 10226}, {152, 10227}, {155, 10228}, {157, 10229}, {162, 10230},
    {172, 10231}, {173, 10231}, {174, 10232}, {175, 10232}, {177, 10233}, {179, 10234}, {250, 10235},
};

// The codes whose cause a person can act on, and the text that says what to do.
constexpr StatusEntry kCauses[] = {
    {status::kNotReady, ids::kNoPaperInFeeder},
    {status::kPaperJam, ids::kPaperJam},
    {status::kCoverOpen, ids::kCoverOpen},
    {status::kNoScanner, ids::kScannerLost},
    {status::kDriverBusy, ids::kScannerInUse},
    {status::kScannerBusy, ids::kScannerInUse},
    {status::kLampWarming, ids::kLampNotStable},
    {status::kLampFailure, ids::kLampFailed},
    {status::kLampReportsFailure, ids::kLampFailed},
};

} // namespace

// Adding 256 before the second remainder also brings negative codes into range: -5 becomes 251 and
// 420 becomes 164. The result is cut to 99 characters.
std::string StatusText(const StringTable& strings, int code) {
    const int key = ((code % 256) + 256) % 256;
    for (const auto& entry : kStatusTexts)
        if (entry.code == key) return std::string(strings.text(entry.stringId)).substr(0, 99);
    return strings.format(ids::kUnknownError, key).substr(0, 99);
}

// The cause table wins where both tables know a code: 150 gives the scanner-in-use text, not
// string 10225. Code 155 has no cause, so it gives the error label, "155 : " and string 10228.
std::string StatusMessage(const StringTable& strings, int code) {
    const int key = ((code % 256) + 256) % 256;
    for (const auto& entry : kCauses)
        if (entry.code == key) return std::string(strings.text(entry.stringId));
    return std::string(strings.text(ids::kErrorNumber)) + " " + std::to_string(key) + " : " +
           StatusText(strings, key);
}

} // namespace tovarin::buttons
