// The sRGB profile that page files of colour-corrected scans embed.
#include "imaging/imaging.h"

#include <lcms2.h>

namespace tovarin::imaging {
namespace {

std::vector<std::uint8_t> BuildSrgbProfile() {
    std::vector<std::uint8_t> bytes;
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    if (profile == nullptr) return bytes;
    cmsUInt32Number size = 0;
    if (cmsSaveProfileToMem(profile, nullptr, &size) && size > 0) {
        bytes.resize(size);
        if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) bytes.clear();
    }
    cmsCloseProfile(profile);
    return bytes;
}

} // namespace

const std::vector<std::uint8_t>& SrgbIccProfile() {
    // Built on first use by whichever thread writes first; the same bytes for every file.
    static const std::vector<std::uint8_t> profile = BuildSrgbProfile();
    return profile;
}

} // namespace tovarin::imaging
