// Lists and registry values of the "Scan" settings page.
#include "settings/scan_page.h"

#include <algorithm>

namespace tovarin::buttons {

// Supplies the settings page with its list entries and moves its values between a ScanPageValues
// and one registry key. A name's position in its list is the number kept in the registry. The
// resolution is kept in dpi instead, and resolutionIndex and resolutionValue turn it into a list
// position and back.
std::vector<std::uint32_t> resolutionChoices(std::uint16_t baseResolution) {
    std::size_t count = 4; // 100, 150, 200 and 300 always
    // Each band's upper limit is the last entry its count takes in: a base of 400 gives 7 entries,
    // up to 600, and 1200 gives 12, up to 1200.
    if (baseResolution >= 301 && baseResolution <= 600)
        count = 7;
    else if (baseResolution >= 601 && baseResolution <= 1200)
        count = 12;
    else if (baseResolution >= 1201 && baseResolution <= 2400)
        count = kResolutionList.size();
    return {kResolutionList.begin(), kResolutionList.begin() + static_cast<std::ptrdiff_t>(count)};
}

int resolutionIndex(std::uint32_t dpi) {
    const auto it = std::find(kResolutionList.begin(), kResolutionList.end(), dpi);
    // 0 is also the index of 100 dpi, so the result alone does not tell an unknown value from 100.
    return it == kResolutionList.end() ? 0 : static_cast<int>(it - kResolutionList.begin());
}

std::uint32_t resolutionValue(int index) {
    if (index < 0 || index >= static_cast<int>(kResolutionList.size())) return 100;
    return kResolutionList[static_cast<std::size_t>(index)];
}

std::vector<std::string> imageTypeNames(const StringTable& strings) {
    // The order fixes the meaning of stored numbers: 0 is line art and 4 full colour, so
    // reordering would change saved settings.
    std::vector<std::string> names;
    for (int id : {ids::kLineArt, ids::kHalftone, ids::kMixedTextGraphics, ids::kGrey, ids::kFullColour})
        names.emplace_back(strings.text(id));
    return names;
}

std::vector<std::string> scanSizeNames(const StringTable& strings) {
    return {"A4",        "Letter",  std::string(strings.text(ids::kBusinessCard)),
            "6\"x4\"",   "4\"x6\"", "5\"x3.5\"",
            "3.5\"x5\"", "A5",      "B5",
            "1.5\"x2\"", "A3",      std::string(strings.text(ids::kAutoCrop))};
}

std::vector<std::string> imageFormatNames(const StringTable& strings) {
    return {"Bitmap(*.bmp)", "PCX(*.pcx)", std::string(strings.text(ids::kTiffUncompressed)), "JPEG(*.jpg)",
            std::string(strings.text(ids::kTiffG4)), std::string(strings.text(ids::kPdfFormat))};
}

void loadScanPage(const SettingsKey& scan, ScanPageValues& values) {
    scan.readDword("Scan Size", values.scanSize);
    scan.readDword("Image Type", values.imageType);
    scan.readDword("Resolution", values.resolution);
    scan.readDword("Image Format", values.imageFormat);
    if (auto editor = scan.readText("AP FileName")) values.editor = *editor;
    // The document steps load as stored, while saving turns anything but 0 into 1: a stored 5
    // loads as 5 and is saved as 1.
    scan.readDword("Searchable PDF", values.searchablePdf);
    scan.readDword("Remove Blank Pages", values.removeBlankPages);
    scan.readDword("Straighten Pages", values.straightenPages);
}

bool saveScanPage(SettingsKey& scan, const ScanPageValues& values, const platform::OsVersion& os) {
    bool ok = scan.writeDword("Scan Size", values.scanSize);
    // The write stands before "&& ok" so that it runs even after an earlier one failed; the other
    // order would skip it.
    ok = scan.writeDword("Image Type", values.imageType) && ok;
    ok = scan.writeDword("Resolution", values.resolution) && ok;
    ok = scan.writeDword("Image Format", values.imageFormat) && ok;
    ok = scan.writeText("AP FileName", values.editor,
                        os.major == 4 ? platform::RegType::Sz : platform::RegType::ExpandSz) &&
         ok;
    ok = scan.writeDword("Searchable PDF", values.searchablePdf ? 1 : 0) && ok;
    ok = scan.writeDword("Remove Blank Pages", values.removeBlankPages ? 1 : 0) && ok;
    ok = scan.writeDword("Straighten Pages", values.straightenPages ? 1 : 0) && ok;
    return ok;
}

} // namespace tovarin::buttons
