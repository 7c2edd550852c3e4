// Message dialog kinds, buttons and the font-size layout of a scaled message dialog.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovarin::updater {

enum class DialogKind { Warning, Error, Information, Confirmation, Custom };

enum class DialogButton : std::uint16_t {
    Yes = 1 << 0,
    No = 1 << 1,
    OK = 1 << 2,
    Cancel = 1 << 3,
    Abort = 1 << 4,
    Retry = 1 << 5,
    Ignore = 1 << 6,
    All = 1 << 7,
    NoToAll = 1 << 8,
    YesToAll = 1 << 9,
    Help = 1 << 10,
};

using DialogButtons = std::uint16_t;
constexpr DialogButtons operator|(DialogButton a, DialogButton b) {
    return static_cast<DialogButtons>(static_cast<DialogButtons>(a) | static_cast<DialogButtons>(b));
}
constexpr DialogButtons buttons(DialogButton b) { return static_cast<DialogButtons>(b); }

struct ButtonInfo {
    DialogButton button;
    std::string_view name;    // widget name
    std::string_view caption; // text on the button
};
// Every button in dialog order.
const std::vector<ButtonInfo>& allButtons();

// Text as the dialog's label shows it: a doubled ampersand stands for one.
std::string displayText(std::string_view message);
// The lines of a message (split at '\n').
std::vector<std::string> messageLines(std::string_view text);

struct Rect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    [[nodiscard]] int right() const { return left + width; }
    [[nodiscard]] int bottom() const { return top + height; }
    bool operator==(const Rect&) const = default;
};

// Text measured with the dialog's font.
struct MessageMetrics {
    std::vector<int> lineWidths;        // each line of the message
    int lineHeight = 0;
    int captionWidth = 0;
    std::vector<int> buttonTextWidths;  // each present button, in dialog order
    int textHeight = 0;
    Rect image;                         // the kind's icon as the dialog placed it
    int labelLeft = 0;
    int labelTop = 0;
};

struct MessageGeometry {
    Rect label;
    std::vector<Rect> buttons;
    int clientWidth = 0;
    int clientHeight = 0;
};

// Lays the dialog out again for the font the metrics were measured with.
MessageGeometry layoutScaledMessage(const MessageMetrics& metrics);

} // namespace tovarin::updater
