// tvreg: query, set, delete, export and import values of the registry store.
#include "tvreg_command.h"

#include "platform/registry.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace tovarin::tools {
namespace {

using platform::Registry;
using platform::RegStatus;
using platform::RegType;
using platform::RegValue;

constexpr const char* usageText =
    "Usage: tvreg [--file STORE] COMMAND ...\n"
    "Inspect and provision the HKEY_LOCAL_MACHINE store (default: $TOVARIN_REGISTRY,\n"
    "else $TOVARIN_HOME/registry.reg). Key paths use backslashes, e.g. Software\\Brimvale\\TWAIN.\n"
    "\n"
    "  query KEY [NAME]            print one value's data, or every value and subkey of KEY\n"
    "  set KEY NAME TYPE DATA      set a value, creating KEY; TYPE is dword, sz or expand_sz;\n"
    "                              a dword is decimal or 0x-prefixed hex; NAME @ is the default value\n"
    "  delete KEY [NAME]           delete one value, or KEY with everything below it\n"
    "  export [FILE]               write the store as REGEDIT4 text (to standard output without FILE)\n"
    "  import FILE                 merge REGEDIT4 text into the store (- reads standard input)\n"
    "  --version                   show the program's version\n"
    "\n"
    "A key or value that is not there gives exit status 1; a store or file that cannot be read or\n"
    "written gives 7.\n";

// Shared exit for malformed command lines: the reason, the usage text and the exit code table go
// to err, and callers return its result directly, so standard output stays free for data.
int usage(std::ostream& err, const std::string& why) {
    err << "tvreg: " << why << "\n" << usageText << kExitCodeTable;
    return TvregUsage;
}

// The store is named in every error about it, so a user knows which file to look at.
std::string gStore;

// Turns a store status into an exit code and, for failures, one line on err. Callers pass even
// successful results through it: Ok and MoreData print nothing and give TvregOk. The text from
// Registry::lastError() is appended in parentheses when there is any, except for NotFound, which
// is reported without it.
int report(RegStatus st, std::ostream& err, const std::string& what) {
    const std::string& why = Registry::lastError();
    const std::string detail = why.empty() ? std::string() : " (" + why + ")";
    switch (st) {
    case RegStatus::Ok:
    case RegStatus::MoreData:
        return TvregOk;
    case RegStatus::NotFound:
        err << "tvreg: " << what << ": not found\n";
        return TvregNotFound;
    case RegStatus::AccessDenied:
        err << "tvreg: " << what << ": the store " << gStore << " is not writable" << detail << "\n";
        return TvregDenied;
    case RegStatus::BadName:
        err << "tvreg: " << what << ": malformed name or text" << detail << "\n";
        return TvregUsage;
    case RegStatus::IoError:
        err << "tvreg: " << what << ": cannot read or write the store " << gStore << detail << "\n";
        return TvregFailed;
    }
    // The switch has no default, so a status outside the listed cases ends here and counts as a
    // failure.
    return TvregFailed;
}

// Maps the command-line spelling @ to the empty name, under which the default value is stored;
// query turns it back into @ when listing.
std::string valueName(const std::string& arg) {
    return arg == "@" ? std::string() : arg;
}

const char* typeName(RegType t) {
    switch (t) {
    case RegType::Dword:
        return "REG_DWORD";
    case RegType::Sz:
        return "REG_SZ";
    case RegType::ExpandSz:
        return "REG_EXPAND_SZ";
    }
    return "?";
}

// A dword is printed in decimal however it was entered: one set as 0x1F reads back as 31.
std::string dataText(const RegValue& v) {
    return v.type == RegType::Dword ? std::to_string(v.dword) : v.text;
}

// Accepts a whole string that is an unsigned 32-bit number. On false, out may already have been
// changed: "12abc" stores 12 before the trailing text is noticed.
bool parseDword(const std::string& text, std::uint32_t& out) {
    std::string_view s = text;
    int base = 10;
    // The prefix counts only when something follows it. "0x10" becomes "10" in base 16, giving 16,
    // while a bare "0x" stays decimal, stops at the x and is rejected.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    // Parsing must consume every character. 4294967296 fails through ec as out of range, and "-1"
    // fails because from_chars takes no sign for an unsigned type.
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

int query(Registry& reg, const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
    if (a.size() == 2) {
        RegValue v;
        const auto st = reg.queryValue(a[0], valueName(a[1]), v);
        if (st != RegStatus::Ok) return report(st, err, a[0] + " " + a[1]);
        out << dataText(v) << "\n";
        return TvregOk;
    }
    // One read for the whole listing: a key with thousands of subkeys must not cost a read each.
    std::vector<std::pair<std::string, RegValue>> values;
    std::vector<std::string> subkeys;
    if (const auto st = reg.listKey(a[0], values, subkeys); st != RegStatus::Ok) return report(st, err, a[0]);
    for (const auto& [name, v] : values)
        out << (name.empty() ? "@" : name) << "\t" << typeName(v.type) << "\t" << dataText(v) << "\n";
    // The trailing backslash tells a subkey from a value line, which has tab-separated name, type
    // and data.
    for (const auto& sub : subkeys)
        out << sub << "\\\n";
    return TvregOk;
}

// Reads a[0] to a[3] unchecked, relying on the argument count enforced by tvregMain. Type and data
// are parsed before the store is touched, so a bad number or type creates no key.
int set(Registry& reg, const std::vector<std::string>& a, std::ostream& err) {
    RegValue v;
    const std::string& type = a[2];
    if (type == "dword" || type == "REG_DWORD") {
        v.type = RegType::Dword;
        if (!parseDword(a[3], v.dword)) return usage(err, "not a 32-bit number: " + a[3]);
    } else if (type == "sz" || type == "REG_SZ") {
        v.type = RegType::Sz;
        v.text = a[3];
    } else if (type == "expand_sz" || type == "REG_EXPAND_SZ") {
        v.type = RegType::ExpandSz;
        v.text = a[3];
    } else {
        return usage(err, "unknown value type: " + type);
    }
    if (const auto st = reg.createKey(a[0]); st != RegStatus::Ok) return report(st, err, a[0]);
    // If this fails, the key created just above is not removed again.
    return report(reg.setValue(a[0], valueName(a[1]), v), err, a[0] + " " + a[1]);
}

int exportStore(Registry& reg, const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
    std::string text;
    // An unreadable store must not look like an empty one.
    if (const auto st = reg.exportText(text); st != RegStatus::Ok) return report(st, err, "export");
    if (a.empty()) {
        out << text;
        return out ? TvregOk : TvregFailed;
    }
    // Opening truncates an existing file, so it happens only after the export text has been
    // obtained; a failed store read leaves the old file as it was.
    std::ofstream file(a[0], std::ios::binary);
    file << text;
    // Closing flushes the buffer, so a write error that appears only then, such as a full disk, is
    // caught by the check below.
    file.close();
    if (!file) {
        err << "tvreg: " << a[0] << ": cannot write: " << std::strerror(errno) << "\n";
        return TvregFailed;
    }
    return TvregOk;
}

// Reads at most kMaxStoreBytes; false when there is more (/dev/zero, say), which no store holds.
bool readBounded(std::istream& in, std::string& text) {
    text.clear();
    char buffer[65536];
    // The last, partly filled read sets the fail state but still delivers bytes; testing gcount()
    // keeps them. The next read delivers none and ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        // Checked after each block, so text can exceed the limit by at most one buffer before
        // reading stops. Exactly kMaxStoreBytes is still accepted.
        if (text.size() > platform::kMaxStoreBytes) return false;
    }
    return true;
}

int importStore(Registry& reg, const std::vector<std::string>& a, std::istream& in, std::ostream& err) {
    std::string text;
    bool whole = false;
    if (a[0] == "-") {
        whole = readBounded(in, text);
    } else {
        std::ifstream file(a[0], std::ios::binary);
        if (!file) {
            err << "tvreg: " << a[0] << ": cannot read: " << std::strerror(errno) << "\n";
            return TvregFailed;
        }
        whole = readBounded(file, text);
    }
    // Tested before importText, so oversized input is refused outright and no part of it is
    // merged.
    if (!whole) {
        err << "tvreg: " << a[0] << ": more than " << platform::kMaxStoreBytes << " bytes; not imported\n";
        return TvregFailed;
    }
    return report(reg.importText(text), err, "import " + a[0]);
}

} // namespace

