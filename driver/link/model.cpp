// The model table and the product-name lookup with its "tvdrv.ini" aliases.
#include "link/model.h"

#include "platform/ini_file.h"
#include "platform/locations.h"

#include <array>
#include <string>

namespace tovarin::link {
namespace {

// Turns a product name into a numeric model code. IdentifyModel trims the name, lets an entry in
// the "SCSI" section of tvdrv.ini replace it, and passes the result to LookUpModelTable, which
// returns the code of the first matching entry or 0. ParseFirmwareRevision stands apart and turns
// revision text into a number.
struct ModelEntry {
    std::string_view name;
    std::size_t prefix; // 0: the whole name must equal; n: the first n characters must equal
    std::int16_t code;
};

// Order matters because the first match wins: "TR5200D" must stay ahead of "TR5200", whose
// six-character prefix would otherwise claim it and give 28 instead of 31.
constexpr std::array<ModelEntry, 49> kModelTable{{
    {"TR1150", 0, 7},          {"TR2470DX", 0, 15},        {"TR2590DX", 0, 23},
    {"TR2850DX", 0, 20},       {"TR2870DX", 0, 20},        {"TR4790DX", 0, 17},
    {"TR4750DX", 0, 17},       {"Norvik 95", 0, 17},       {"Varda Scan 7700", 0, 17},
    {"TR2030DX", 0, 10},       {"TR4790DXL", 0, 22},       {"Helio 310", 0, 22},
    {"Ormand Desk", 0, 10},    {"TR3640K", 0, 11},         {"Ketter 40", 0, 11},
    {"TR3590K", 0, 11},        {"DeskRunner", 0, 12},      {"TR3970", 0, 13},
    {"TR3970K", 0, 13},        {"TVB4", 0, 8},             {"Lumeo Pro Wide", 0, 8},
    {"Helio 410", 0, 8},       {"TVB4Wide", 0, 9},         {"TR2030MkDX", 0, 16},
    {"PageCrafter 7K", 0, 3},  {"PageCrafter 450K", 0, 14}, {"PageCrafter 250K", 0, 18},
    {"Ostra 5F", 0, 11},       {"Kemble 4K", 0, 10},       {"Kemble 9K", 0, 7},
    {"Kemble FK", 0, 11},      {"TR1140", 0, 5},           {"TR3640", 0, 6},
    {"TR1370D", 0, 1},         {"TR1390D", 0, 2},          {"TR1520D", 0, 3},
    {"TR2030D", 0, 4},         {"TR2290DK", 0, 19},        {"PageCrafter 7", 0, 3},
    {"PageCrafter Mini", 0, 4}, {"PageCrafter 9K", 0, 14}, {"PELVA q15", 9, 24},
    {"PELVA q16", 9, 25},      {"TR6410K", 7, 26},         {"TR5200D", 7, 31},
    {"TR5200", 6, 28},         {"TR6590", 6, 29},          {"PELVA q18", 9, 32},
    {"TR6470", 6, 30},
}};

} // namespace

std::int16_t LookUpModelTable(std::string_view name) {
    for (const ModelEntry& e : kModelTable) {
        // With prefix 9, "PELVA q15 X" is cut to "PELVA q15" and gives 24. A name shorter than the
        // prefix stays short and cannot match.
        if (e.prefix == 0 ? name == e.name : name.substr(0, e.prefix) == e.name.substr(0, e.prefix)) return e.code;
    }
    return 0;
}

std::int16_t IdentifyModel(std::string_view productName16) {
    std::string_view name = productName16.substr(0, 16);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.remove_suffix(1);
    // A name with an embedded NUL stops there, as a C string would.
    if (const auto nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);
    std::string key(name);
    std::string alias;
    // A name that is empty after trimming skips the file. When no alias is found the default is
    // empty, and the name itself is looked up.
    if (!key.empty()) alias = platform::iniReadString(platform::windowsDir() / "tvdrv.ini", "SCSI", key, "", 32);
    return LookUpModelTable(alias.empty() ? std::string_view(key) : std::string_view(alias));
}

// Needs four readable bytes. "1.23" gives 100 * 1 + 10 * 2 + 3 = 123, and text without a dot in
// second place gives 0.
std::int16_t ParseFirmwareRevision(const std::uint8_t* r) {
    if (r[1] != '.') return 0;
    const int value = 100 * (r[0] - '0') + 10 * (r[2] - '0') + (r[3] - '0');
    return static_cast<std::int16_t>(value);
}

} // namespace tovarin::link
