// The settings sheet's "Scan" page without widgets: its lists, and loading and saving its values.
#pragma once

#include "settings/registry_tree.h"
#include "strings/string_table.h"

#include "platform/os_version.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tovarin::buttons {

// Every resolution a setting may hold, by index.
inline constexpr std::array<std::uint32_t, 19> kResolutionList = {
    100, 150, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1200, 1300, 1400, 1500, 1800, 2000, 2100, 2400};

// The resolutions the page offers for a scanner of `baseResolution` dpi (a prefix of the list).
std::vector<std::uint32_t> resolutionChoices(std::uint16_t baseResolution);
// The list index of `dpi`; 0 when the value is not in the list.
int resolutionIndex(std::uint32_t dpi);
// The dpi of list index `index`; 100 for an index outside the list.
std::uint32_t resolutionValue(int index);

// The longest image-editing program path the page stores (its 128-byte buffer).
inline constexpr std::size_t kMaxEditorPath = 127;

// Texts of the page's lists, by index.
std::vector<std::string> imageTypeNames(const StringTable& strings);
std::vector<std::string> scanSizeNames(const StringTable& strings);
std::vector<std::string> imageFormatNames(const StringTable& strings);

// What the page shows: list indices as stored, except `resolution`, which is in dpi.
struct ScanPageValues {
    std::uint32_t scanSize = 0;
    std::uint32_t imageType = 0;
    std::uint32_t resolution = 0;
    std::uint32_t imageFormat = 0;
    std::string editor;
    // The document steps, 0 off (the default) or 1 on.
    std::uint32_t searchablePdf = 0;    // "Searchable PDF": PDF pages get their recognised text
    std::uint32_t removeBlankPages = 0; // "Remove Blank Pages"
    std::uint32_t straightenPages = 0;  // "Straighten Pages"
};

// Reads the "Scan" subkey; missing values keep what `values` held.
void loadScanPage(const SettingsKey& scan, ScanPageValues& values);
// Writes the "Scan" subkey ("AP FileName" as REG_SZ on OS major version 4, else REG_EXPAND_SZ);
// writes to a missing key fail quietly. False when any write failed.
bool saveScanPage(SettingsKey& scan, const ScanPageValues& values, const platform::OsVersion& os);

} // namespace tovarin::buttons
