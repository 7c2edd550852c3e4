// Speed of colorfit's conversions and table builds against Little CMS, from one profile to sRGB.
#include "colorfit.h"
#include "colour/transfer_curve.h"
#include "lcms_compare.h"

#include "colour/engine.h"

#include <lcms2.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Processor time of this (single-threaded) process, so that other load on the machine counts less.
double secondsOf(const std::function<void()>& work) {
    // std::clock counts the time of all threads of the process together, so this suits work on one
    // thread; the threaded comparison in main() uses a steady clock instead.
    const std::clock_t start = std::clock();
    work();
    return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

// Best of several runs, each on a fresh copy of the same input.
double bestSeconds(int runs, const std::function<void()>& prepare, const std::function<void()>& work) {
    // Larger than any real time, so the first run always replaces it.
    double best = 1e30;
    for (int k = 0; k < runs; ++k) {
        // Outside the timed part, so setting up a run does not count towards its time.
        prepare();
        best = std::min(best, secondsOf(work));
    }
    return best;
}

// The seed alone decides the content, so every run of the program measures the same pixels.
template <class Sample> std::vector<Sample> randomPixels(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<Sample> v(3 * count);
    // The generator yields 32 bits; the shift keeps the top 8 for byte samples or the top 16 for
    // words, which spreads the values over the full range.
    for (auto& s : v) s = static_cast<Sample>(random() >> (sizeof(Sample) == 1 ? 24 : 16));
    return v;
}

// A smooth image: red across, green down, blue along the diagonal.
template <class Sample> std::vector<Sample> gradientPixels(std::size_t width, std::size_t height) {
    // Neighbouring pixels differ little or not at all in such an image, which gives a cache of the
    // last pixel a chance to help, unlike random input.
    const double top = sizeof(Sample) == 1 ? 255.0 : 65535.0;
    std::vector<Sample> v(3 * width * height);
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x) {
            Sample* p = &v[3 * (y * width + x)];
            // Dividing by the largest coordinate makes the last column reach full scale. For 8
            // bits and a width of 2000, x = 1000 gives 255 * 1000 / 1999 = 127.6, cut to 127.
            p[0] = static_cast<Sample>(top * static_cast<double>(x) / static_cast<double>(width - 1));
            p[1] = static_cast<Sample>(top * static_cast<double>(y) / static_cast<double>(height - 1));
            // The divisor is the sum of both largest coordinates, so blue reaches full scale only
            // in the far corner and cannot overflow the sample.
            p[2] = static_cast<Sample>(top * static_cast<double>(x + y) / static_cast<double>(width + height - 2));
        }
    return v;
}

// One way to convert a buffer in place.
template <class Sample> struct Candidate {
    std::string name;
    // Takes the number of pixels, not of samples; the buffer holds three samples for each pixel.
    std::function<void(Sample*, std::size_t)> convert;
};

// Best processor time of each candidate over several rounds, the candidates taking turns within a round so
// that changing load on the machine falls on all of them alike. Returns megapixels per second.
template <class Sample>
std::vector<double> measureAll(const std::vector<Sample>& input, const std::vector<Candidate<Sample>>& candidates,
                               int rounds) {
    const std::size_t pixels = input.size() / 3;
    std::vector<Sample> work(input.size());
    std::vector<double> best(candidates.size(), 1e30);
    for (int r = 0; r < rounds; ++r)
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            // The conversion overwrites its buffer, so each turn needs the original input again.
            // The copy is made before the clock starts.
            std::memcpy(work.data(), input.data(), input.size() * sizeof(Sample));
            best[k] = std::min(best[k], secondsOf([&] { candidates[k].convert(work.data(), pixels); }));
        }
    std::vector<double> rates;
    // The shortest time gives the rate: 4,000,000 pixels in 0.02 s are 4 / 0.02 = 200 megapixels
    // per second.
    for (double s : best) rates.push_back(static_cast<double>(pixels) / 1e6 / s);
    return rates;
}

