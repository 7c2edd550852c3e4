// Private-profile (INI) files read and written with the Win32 rules the programs were made for.
#include "platform/ini_file.h"

#include "atomic_file.h"

#include <cctype>
#include <optional>
#include <vector>

namespace tovarin::platform {
namespace fs = std::filesystem;

namespace {

// Looks up and changes single entries of an INI file, with no state kept between calls. A read
// loads the whole file, walks its lines through sectionName() and keyLine(), and takes the first
// matching key in the first section of that name. A write walks the lines the same way, changes or
// inserts the entry, and hands the complete text to replaceFile(). Both compare names without
// regard to letter case and pass over lines that parse as neither header nor entry.
constexpr std::string_view blanks = " \t\r";

// Removing \r here lets lookup() read CRLF files without stripping line ends first; a line of
// blanks gives an empty view.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        lines.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// "[name]" gives the name; anything else nullopt.
std::optional<std::string_view> sectionName(std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() != '[') return std::nullopt;
    const auto close = line.find(']');
    // A missing ] takes the rest of the line, and text after ] is dropped: "[Scan] x" and "[Scan"
    // both give "Scan".
    return trim(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
}

struct KeyLine {
    std::string_view key;
    std::string_view value;
};

std::optional<KeyLine> keyLine(std::string_view line) {
    const auto trimmed = trim(line);
    if (trimmed.empty() || trimmed.front() == ';') return std::nullopt;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return KeyLine{trim(line.substr(0, eq)), trim(line.substr(eq + 1))};
}

std::string_view unquote(std::string_view value) {
    // The size check keeps a lone quote, which is both first and last character, from counting as
    // a pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

std::optional<std::string> lookup(const fs::path& file, std::string_view section, std::string_view key) {
    std::error_code ec;
    const auto text = detail::readWholeFile(file, ec);
    // An unreadable file looks the same as a missing key, so callers use their fallback.
    if (!text) return std::nullopt;
    bool inSection = false;
    bool seenSection = false;
    for (const auto line : splitLines(*text)) {
        if (const auto name = sectionName(line)) {
            // The first section of a name is the one that counts.
            if (inSection) return std::nullopt;
            inSection = !seenSection && equalNoCase(*name, section);
            seenSection = seenSection || inSection;
            continue;
        }
        if (!inSection) continue;
        if (const auto kv = keyLine(line); kv && equalNoCase(kv->key, key))
            return std::string(unquote(kv->value));
    }
    return std::nullopt;
}

} // namespace

std::string iniReadString(const fs::path& file, std::string_view section, std::string_view key,
                          std::string_view fallback, std::size_t bufferSize) {
    if (bufferSize == 0) return {};
    std::string value = lookup(file, section, key).value_or(std::string(fallback));
    // The buffer size counts a terminating null: a size of 8 keeps at most 7 characters, of the
    // fallback too.
    if (value.size() > bufferSize - 1) value.resize(bufferSize - 1);
    return value;
}

int iniReadInt(const fs::path& file, std::string_view section, std::string_view key, int fallback) {
    const auto found = lookup(file, section, key);
    // A key with an empty value gives the fallback here, whereas iniReadString() returns the empty
    // text.
    if (!found || found->empty()) return fallback;
    // Leading decimal digits after an optional sign; other text gives 0, wrapping like the
    // 32-bit conversion it stands for.
    std::string_view s = *found;
    bool negative = false;
    if (s.front() == '-' || s.front() == '+') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Unsigned arithmetic wraps without undefined behaviour: "4294967295" ends as -1, and "12abc"
    // stops at 12.
    std::uint32_t value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') break;
        value = value * 10u + static_cast<std::uint32_t>(c - '0');
    }
    if (negative) value = 0u - value;
    return static_cast<int>(value);
}

bool iniWriteString(const fs::path& file, std::string_view section, std::string_view key,
                    std::string_view value) {
    // A line break would split the entry and corrupt the file.
    for (const auto part : {section, key, value})
        if (part.find_first_of("\r\n") != std::string_view::npos) return false;
    if (trim(section).empty() || trim(key).empty() || key.find('=') != std::string_view::npos ||
        section.find(']') != std::string_view::npos)
        return false;
    // replaceFile() renames over the target, which needs rights on the folder only, so a read-only
    // file has to be refused here.
    if (!detail::mayWrite(file)) return false;

    std::error_code ec;
    const auto old = detail::readWholeFile(file, ec);
    // Only a missing file may count as empty; going on after another read error would replace
    // existing content with just the new entry.
    if (!old && ec != std::errc::no_such_file_or_directory) return false;
    const std::string text = old.value_or(std::string());
    // One CRLF anywhere makes the whole output use CRLF, since the lines are stripped of their
    // endings and rejoined.
    const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    std::vector<std::string> lines;
    for (auto line : splitLines(text)) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
    }

    const std::string entry = std::string(trim(key)) + "=" + std::string(value);
    std::optional<std::size_t> sectionStart; // index of the header line
    // For the lines [A], x=1, blank, [B], a new key in A moves this from 4 to 1 at the header and
    // to 2 after x=1, so it lands before the blank line.
    std::size_t insertAt = lines.size();
    bool done = false;
    for (std::size_t i = 0; i < lines.size() && !done; ++i) {
        if (const auto name = sectionName(lines[i])) {
            // The next header ends the search, so a later section of the same name, which lookup()
            // ignores, is not edited.
            if (sectionStart) break;
            if (equalNoCase(*name, trim(section))) {
                sectionStart = i;
                insertAt = i + 1;
            }
            continue;
        }
        if (!sectionStart) continue;
        if (const auto kv = keyLine(lines[i]); kv && equalNoCase(kv->key, trim(key))) {
            // The key keeps the spelling it has in the file.
            lines[i] = std::string(kv->key) + "=" + std::string(value);
            done = true;
        } else if (!trim(lines[i]).empty()) {
            insertAt = i + 1; // after the section's last entry, before blank separators
        }
    }
    if (!done) {
        if (sectionStart) {
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), entry);
        } else {
            if (!lines.empty() && !trim(lines.back()).empty()) lines.emplace_back();
            lines.push_back("[" + std::string(trim(section)) + "]");
            lines.push_back(entry);
        }
    }
    std::string out;
    for (const auto& line : lines)
        out.append(line).append(eol);
    // The error code converts to true on failure, hence the negation.
    return !detail::replaceFile(file, out);
}

} // namespace tovarin::platform
