// Speed of colorfit's conversions and table builds against Little CMS, from one profile to sRGB.
#include "colorfit.h"
#include "colour/transfer_curve.h"
#include "lcms_compare.h"

#include <lcms2.h>

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// Processor time of this (single-threaded) process, so that other load on the machine counts less.
double secondsOf(const std::function<void()>& work) {
    const std::clock_t start = std::clock();
    work();
    return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

// Best of several runs, each on a fresh copy of the same input.
double bestSeconds(int runs, const std::function<void()>& prepare, const std::function<void()>& work) {
    double best = 1e30;
    for (int k = 0; k < runs; ++k) {
        prepare();
        best = std::min(best, secondsOf(work));
    }
    return best;
}

template <class Sample> std::vector<Sample> randomPixels(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<Sample> v(3 * count);
    for (auto& s : v) s = static_cast<Sample>(random() >> (sizeof(Sample) == 1 ? 24 : 16));
    return v;
}

// A smooth image: red across, green down, blue along the diagonal.
template <class Sample> std::vector<Sample> gradientPixels(std::size_t width, std::size_t height) {
    const double top = sizeof(Sample) == 1 ? 255.0 : 65535.0;
    std::vector<Sample> v(3 * width * height);
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x) {
            Sample* p = &v[3 * (y * width + x)];
            p[0] = static_cast<Sample>(top * static_cast<double>(x) / static_cast<double>(width - 1));
            p[1] = static_cast<Sample>(top * static_cast<double>(y) / static_cast<double>(height - 1));
            p[2] = static_cast<Sample>(top * static_cast<double>(x + y) / static_cast<double>(width + height - 2));
        }
    return v;
}

struct Row {
    std::string what;
    double ours, lcmsCached, lcmsNoCache; // megapixels per second
};

template <class Sample>
Row measure(const std::string& what, const std::vector<Sample>& input, const char* profilePath,
            const std::function<void(Sample*, std::size_t)>& ours, int runs) {
    const std::size_t pixels = input.size() / 3;
    std::vector<Sample> work(input.size());
    auto prepare = [&] { std::memcpy(work.data(), input.data(), input.size() * sizeof(Sample)); };
    const double mp = static_cast<double>(pixels) / 1e6;
    Row row{what, mp / bestSeconds(runs, prepare, [&] { ours(work.data(), pixels); }), 0, 0};

    cmsHPROFILE in = cmsOpenProfileFromFile(profilePath, "r");
    cmsHPROFILE out = cmsCreate_sRGBProfile();
    const cmsUInt32Number format = sizeof(Sample) == 1 ? TYPE_RGB_8 : TYPE_RGB_16;
    for (bool cached : {true, false}) {
        cmsHTRANSFORM t =
            cmsCreateTransform(in, format, out, format, INTENT_PERCEPTUAL, cached ? 0 : cmsFLAGS_NOCACHE);
        const double s = bestSeconds(runs, prepare, [&] {
            cmsDoTransform(t, work.data(), work.data(), static_cast<cmsUInt32Number>(pixels));
        });
        (cached ? row.lcmsCached : row.lcmsNoCache) = mp / s;
        cmsDeleteTransform(t);
    }
    cmsCloseProfile(in);
    cmsCloseProfile(out);
    return row;
}