// Little CMS transforms from the profile to sRGB, with and without its cache of the last pixel.
template <class Sample> class LcmsPair {
public:
    // Both transforms share the same profiles, pixel format and perceptual intent and differ only
    // in the cache flag, so a gap between their speeds comes from the cache.
    explicit LcmsPair(const char* profilePath) {
        in_ = cmsOpenProfileFromFile(profilePath, "r");
        out_ = cmsCreate_sRGBProfile();
        const cmsUInt32Number format = sizeof(Sample) == 1 ? TYPE_RGB_8 : TYPE_RGB_16;
        cached_ = cmsCreateTransform(in_, format, out_, format, INTENT_PERCEPTUAL, 0);
        plain_ = cmsCreateTransform(in_, format, out_, format, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
    }
    // The object owns all four handles, which is why copying is disabled below: a copy would
    // release them a second time.
    ~LcmsPair() {
        cmsDeleteTransform(cached_);
        cmsDeleteTransform(plain_);
        cmsCloseProfile(in_);
        cmsCloseProfile(out_);
    }
    LcmsPair(const LcmsPair&) = delete;
    LcmsPair& operator=(const LcmsPair&) = delete;
    // The returned function keeps the bare transform handle, so this object must outlive each
    // candidate taken from it.
    Candidate<Sample> candidate(bool cached) const {
        cmsHTRANSFORM t = cached ? cached_ : plain_;
        return {cached ? "lcms cache" : "lcms nocache", [t](Sample* p, std::size_t n) {
                    // Source and destination are the same buffer, which works because the input
                    // and output formats have the same pixel size.
                    cmsDoTransform(t, p, p, static_cast<cmsUInt32Number>(n));
                }};
    }

private:
    cmsHPROFILE in_, out_;
    cmsHTRANSFORM cached_, plain_;
};

// One conversion path once, for an instruction counter to measure (see instructions.sh): "ours" (through
// TV_Icc_Convert2), "portable" or "avx2" (the engine's pixel paths), "lcms" or "lcms-nocache", 8 or 16 bits,
// random or gradient pixels.
int runOnePath(const std::string& who, int bits, const std::string& kind, std::size_t pixels) {
    const char* profile = COLOUR_BENCH_PROFILE;
    // Whole rows of 2000 only, and at least one: a request for 1,001,000 pixels becomes 500 rows,
    // which is 1,000,000 pixels.
    const std::size_t width = 2000, height = std::max<std::size_t>(1, pixels / width);
    const int dataType = bits == 8 ? COLORFIT_DATA_8BIT : COLORFIT_DATA_16BIT;
    std::vector<std::uint8_t> bytes;
    if (bits == 8) bytes = kind == "random" ? randomPixels<std::uint8_t>(width * height, 1) : gradientPixels<std::uint8_t>(width, height);
    else {
        // Words are generated in their own type and then copied into the byte buffer, so that all
        // the paths below can take the same buffer for either sample size.
        const auto words = kind == "random" ? randomPixels<std::uint16_t>(width * height, 2)
                                            : gradientPixels<std::uint16_t>(width, height);
        bytes.resize(words.size() * 2);
        std::memcpy(bytes.data(), words.data(), bytes.size());
    }
    // A pixel is three bytes at 8 bits a sample and six at 16.
    const auto n = static_cast<std::int32_t>(bytes.size() / (bits == 8 ? 3 : 6));
    if (who == "ours") {
        if (TV_Icc_SetProfile(profile, "NULL", 0, dataType, 0) != COLORFIT_STATUS_READY) return 1;
        TV_Icc_Convert2(bytes.data(), nullptr, n);
    } else if (who == "portable" || who == "avx2") {
        using tovarin::colour::CIccEngineS;
        CIccEngineS engine;
        // The path is forced after the profile is loaded; a refusal ends the run rather than
        // quietly measuring a different path.
        if (engine.SetProfile(profile, 0, dataType, 0, 0, 0) != tovarin::colour::kStatusReady ||
            !engine.UsePixelPath(who == "avx2" ? CIccEngineS::PixelPath::Avx2 : CIccEngineS::PixelPath::Portable))
            return 1;
        engine.Convert(bytes.data(), static_cast<std::size_t>(n));
    } else {
        // Profile opening and transform creation are part of the run here, just as SetProfile is
        // on the other branches, so an instruction count includes the table setup.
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
    // Prints the count really converted, which the rounding to rows can make differ from the one
    // asked for, so that instructions per pixel come out right.
    std::printf("%d pixels\n", n);
    return 0;
}

// The scanner profiles of the test data: device RGB in, an A2B0 table out.
std::vector<std::filesystem::path> scannerProfiles() {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(COLOUR_TESTDATA_DIR)) {
        tovarin::colour::CIccFile icc;
        // Anything that does not load as a profile is passed over, so the folder may hold other
        // files as well.
        if (icc.Load(entry.path().c_str()) == 1 && icc.Header().colorSpace == tovarin::colour::fourCc("RGB ") &&
            icc.GetTag(tovarin::colour::fourCc("A2B0")) != nullptr)
            found.push_back(entry.path());
    }
    // A directory iterator gives no fixed order; sorting keeps the rows of the tables in the same
    // place from run to run.
    std::sort(found.begin(), found.end());
    return found;
}

// Takes its own copy because it sorts, and needs at least one value. Seven values give the one at
// index 3; four give the mean of those at indexes 1 and 2.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One row per scanner profile and sample size: the conformant tables into sRGB on one thread against Little
// CMS (into its sRGB, with its cache) on random pixels, the two taking turns in every round; the ratio of
// each round's times, its minimum, median and maximum. Returns false when a result is wrong: the conformant
// output further from Little CMS's than the comparison test allows.
bool perProfileTable(std::size_t pixels, int rounds) {
    using tovarin::colour::CIccEngineS;
    std::printf("per profile, conformant tables into sRGB against Little CMS (cache on), random pixels, one thread, "
                "%zu pixels, %d rounds\n",
                pixels, rounds);
    std::printf("%-26s %5s %9s %9s %7s %7s %7s %8s\n", "profile", "bits", "ours Mpx/s", "lcms Mpx/s", "x min",
                "x median", "x max", "mean diff");
    // A wrong result is remembered and not acted on at once, so the table still shows the
    // remaining profiles.
    bool right = true;
    for (const auto& profile : scannerProfiles()) {
        // A lambda with a template parameter, so one body serves both sample sizes; the sample
        // type also decides the data type given to the engine.
        auto row = [&]<class Sample>(const std::vector<Sample>& input) {
            const int dataType = sizeof(Sample) == 1 ? tovarin::colour::kDataType8 : tovarin::colour::kDataType16;
            CIccEngineS engine;
            if (engine.SetProfile(profile.c_str(), 0, dataType, 0, 0, 0, tovarin::colour::OutputSpace::Srgb()) !=
                tovarin::colour::kStatusReady) {
                std::printf("%-26s %5zu  colorfit cannot use the profile\n", profile.filename().c_str(), 8 * sizeof(Sample));
                right = false;
                // Leaves only this row; the next sample size and the next profile still run.
                return;
            }
            // Processor time adds up over threads, so a second thread would hide its gain and
            // spoil the comparison with Little CMS.
            engine.UseThreads(1);
            const LcmsPair<Sample> lcms(profile.c_str());
            const auto theirs = lcms.candidate(true);
            std::vector<Sample> ours(input.size()), reference(input.size());
            std::vector<double> ratios;
            double bestOurs = 1e30, bestTheirs = 1e30;
            for (int r = 0; r < rounds; ++r) {
                // Both buffers are refilled before either clock starts, so each side converts the
                // same untouched input in every round.
                ours = input;
                reference = input;
                const double a = secondsOf([&] { engine.Convert(ours.data(), pixels); });
                const double b = secondsOf([&] { theirs.convert(reference.data(), pixels); });
                bestOurs = std::min(bestOurs, a);
                bestTheirs = std::min(bestTheirs, b);
                // Little CMS's time over ours, so above 1 means colorfit is faster: 0.03 s against
                // 0.01 s gives 3. Taking the ratio inside a round lets load that slows both sides
                // largely cancel out.
                ratios.push_back(b / a);
            }
            double sum = 0;
            // Compares the output of the last round, which stands for all of them because each
            // began from the same input.
            for (std::size_t k = 0; k < ours.size(); ++k)
                sum += std::abs(static_cast<double>(ours[k]) - static_cast<double>(reference[k]));
            // In units of 8-bit values for both sample sizes.
            const double mean = sum / static_cast<double>(ours.size()) / (sizeof(Sample) == 1 ? 1.0 : 257.0);
            const double mp = static_cast<double>(pixels) / 1e6;
            std::printf("%-26s %5zu %9.1f %9.1f %7.2f %7.2f %7.2f %8.2f\n", profile.filename().c_str(),
                        8 * sizeof(Sample), mp / bestOurs, mp / bestTheirs, *std::min_element(ratios.begin(), ratios.end()),
                        median(ratios), *std::max_element(ratios.begin(), ratios.end()), mean);
            // The limit is in 8-bit steps. For 16-bit samples the sum was divided by 257, which is
            // 65535 / 255, so 1.5 there means an average difference of 385.5 in raw values.
            if (mean > 1.5) right = false;
        };
        // The seeds are fixed, so every profile is measured on the same pixels.
        row(randomPixels<std::uint8_t>(pixels, 1));
        row(randomPixels<std::uint16_t>(pixels, 2));
    }
    std::printf("\n");
    return right;
}

} // namespace

