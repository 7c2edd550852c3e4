// Button table, message text helpers and the scaled message dialog layout.
#include "updater/dialogs.h"

#include <algorithm>
#include <numeric>

namespace tovarin::updater {

// Supplies the toolkit-independent side of the message dialogs: the button table, the text
// clean-up and the layout arithmetic. The layout works on text sizes measured by the caller and
// returns rectangles, so it draws nothing and keeps no state. The order of the table matters: the
// terminal interface answers with the first listed button that a dialog offers.
const std::vector<ButtonInfo>& allButtons() {
    static const std::vector<ButtonInfo> table = {
        {DialogButton::Yes, "Yes", "Yes"},          {DialogButton::No, "No", "No"},
        {DialogButton::OK, "OK", "OK"},             {DialogButton::Cancel, "Cancel", "Cancel"},
        {DialogButton::Abort, "Abort", "Abort"},    {DialogButton::Retry, "Retry", "Retry"},
        {DialogButton::Ignore, "Ignore", "Ignore"}, {DialogButton::All, "All", "All"},
        {DialogButton::NoToAll, "NoToAll", "No to All"}, {DialogButton::YesToAll, "YesToAll", "Yes to All"},
        {DialogButton::Help, "Help", "Help"},
    };
    return table;
}

// Turns each pair of ampersands into one: "A&&B" gives "A&B" and "&&&&" gives "&&". A single
// ampersand stays.
std::string displayText(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        out += message[i];
        if (message[i] == '&' && i + 1 < message.size() && message[i + 1] == '&') ++i;
    }
    return out;
}

// The result is never empty: an empty text gives one empty line, and "a\n" gives "a" and an empty
// line.
std::vector<std::string> messageLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        lines.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

MessageGeometry layoutScaledMessage(const MessageMetrics& m) {
    MessageGeometry g;
    const int widest = m.lineWidths.empty() ? 0 : *std::max_element(m.lineWidths.begin(), m.lineWidths.end());
    const int lines = static_cast<int>(m.lineWidths.size());
    g.label.left = m.labelLeft;
    g.label.top = m.labelTop;
    // A caption wider than the text widens the label, never narrows it below its own text.
    g.label.width = std::max(widest, m.captionWidth - m.labelLeft);
    g.label.height = (m.lineHeight + 3) * lines;
    g.clientWidth = g.label.width + g.label.left + 6;

    const int buttonTop = std::max(m.image.bottom(), g.label.bottom()) + 10;
    const int buttonHeight = m.textHeight + 6;
    int total = 0;
    for (int w : m.buttonTextWidths) total += w + 10;
    const int count = static_cast<int>(m.buttonTextWidths.size());
    if (count > 0) total += 6 * (count - 1);
    // Centres the row. Text widths 40 and 50 make buttons of 50 and 60, 116 in total with the gap
    // of 6; in a client width of 200 they start at 42 and 98.
    int left = g.clientWidth / 2 - total / 2;
    for (int w : m.buttonTextWidths) {
        g.buttons.push_back({left, buttonTop, w + 10, buttonHeight});
        left += w + 10 + 6;
    }
    g.clientHeight = g.buttons.empty() ? g.label.bottom() + 10 : buttonTop + buttonHeight + 10;
    return g;
}

} // namespace tovarin::updater