// One conversion path once, for an instruction counter to measure (see instructions.sh): "ours" or
// "lcms" or "lcms-nocache", 8 or 16 bits, random or gradient pixels.
int runOnePath(const std::string& who, int bits, const std::string& kind, std::size_t pixels) {
    const char* profile = COLOUR_BENCH_PROFILE;
    const std::size_t width = 2000, height = std::max<std::size_t>(1, pixels / width);
    const int dataType = bits == 8 ? COLORFIT_DATA_8BIT : COLORFIT_DATA_16BIT;
    std::vector<std::uint8_t> bytes;
    if (bits == 8) bytes = kind == "random" ? randomPixels<std::uint8_t>(width * height, 1) : gradientPixels<std::uint8_t>(width, height);
    else {
        const auto words = kind == "random" ? randomPixels<std::uint16_t>(width * height, 2)
                                            : gradientPixels<std::uint16_t>(width, height);
        bytes.resize(words.size() * 2);
        std::memcpy(bytes.data(), words.data(), bytes.size());
    }
    const auto n = static_cast<std::int32_t>(bytes.size() / (bits == 8 ? 3 : 6));
    if (who == "ours") {
        if (TV_Icc_SetProfile(profile, "NULL", 0, dataType, 0) != COLORFIT_STATUS_READY) return 1;
        TV_Icc_Convert2(bytes.data(), nullptr, n);
    } else {
        cmsHPROFILE in = cmsOpenProfileFromFile(profile, "r");
        cmsHPROFILE out = cmsCreate_sRGBProfile();
        const cmsUInt32Number format = bits == 8 ? TYPE_RGB_8 : TYPE_RGB_16;
        cmsHTRANSFORM t = cmsCreateTransform(in, format, out, format, INTENT_PERCEPTUAL,
                                             who == "lcms" ? 0 : cmsFLAGS_NOCACHE);
        cmsDoTransform(t, bytes.data(), bytes.data(), static_cast<cmsUInt32Number>(n));
        cmsDeleteTransform(t);
        cmsCloseProfile(in);
        cmsCloseProfile(out);
    }
    std::printf("%d pixels\n", n);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--path")
        return runOnePath(argv[2], std::atoi(argv[3]), argv[4], std::stoul(argv[5]));
    const std::string profile = argc > 1 ? argv[1] : COLOUR_BENCH_PROFILE;
    const std::size_t pixels = argc > 2 ? std::stoul(argv[2]) : 4'000'000;
    const int runs = 5;
    std::printf("profile %s, %zu pixels per buffer, best of %d runs, in place, processor time\n\n", profile.c_str(), pixels, runs);

    if (TV_Icc_SetProfile(profile.c_str(), "NULL", 0, COLORFIT_DATA_8BIT, 0) != COLORFIT_STATUS_READY) {
        std::fprintf(stderr, "colorfit cannot use %s\n", profile.c_str());
        return 1;
    }
    const std::size_t width = 2000, height = std::max<std::size_t>(1, pixels / width);

    auto convert2 = [](void* p, std::size_t n) { TV_Icc_Convert2(p, nullptr, static_cast<int32_t>(n)); };
    auto colorMatch8 = [](std::uint8_t* p, std::size_t n) { ColorMatch_Tetra(p, static_cast<uint32_t>(3 * n)); };
    auto colorMatch16 = [](std::uint16_t* p, std::size_t n) {
        ColorMatch_Tetra(reinterpret_cast<std::uint8_t*>(p), static_cast<uint32_t>(6 * n));
    };

    std::vector<Row> rows;
    const auto random8 = randomPixels<std::uint8_t>(pixels, 1);
    const auto gradient8 = gradientPixels<std::uint8_t>(width, height);
    const auto random16 = randomPixels<std::uint16_t>(pixels, 2);
    const auto gradient16 = gradientPixels<std::uint16_t>(width, height);

    TV_Icc_SetIntent(0, COLORFIT_DATA_8BIT, 0);
    rows.push_back(measure<std::uint8_t>("TV_Icc_Convert2   8-bit random", random8, profile.c_str(), convert2, runs));
    rows.push_back(measure<std::uint8_t>("TV_Icc_Convert2   8-bit gradient", gradient8, profile.c_str(), convert2, runs));
    if (Load_3DLut_Tetra(profile.c_str(), 1, 220) != 1) return 1;
    rows.push_back(measure<std::uint8_t>("ColorMatch_Tetra  8-bit random", random8, profile.c_str(), colorMatch8, runs));
    rows.push_back(measure<std::uint8_t>("ColorMatch_Tetra  8-bit gradient", gradient8, profile.c_str(), colorMatch8, runs));
    TV_Icc_SetIntent(0, COLORFIT_DATA_16BIT, 0);
    rows.push_back(measure<std::uint16_t>("TV_Icc_Convert2  16-bit random", random16, profile.c_str(), convert2, runs));
    rows.push_back(measure<std::uint16_t>("TV_Icc_Convert2  16-bit gradient", gradient16, profile.c_str(), convert2, runs));
    rows.push_back(measure<std::uint16_t>("ColorMatch_Tetra 16-bit random", random16, profile.c_str(), colorMatch16, runs));
    rows.push_back(measure<std::uint16_t>("ColorMatch_Tetra 16-bit gradient", gradient16, profile.c_str(), colorMatch16, runs));

    std::printf("%-34s %10s %12s %12s %9s %9s\n", "conversion (Mpixel/s)", "colorfit", "lcms cache", "lcms nocache",
                "x cache", "x nocache");
    for (const Row& r : rows)
        std::printf("%-34s %10.1f %12.1f %12.1f %9.2f %9.2f\n", r.what.c_str(), r.ours, r.lcmsCached, r.lcmsNoCache,
                    r.ours / r.lcmsCached, r.ours / r.lcmsNoCache);

    // Table builds: a full SetProfile (read and three stages) against opening the profile and creating a transform.
    std::printf("\n%-34s %10s %12s %9s\n", "table build (ms)", "colorfit", "lcms", "x faster");
    for (int dataType : {COLORFIT_DATA_8BIT, COLORFIT_DATA_16BIT}) {
        const double ours = bestSeconds(
            runs, [] { TV_Icc_SetProfile("NULL", "NULL", 0, 0, 0); },
            [&] { TV_Icc_SetProfile(profile.c_str(), "NULL", 0, dataType, 0); });
        const cmsUInt32Number format = dataType == COLORFIT_DATA_8BIT ? TYPE_RGB_8 : TYPE_RGB_16;
        const double theirs = bestSeconds(runs, [] {}, [&] {
            cmsHPROFILE in = cmsOpenProfileFromFile(profile.c_str(), "r");
            cmsHPROFILE out = cmsCreate_sRGBProfile();
            cmsHTRANSFORM t = cmsCreateTransform(in, format, out, format, INTENT_PERCEPTUAL, 0);
            cmsDeleteTransform(t);
            cmsCloseProfile(in);
            cmsCloseProfile(out);
        });
        std::printf("%-34s %10.2f %12.2f %9.2f\n", dataType == COLORFIT_DATA_8BIT ? "SetProfile / CreateTransform 8-bit"
                                                                                  : "SetProfile / CreateTransform 16-bit",
                    ours * 1e3, theirs * 1e3, theirs / ours);
    }

    // How close the colours come to Little CMS: tvcolor's default path (sRGB output curves through
    // TV_Icc_Adjust) against Little CMS (perceptual, to sRGB) on a noisy colour test page.
    std::printf("\n%-34s %10s %12s\n", "against Little CMS, to sRGB", "mean diff", "> 12 apart");
    const auto page = tovarin::colour::test::testPage(1000, 700);
    std::vector<std::filesystem::path> profiles;
    for (const auto& entry : std::filesystem::directory_iterator(COLOUR_TESTDATA_DIR))
        if (entry.path().extension() == ".icc" || entry.path().extension() == ".icm") profiles.push_back(entry.path());
    std::sort(profiles.begin(), profiles.end());
    const auto curve = tovarin::colour::SrgbOutputCurve();
    for (const auto& path : profiles) {
        const std::string name = path.filename().string();
        TV_Icc_SetProfile("NULL", "NULL", 0, COLORFIT_DATA_8BIT, 0);
        const auto theirs = tovarin::colour::test::lcmsToSrgb(path.string(), page);
        if (TV_Icc_SetProfile(path.c_str(), "NULL", 0, COLORFIT_DATA_8BIT, 0) != COLORFIT_STATUS_READY ||
            theirs.empty()) {
            std::printf("%-34s %10s %12s\n", name.c_str(), "-", "-"); // no RGB input transform on one side
            continue;
        }
        TV_Icc_Adjust(0, 0, 0, curve.data(), curve.data(), curve.data(), 256);
        auto ours = page;
        TV_Icc_Convert2(ours.data(), nullptr, static_cast<int32_t>(ours.size() / 3));
        const auto d = tovarin::colour::test::compare(ours, theirs);
        std::printf("%-34s %10.2f %11.2f%%\n", name.c_str(), d.mean, 100 * d.shareOver12);
    }
    return 0;
}