// Three ways to run: one path once with --path, the per-profile table alone with --per-profile, or
// everything. In the last case the arguments are an optional profile and an optional pixel count.
int main(int argc, char** argv) {
    // Expects the path, the bits, the pixel kind and the count in that order, for example: --path
    // ours 8 random 1000000.
    if (argc == 6 && std::string(argv[1]) == "--path")
        return runOnePath(argv[2], std::atoi(argv[3]), argv[4], std::stoul(argv[5]));
    // The exit status is 1 when the table found a wrong result, so a script can use this mode as a
    // check.
    if (argc >= 2 && std::string(argv[1]) == "--per-profile")
        return perProfileTable(argc > 2 ? std::stoul(argv[2]) : 2'000'000, 7) ? 0 : 1;
    // The verdict is carried through the whole program and joined with the later comparison
    // against Little CMS before it becomes the exit status.
    bool right = perProfileTable(2'000'000, 7);
    const std::string profile = argc > 1 ? argv[1] : COLOUR_BENCH_PROFILE;
    const std::size_t pixels = argc > 2 ? std::stoul(argv[2]) : 4'000'000;
    const int runs = 7;
    std::printf("profile %s, %zu pixels per buffer, best of %d rounds (each path once a round), in place, "
                "processor time\n\n",
                profile.c_str(), pixels, runs);

    // Loads the profile behind the TV_Icc functions, which take no handle; the first candidate in
    // rowsFor below depends on this call.
    if (TV_Icc_SetProfile(profile.c_str(), "NULL", 0, COLORFIT_DATA_8BIT, 0) != COLORFIT_STATUS_READY) {
        std::fprintf(stderr, "colorfit cannot use %s\n", profile.c_str());
        return 1;
    }
    // The gradients use whole rows of 2000, so they can hold slightly fewer pixels than the random
    // buffers.
    const std::size_t width = 2000, height = std::max<std::size_t>(1, pixels / width);

    using tovarin::colour::CIccEngineS;
    using Path = CIccEngineS::PixelPath;
    // Engines of their own for each pixel path; TV_Icc_Convert2 runs the one a new engine chooses.
    std::vector<std::pair<std::string, Path>> paths = {{"portable", Path::Portable}};
    // On a processor without AVX2 the table simply has one row fewer for each input.
    if (CIccEngineS::PathAvailable(Path::Avx2)) paths.emplace_back("avx2", Path::Avx2);
    std::printf("TV_Icc_Convert2: %s pixel path, up to %u threads for buffers of %zu pixels a thread; the paths\n"
                "below run on one thread\n\n",
                CIccEngineS().CurrentPixelPath() == Path::Avx2 ? "avx2" : "portable",
                std::max(1u, std::thread::hardware_concurrency()), CIccEngineS::kPixelsPerThread);

    // Measures one input with all the candidates in the same rounds, then prints a line for each
    // colorfit path next to both Little CMS rates.
    auto rowsFor = [&]<class Sample>(const char* what, const std::vector<Sample>& input, int dataType) {
        // Sets the sample size for the TV_Icc_Convert2 candidate, which shares one state; the
        // other candidates have engines of their own.
        TV_Icc_SetIntent(0, dataType, 0);
        // The candidates keep bare pointers to these engines. Holding each through a unique_ptr
        // means that growth of the vector moves the pointers and leaves the engines where they
        // are.
        std::vector<std::unique_ptr<CIccEngineS>> engines;
        std::vector<Candidate<Sample>> candidates;
        candidates.push_back({"TV_Icc_Convert2", [](Sample* p, std::size_t n) {
                                  TV_Icc_Convert2(p, nullptr, static_cast<int32_t>(n));
                              }});
        for (const auto& [name, path] : paths) {
            auto& engine = engines.emplace_back(std::make_unique<CIccEngineS>());
            if (engine->SetProfile(profile.c_str(), 0, dataType, 0, 0, 0) != tovarin::colour::kStatusReady ||
                !engine->UsePixelPath(path))
                std::exit(1);
            // The pixel paths are to be compared with Little CMS on equal terms, one thread each.
            engine->UseThreads(1);
            candidates.push_back({name, [e = engine.get()](Sample* p, std::size_t n) { e->Convert(p, n); }});
        }
        const LcmsPair<Sample> lcms(profile.c_str());
        // The two Little CMS candidates must come last and in this order, cache first, because the
        // rates are picked from the end of the list.
        candidates.push_back(lcms.candidate(true));
        candidates.push_back(lcms.candidate(false));
        const auto rates = measureAll(input, candidates, runs);
        // Counted from the end, since the number of colorfit paths before them depends on the
        // processor.
        const double cached = rates[rates.size() - 2], plain = rates.back();
        // Stops before the two Little CMS entries, which appear as columns rather than as rows.
        for (std::size_t k = 0; k + 2 < rates.size(); ++k)
            std::printf("%-18s %-16s %10.1f %12.1f %12.1f %9.2f %9.2f\n", what, candidates[k].name.c_str(), rates[k],
                        cached, plain, rates[k] / cached, rates[k] / plain);
    };
    std::printf("%-18s %-16s %10s %12s %12s %9s %9s\n", "Mpixel/s", "colorfit path", "colorfit", "lcms cache",
                "lcms nocache", "x cache", "x nocache");
    // Built once and used again for the thread measurements further down.
    const auto random8 = randomPixels<std::uint8_t>(pixels, 1);
    const auto gradient8 = gradientPixels<std::uint8_t>(width, height);
    const auto random16 = randomPixels<std::uint16_t>(pixels, 2);
    const auto gradient16 = gradientPixels<std::uint16_t>(width, height);
    rowsFor(" 8-bit random", random8, COLORFIT_DATA_8BIT);
    rowsFor(" 8-bit gradient", gradient8, COLORFIT_DATA_8BIT);
    rowsFor("16-bit random", random16, COLORFIT_DATA_16BIT);
    rowsFor("16-bit gradient", gradient16, COLORFIT_DATA_16BIT);

    // Large buffers split over threads: elapsed time, since processor time adds the threads up.
    std::printf("\n%-18s %10s %14s %14s %9s\n", "threads (elapsed)", "pixels", "1 thread Mpx/s", "2 threads Mpx/s",
                "speed-up");
    // Times one engine on one and on two threads, taking turns in each round. Elapsed time is the
    // right measure here, because the point is how much sooner the buffer is finished.
    auto scaling = [&]<class Sample>(const char* what, const std::vector<Sample>& input, int dataType) {
        CIccEngineS engine;
        if (engine.SetProfile(profile.c_str(), 0, dataType, 0, 0, 0) != tovarin::colour::kStatusReady) std::exit(1);
        // From twice the pixels meant for one thread, over 1,048,576, up to the whole buffer, to
        // show how the gain changes with size.
        for (std::size_t count : {CIccEngineS::kPixelsPerThread * 2, std::size_t{1} << 20, input.size() / 3}) {
            const std::vector<Sample> part(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(3 * count));
            std::vector<Sample> work(part.size());
            double best[2] = {1e30, 1e30};
            for (int r = 0; r < runs; ++r)
                for (unsigned threads : {1u, 2u}) {
                    engine.UseThreads(threads);
                    // Refilled before the clock starts, since the conversion before it has
                    // overwritten the buffer.
                    std::memcpy(work.data(), part.data(), part.size() * sizeof(Sample));
                    const auto start = std::chrono::steady_clock::now();
                    engine.Convert(work.data(), count);
                    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
                    // Index 0 holds the best time on one thread and index 1 the best on two.
                    best[threads - 1] = std::min(best[threads - 1], took.count());
                }
            const double mp = static_cast<double>(count) / 1e6;
            // The speed-up is the one-thread time over the two-thread time: 0.040 s against 0.025
            // s gives 1.60.
            std::printf("%-18s %10zu %14.1f %14.1f %9.2f\n", what, count, mp / best[0], mp / best[1], best[0] / best[1]);
        }
    };
    scaling(" 8-bit random", random8, COLORFIT_DATA_8BIT);
    scaling("16-bit random", random16, COLORFIT_DATA_16BIT);
    scaling("16-bit gradient", gradient16, COLORFIT_DATA_16BIT);

    // Table builds: a full SetProfile (read and three stages) against opening the profile and creating a transform.
    std::printf("\n%-34s %10s %12s %9s\n", "table build (ms)", "colorfit", "lcms", "x faster");
    for (int dataType : {COLORFIT_DATA_8BIT, COLORFIT_DATA_16BIT}) {
        // The untimed call with "NULL" for the profile comes before every run, so no timed build
        // directly follows another of the same profile.
        const double ours = bestSeconds(
            runs, [] { TV_Icc_SetProfile("NULL", "NULL", 0, 0, 0); },
            [&] { TV_Icc_SetProfile(profile.c_str(), "NULL", 0, dataType, 0); });
        const cmsUInt32Number format = dataType == COLORFIT_DATA_8BIT ? TYPE_RGB_8 : TYPE_RGB_16;
        // The profile is opened again inside the timed part, because SetProfile reads its file as
        // well. The time also includes releasing the transform and both profiles.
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

    // How close the colours come to Little CMS (perceptual, to sRGB) on a noisy colour test page: the tables by
    // the ICC encodings (tvcolor's default) and the historical arithmetic with the sRGB output curves.
    std::printf("\n%-30s %11s %11s %13s %13s\n", "against Little CMS, to sRGB", "mean (ICC)", "> 12 (ICC)",
                "mean (parts)", "> 12 (parts)");
    // One page is converted by both libraries for every profile; each conversion works on a copy,
    // so the page itself stays as the common starting point.
    const auto page = tovarin::colour::test::testPage(1000, 700);
    const auto curve = tovarin::colour::SrgbOutputCurve();
    for (const auto& path : scannerProfiles()) {
        const std::string name = path.filename().string();
        const auto theirs = tovarin::colour::test::lcmsToSrgb(path.string(), page);
        auto ours = page;
        TV_Icc_SetProfile("NULL", "NULL", 0, COLORFIT_DATA_8BIT, 0);
        // An empty reference means Little CMS made no transform, and the check then skips loading
        // the profile into colorfit. Either failure counts as a wrong result, since these profiles
        // are expected to work.
        if (theirs.empty() || TV_Icc_SetProfile(path.c_str(), "sRGB", 0, COLORFIT_DATA_8BIT, 0) != COLORFIT_STATUS_READY) {
            std::printf("%-30s  no transform\n", name.c_str());
            right = false;
            continue;
        }
        // With "sRGB" as the output the pixels come out ready to compare, with no curves to apply
        // afterwards.
        TV_Icc_Convert2(ours.data(), nullptr, static_cast<int32_t>(ours.size() / 3));
        const auto icc = tovarin::colour::test::compare(ours, theirs);
        // The share is a fraction, so 0.005 appears in the table as 0.50%. Both limits must hold.
        if (icc.mean > 1.5 || icc.shareOver12 > 0.005) right = false;
        // The first conversion was done in place, so the second needs the unconverted page again.
        ours = page;
        TV_Icc_SetProfile("NULL", "NULL", 0, COLORFIT_DATA_8BIT, 0);
        if (TV_Icc_SetProfile(path.c_str(), "NULL", 0, COLORFIT_DATA_8BIT, 0) != COLORFIT_STATUS_READY) {
            // lut8 tables and grids above 33 points: the historical arithmetic has no transform.
            std::printf("%-30s %11.2f %10.2f%% %13s %13s\n", name.c_str(), icc.mean, 100 * icc.shareOver12, "-", "-");
            // Not a failure: the line shows dashes for the second method, and the verdict stays as
            // the first method left it.
            continue;
        }
        // The tables loaded with "NULL" as the output do not include the sRGB curve, so it is
        // applied here, the same 256 entries for each of the three channels.
        TV_Icc_Adjust(0, 0, 0, curve.data(), curve.data(), curve.data(), 256);
        TV_Icc_Convert2(ours.data(), nullptr, static_cast<int32_t>(ours.size() / 3));
        const auto parts = tovarin::colour::test::compare(ours, theirs);
        // The second pair of figures is for information only; no limit is checked on it.
        std::printf("%-30s %11.2f %10.2f%% %13.2f %12.2f%%\n", name.c_str(), icc.mean, 100 * icc.shareOver12,
                    parts.mean, 100 * parts.shareOver12);
    }
    // Goes to the error stream, so it is still seen when the tables are redirected to a file.
    if (!right) std::fprintf(stderr, "wrong results in the per-profile table\n");
    return right ? 0 : 1;
}
