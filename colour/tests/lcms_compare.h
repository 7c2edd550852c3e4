// A noisy colour test page and its comparison with Little CMS (perceptual, to sRGB), shared by the
// tvcolor tests and the colour benchmark.
#pragma once

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace tovarin::colour::test {

// 8-bit RGB like a scanned page: a grey ramp, bands of hues at several saturations and lightnesses, a few
// flat patches, all with scanner-like noise of a few levels.
inline std::vector<std::uint8_t> testPage(std::uint32_t width, std::uint32_t height, unsigned seed = 7) {
    std::vector<std::uint8_t> page(std::size_t{width} * height * 3);
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 4.0);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const double u = static_cast<double>(x) / (width - 1), v = static_cast<double>(y) / (height - 1);
            double rgb[3];
            if (v < 0.15) {
                for (double& c : rgb) c = 255 * u; // grey ramp
            } else if (v < 0.8) {
                // Hue across, saturation and lightness down in bands.
                const double band = (v - 0.15) / 0.65;
                const double saturation = 0.25 + 0.7 * std::fmod(band * 3, 1.0);
                const double lightness = 0.25 + 0.6 * std::floor(band * 3) / 2;
                for (int k = 0; k < 3; ++k) {
                    const double h = std::fmod(u * 6 + 4 - 2 * k, 6.0);
                    const double shape = std::clamp(std::abs(h - 3) - 1, 0.0, 1.0);
                    rgb[k] = 255 * (lightness + saturation * (shape - 0.5) * std::min(lightness, 1 - lightness) * 2);
                }
            } else {
                // Flat patches: paper white, skin, sky, foliage, dark grey, black.
                static const double patches[6][3] = {{245, 243, 238}, {224, 172, 140}, {120, 160, 215},
                                                     {70, 110, 50},   {60, 60, 60},    {12, 12, 14}};
                const auto& p = patches[std::min<std::uint32_t>(5, static_cast<std::uint32_t>(u * 6))];
                for (int k = 0; k < 3; ++k) rgb[k] = p[k];
            }
            std::uint8_t* out = &page[(std::size_t{y} * width + x) * 3];
            for (int k = 0; k < 3; ++k)
                out[k] = static_cast<std::uint8_t>(std::clamp(std::lround(rgb[k] + noise(random)), 0L, 255L));
        }
    return page;
}

struct Difference {
    double mean = 0;         // mean absolute difference per channel value
    double shareOver12 = 0;  // share of channel values more than 12 apart, 0..1
};

inline Difference compare(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    Difference d;
    if (a.size() != b.size() || a.empty()) return {1e9, 1};
    std::size_t sum = 0, over = 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const int diff = std::abs(int{a[k]} - int{b[k]});
        sum += static_cast<std::size_t>(diff);
        over += diff > 12;
    }
    d.mean = static_cast<double>(sum) / static_cast<double>(a.size());
    d.shareOver12 = static_cast<double>(over) / static_cast<double>(a.size());
    return d;
}

// The pixels through Little CMS from the profile to sRGB, perceptual intent; empty when it cannot.
inline std::vector<std::uint8_t> lcmsToSrgb(const std::string& profile, const std::vector<std::uint8_t>& pixels) {
    std::vector<std::uint8_t> out;
    cmsHPROFILE in = cmsOpenProfileFromFile(profile.c_str(), "r");
    if (in == nullptr) return out;
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t = cmsCreateTransform(in, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    if (t != nullptr) {
        out.resize(pixels.size());
        cmsDoTransform(t, pixels.data(), out.data(), static_cast<cmsUInt32Number>(pixels.size() / 3));
        cmsDeleteTransform(t);
    }
    cmsCloseProfile(srgb);
    cmsCloseProfile(in);
    return out;
}

// Mean absolute difference of two 16-bit buffers, in 16-bit units.
inline double meanDifference16(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b) {
    if (a.size() != b.size() || a.empty()) return 1e9;
    double sum = 0;
    for (std::size_t k = 0; k < a.size(); ++k) sum += std::abs(int{a[k]} - int{b[k]});
    return sum / static_cast<double>(a.size());
}

// An RGB display profile like Adobe RGB (1998) made with Little CMS: D65 white, its primaries, gamma
// 563/256, as the bytes of a version 2 profile.
inline std::vector<std::uint8_t> adobeLikeProfile() {
    cmsCIExyY white{0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 563.0 / 256.0);
    cmsToneCurve* curves[3] = {gamma, gamma, gamma};
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsSetProfileVersion(p, 2.1);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(p, nullptr, &size);
    std::vector<std::uint8_t> bytes(size);
    cmsSaveProfileToMem(p, bytes.data(), &size);
    cmsCloseProfile(p);
    cmsFreeToneCurve(gamma);
    return bytes;
}

// The pixels (8 or 16 bits) through Little CMS from the profile into an output profile given as bytes (empty:
// its built-in sRGB), perceptual intent, with its default (cached, optimised) transform; empty when it cannot.
template <class Sample>
std::vector<Sample> lcmsConvert(const std::string& profile, const std::vector<std::uint8_t>& output,
                                const std::vector<Sample>& pixels) {
    std::vector<Sample> out;
    cmsHPROFILE in = cmsOpenProfileFromFile(profile.c_str(), "r");
    if (in == nullptr) return out;
    cmsHPROFILE to = output.empty() ? cmsCreate_sRGBProfile()
                                    : cmsOpenProfileFromMem(output.data(), static_cast<cmsUInt32Number>(output.size()));
    const cmsUInt32Number format = sizeof(Sample) == 1 ? TYPE_RGB_8 : TYPE_RGB_16;
    cmsHTRANSFORM t = cmsCreateTransform(in, format, to, format, INTENT_PERCEPTUAL, 0);
    if (t != nullptr) {
        out.resize(pixels.size());
        cmsDoTransform(t, pixels.data(), out.data(), static_cast<cmsUInt32Number>(pixels.size() / 3));
        cmsDeleteTransform(t);
    }
    cmsCloseProfile(to);
    cmsCloseProfile(in);
    return out;
}

} // namespace tovarin::colour::test
