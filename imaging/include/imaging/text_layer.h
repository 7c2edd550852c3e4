// Recognised text of a page, to be laid invisibly over the page image of a searchable document.
#pragma once

#include <string>
#include <vector>

namespace tovarin::imaging {

// One recognised word and its box in the page image's pixels (origin at the top left, x to the
// right, y down; the box's right and bottom edges excluded).
struct TextWord {
    std::string text; // UTF-8, no spaces inside
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

// The words of a page in reading order; a new line starts a new entry of `lines`, so that
// extractors join the words of a line with spaces and the lines with line breaks.
struct TextLayer {
    std::vector<std::vector<TextWord>> lines;

    [[nodiscard]] bool empty() const {
        for (const auto& line : lines)
            if (!line.empty()) return false;
        return true;
    }
};

} // namespace tovarin::imaging