// Handles help and version first, then an optional leading --file, then picks the command. These
// options are recognized only in those positions: after --file PATH, --help is taken as a command
// name and rejected. What remains in a after the erasures is the command's own arguments, starting
// at a[0].
int tvregMain(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
    std::vector<std::string> a = args;
    std::string file;
    if (!a.empty() && (a[0] == "--help" || a[0] == "-h")) {
        out << usageText << "\n" << kExitCodeTable;
        return TvregOk;
    }
    if (!a.empty() && a[0] == "--version") {
        out << versionLine("tvreg");
        return TvregOk;
    }
    if (!a.empty() && a[0] == "--file") {
        if (a.size() < 2) return usage(err, "--file needs a path");
        file = a[1];
        a.erase(a.begin(), a.begin() + 2);
    }
    if (a.empty()) return usage(err, "no command");
    const std::string command = a[0];
    a.erase(a.begin());
    Registry reg = file.empty() ? Registry() : Registry(file);
    // Must be set before any command runs, since report names the store from this global.
    gStore = reg.file().string();

    struct Shape {
        const char* name;
        std::size_t minArgs, maxArgs;
    };
    // These limits are what lets the command functions index their arguments without checking. For
    // example, set needs exactly KEY, NAME, TYPE and DATA.
    static const Shape shapes[] = {
        {"query", 1, 2}, {"set", 4, 4}, {"delete", 1, 2}, {"export", 0, 1}, {"import", 1, 1}};
    for (const auto& s : shapes) {
        if (command != s.name) continue;
        if (a.size() < s.minArgs || a.size() > s.maxArgs)
            return usage(err, "wrong number of arguments for " + command);
        if (command == "query") return query(reg, a, out, err);
        if (command == "set") return set(reg, a, err);
        if (command == "delete")
            return a.size() == 2 ? report(reg.deleteValue(a[0], valueName(a[1])), err, a[0] + " " + a[1])
                                 : report(reg.deleteKey(a[0]), err, a[0]);
        if (command == "export") return exportStore(reg, a, out, err);
        // Import is whatever is left after the tests above, so a new row in shapes needs its own
        // branch before this line or it would run as an import.
        return importStore(reg, a, in, err);
    }
    return usage(err, "unknown command: " + command);
}

} // namespace tovarin::tools
