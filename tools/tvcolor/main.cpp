// tvcolor: colour-corrects an image file with libcolorfit, or prints the tag table of a profile.
#include "colorfit.h"
#include "colour/icc_file.h"
#include "colour/output_space.h"
#include "colour/transfer_curve.h"
#include "image_io.h"
#include "tools/exit_codes.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using tovarin::colour::CIccFile;

const char kUsage[] =
    "usage: tvcolor --profile PROFILE [--intent N] [--output-profile FILE | --parts-arithmetic [--linear]]\n"
    "               INPUT OUTPUT\n"
    "       tvcolor --table TABLE.dat [--gamma G] [--bgr] INPUT OUTPUT\n"
    "       tvcolor --tags PROFILE\n"
    "\n"
    "Colour-corrects INPUT (PNG, TIFF or binary PNM, 8 or 16 bits per channel; PNM samples are scaled from\n"
    "their maxval) through libcolorfit and writes OUTPUT in the format its extension names (.png, .tif, .tiff,\n"
    ".ppm, .pnm), band by band as the rows are read. OUTPUT is replaced only when it was written completely.\n"
    "A TIFF output is stored uncompressed when the input was (plain TIFF, PNM), else deflated.\n"
    "\n"
    "  --profile PROFILE  ICC scanner profile with an A2B LUT (16- or 8-bit) and a Lab or XYZ connection\n"
    "                     space (intent 0 uses A2B0, 1 and 3 A2B2, 2 A2B1; a missing tag falls back to\n"
    "                     A2B2). The output is sRGB as the ICC encodings define it, and PNG and TIFF\n"
    "                     files are tagged as sRGB\n"
    "  --output-profile FILE  convert into the RGB space of this display profile (matrix and tone\n"
    "                     curves) instead, and embed it in PNG and TIFF files\n"
    "  --parts-arithmetic the library's historical arithmetic: linear RGB nodes with the sRGB transfer\n"
    "                     curve applied afterwards (16-bit LUTs only), for comparison with older output\n"
    "  --linear           with --parts-arithmetic: write the engine's linear RGB (no curve, no sRGB tag)\n"
    "  --intent N         rendering intent code (default 0)\n"
    "  --table PATH       33 x 33 x 33 table file; a path without \".dat\" is taken as a profile (8-bit only)\n"
    "  --gamma G          gamma times 100 for the table path (default 100)\n"
    "  --bgr              the table path reads the channels as B, G, R\n"
    "  --max-megapixels N largest input image accepted (default 1200, a 2400-dpi A3 page)\n"
    "  --tags PROFILE     print the header and the tag table of PROFILE as the reader parsed it\n"
    "  -h, --help         show this text\n"
    "  --version          show the program's version\n";

std::string fourCc(std::uint32_t v) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((v >> shift) & 0xFF);
        s += (c >= 32 && c < 127) ? c : '.';
    }
    return s;
}

std::string className(const tovarin::colour::TV_CObject& tag) {
    using namespace tovarin::colour;
    if (typeid(tag) == typeid(CLut16Type)) return "CLut16Type";
    if (typeid(tag) == typeid(CLut8Type)) return "CLut8Type";
    if (typeid(tag) == typeid(CCurveType)) return "CCurveType";
    if (typeid(tag) == typeid(CXYZType)) return "CXYZType";
    if (typeid(tag) == typeid(CTextType)) return "CTextType";
    if (typeid(tag) == typeid(CTextDescriptionType)) return "CTextDescriptionType";
    return "CDataType";
}

int printTags(const char* path) {
    CIccFile profile;
    const int loaded = profile.Load(path);
    if (loaded != 1) {
        std::fprintf(stderr, "tvcolor: %s: %s\n", path, loaded < 0 ? "cannot open" : "not a readable profile");
        return 1;
    }
    const auto& h = profile.Header();
    std::printf("size %u, CMM '%s', version %08X, class '%s', colour space '%s', PCS '%s'\n", h.size,
                fourCc(h.cmmType).c_str(), h.version, fourCc(h.deviceClass).c_str(), fourCc(h.colorSpace).c_str(),
                fourCc(h.pcs).c_str());
    std::printf("created %04u-%02u-%02u %02u:%02u:%02u, platform '%s', flags %08X, maker '%s', model %08X, "
                "intent %u, creator '%s'\n",
                h.date[0], h.date[1], h.date[2], h.date[3], h.date[4], h.date[5], fourCc(h.platform).c_str(), h.flags,
                fourCc(h.manufacturer).c_str(), h.model, h.renderingIntent, fourCc(h.creator).c_str());
    std::printf("%d tags\n", profile.TagCount());
    for (std::size_t k = 0; k < profile.TagTable().size(); ++k) {
        const auto& e = profile.TagTable()[k];
        const auto& tag = *profile.TagAt(k);
        std::printf("%3zu '%s' offset %7u size %7u  %-20s", k, fourCc(e.signature).c_str(), e.offset, e.size,
                    className(tag).c_str());
        if (const auto* lut = dynamic_cast<const tovarin::colour::CLut16Type*>(&tag))
            std::printf(" in %u out %u grid %u, input entries %u, output entries %u", lut->inputChannels,
                        lut->outputChannels, lut->gridPoints, lut->inputEntries, lut->outputEntries);
        else if (const auto* lut8 = dynamic_cast<const tovarin::colour::CLut8Type*>(&tag))
            std::printf(" in %u out %u grid %u", lut8->inputChannels, lut8->outputChannels, lut8->gridPoints);
        else if (const auto* curve = dynamic_cast<const tovarin::colour::CCurveType*>(&tag))
            std::printf(" %u entries", curve->count);
        else if (const auto* data = dynamic_cast<const tovarin::colour::CDataType*>(&tag))
            std::printf(" type '%s'", fourCc(data->type).c_str());
        std::printf("\n");
    }
    return 0;
}

// Why a profile gives no transform, from the file up: unreadable, not a profile, then what it lacks.
std::string profileFailure(const char* path) {
    tovarin::colour::TV_CFile file;
    if (file.Open(path, 0) != 1)
        return std::string("cannot read profile ") + path + ": " +
               (errno == EINVAL ? "not a regular file" : std::strerror(errno));
    file.Close();
    CIccFile profile;
    if (profile.Load(path) != 1) return std::string(path) + " is not a readable ICC profile (truncated or inconsistent)";
    const std::uint32_t pcs = profile.Header().pcs;
    if (pcs != tovarin::colour::fourCc("Lab ") && pcs != tovarin::colour::fourCc("XYZ "))
        return std::string(path) + ": connection space '" + fourCc(pcs) + "' is neither Lab nor XYZ";
    return std::string(path) + " gives no transform (it needs a 16-bit A2B LUT for RGB)";
}

// Loads the transform into the library. The tag says what the written files call the colours.
bool loadProfile(const char* profile, const char* outputProfile, bool parts, bool linear, int intent, int bits,
                 tovarin::tvcolor::ColourTag& tag) {
    const int dataType = bits == 16 ? COLORFIT_DATA_16BIT : COLORFIT_DATA_8BIT;
    const char* space = parts ? "NULL" : outputProfile != nullptr ? outputProfile : "sRGB";
    // Loading chooses the tag by the current intent code; SetIntent then switches to the one asked for.
    TV_Icc_SetProfile(profile, space, intent, dataType, 0);
    if (TV_Icc_SetIntent(intent, dataType, 0) != COLORFIT_STATUS_READY) return false;
    if (parts && !linear) {
        // The curve works on the engine's 16-bit values before they are reduced to 8 bits.
        const auto srgb = tovarin::colour::SrgbOutputCurve();
        if (TV_Icc_Adjust(0, 0, 0, srgb.data(), srgb.data(), srgb.data(), 256) != COLORFIT_STATUS_READY) return false;
    }
    tag.srgb = !(parts && linear) && outputProfile == nullptr;
    return true;
}

struct FreeBands {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

// The buffer of both bands, left uninitialised: the reader fills every byte that is used, so zero-filling
// it would only touch every page once more. It is aligned to and rounded up to whole 2 MB pages, which the
// kernel may back with huge pages: the first touch then costs one page fault instead of 512.
std::unique_ptr<std::uint8_t[], FreeBands> bandBuffers(std::size_t bytes) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, rounded));
    if (p == nullptr) throw std::bad_alloc();
    (void)::madvise(p, rounded, MADV_HUGEPAGE); // a hint; without huge pages the bands work the same
    return std::unique_ptr<std::uint8_t[], FreeBands>(p);
}

// A band of rows on its way from the reader to the writer, in its part of the buffer of both bands.
struct Band {
    std::uint8_t* data = nullptr;
    std::uint32_t rows = 0;
};

// Bands passed between the reading thread and the one that converts and writes; a closed queue hands out
// nothing more once it is empty.
class BandQueue {
public:
    void Push(Band band) {
        {
            std::lock_guard lock(mutex_);
            bands_.push_back(std::move(band));
        }
        ready_.notify_one();
    }
    std::optional<Band> Pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !bands_.empty() || closed_; });
        if (bands_.empty()) return std::nullopt;
        Band band = std::move(bands_.front());
        bands_.pop_front();
        return band;
    }
    void Close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Band> bands_;
    bool closed_ = false;
};

// Reads, converts and writes in bands: while one band is converted (on the library's threads) and
// written, the next is read. Two bands circulate, so memory is two bands whatever the image's size.
bool streamImage(tovarin::tvcolor::RowReader& reader, const char* input, tovarin::tvcolor::RowWriter& writer,
                 const char* output, const std::function<bool(std::uint8_t*, std::size_t)>& convert,
                 std::string& error) {
    const auto& info = reader.Info();
    const std::size_t rowBytes = info.rowBytes();
    // About 1 MB a band: two fill one huge page, and an 8-bit band is enough pixels for the library to split
    // over two threads.
    std::uint32_t bandRows =
        static_cast<std::uint32_t>(std::clamp<std::size_t>((std::size_t{1} << 20) / rowBytes, 1, info.height));
    // Whole strips of the input where they fit in a band, so that the reader decodes them in place.
    if (const std::uint32_t preferred = reader.PreferredRows(); preferred > 1 && preferred <= bandRows)
        bandRows -= bandRows % preferred;
    BandQueue full, empty;
    for (int k = 0; k < 2; ++k) empty.Push(Band{});
    // Allocated before the worker starts (a failure then leaves no thread waiting); untouched, it costs
    // nothing until rows are read into it.
    const std::size_t bandBytes = std::size_t{bandRows} * rowBytes;
    const auto buffers = bandBuffers(2 * bandBytes);
    std::size_t bandsMade = 0;
    std::atomic<bool> failed{false};
    std::string writeError;
    std::jthread worker([&] {
        while (auto band = full.Pop()) {
            if (!failed) {
                if (!convert(band->data, std::size_t{band->rows} * info.width)) {
                    writeError = "the conversion failed";
                    failed = true;
                } else if (!writer.Write(band->data, band->rows, writeError)) {
                    failed = true;
                }
            }
            empty.Push(std::move(*band));
        }
    });
    bool readOk = true;
    for (std::uint32_t y = 0; y < info.height && !failed; y += bandRows) {
        auto band = empty.Pop();
        band->rows = std::min(bandRows, info.height - y);
        // Made when first needed, so a file that ends early never costs more than the bands it filled.
        if (band->data == nullptr) band->data = buffers.get() + bandBytes * bandsMade++;
        if (!reader.Read(band->data, band->rows, error)) {
            error = std::string(input) + ": " + error;
            readOk = false;
            break;
        }
        full.Push(std::move(*band));
    }
    full.Close();
    worker.join();
    if (!readOk) return false;
    if (failed) return error = std::string(output) + ": " + writeError, false;
    return true;
}

int run(int argc, char** argv) {
    const char* profile = nullptr;
    const char* table = nullptr;
    int intent = 0, gamma = 100;
    bool bgr = false, linear = false, parts = false;
    const char* outputProfile = nullptr;
    std::uint64_t maxPixels = tovarin::tvcolor::kDefaultMaxPixels;
    std::vector<const char*> files;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        auto value = [&]() -> const char* {
            if (k + 1 >= argc) {
                std::fprintf(stderr, "tvcolor: %s needs a value\n%s", a.c_str(), kUsage);
                std::exit(2);
            }
            return argv[++k];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::fputs("\n", stdout);
            std::fputs(tovarin::tools::kExitCodeTable.data(), stdout);
            return 0;
        } else if (a == "--version") {
            std::fputs(tovarin::tools::versionLine("tvcolor").c_str(), stdout);
            return 0;
        } else if (a == "--tags") {
            return printTags(value());
        } else if (a == "--profile") {
            profile = value();
        } else if (a == "--table") {
            table = value();
        } else if (a == "--intent") {
            intent = std::atoi(value());
        } else if (a == "--gamma") {
            gamma = std::atoi(value());
        } else if (a == "--bgr") {
            bgr = true;
        } else if (a == "--linear") {
            linear = true;
        } else if (a == "--parts-arithmetic") {
            parts = true;
        } else if (a == "--output-profile") {
            outputProfile = value();
        } else if (a == "--max-megapixels") {
            char* end = nullptr;
            const char* text = value();
            const unsigned long long megapixels = std::strtoull(text, &end, 10);
            if (end == text || *end != '\0' || megapixels == 0 || megapixels > 1'000'000) {
                std::fprintf(stderr, "tvcolor: --max-megapixels needs a whole number from 1 to 1000000\n");
                return 2;
            }
            maxPixels = megapixels * 1'000'000;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "tvcolor: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        } else {
            files.push_back(argv[k]);
        }
    }
    if (files.size() != 2 || (profile == nullptr) == (table == nullptr)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if ((linear && !parts) || (parts && outputProfile != nullptr) ||
        (table != nullptr && (parts || outputProfile != nullptr))) {
        std::fprintf(stderr, "tvcolor: --linear goes with --parts-arithmetic, which converts into sRGB only; the "
                             "table path takes neither these nor --output-profile\n");
        return 2;
    }
    const auto format = tovarin::tvcolor::formatFromName(files[1]);
    std::string error;
    if (format == tovarin::tvcolor::Format::Unknown) {
        std::fprintf(stderr, "tvcolor: unknown output format (use .png, .tif, .ppm or .pnm)\n");
        return tovarin::tools::kExitUsage;
    }
    tovarin::tvcolor::ColourTag tag;
    if (outputProfile != nullptr) {
        auto space = tovarin::colour::OutputSpace::FromName(outputProfile);
        if (!space || space->profileBytes.empty()) {
            std::fprintf(stderr, "tvcolor: %s is not an RGB display profile with matrix and tone curves\n",
                         outputProfile);
            return 1;
        }
        tag.profile = std::make_shared<const std::vector<std::uint8_t>>(std::move(space->profileBytes));
    }
    const auto reader = tovarin::tvcolor::OpenImage(files[0], error, maxPixels);
    if (!reader) {
        std::fprintf(stderr, "tvcolor: %s: %s\n", files[0], error.c_str());
        return tovarin::tools::kExitFileError;
    }
    const int bits = reader->Info().bits;
    std::function<bool(std::uint8_t*, std::size_t)> convert;
    if (profile != nullptr) {
        if (!loadProfile(profile, outputProfile, parts, linear, intent, bits, tag)) {
            std::fprintf(stderr, "tvcolor: %s\n", profileFailure(profile).c_str());
            return 1;
        }
        // A band stays far below the call's 32-bit pixel count.
        convert = [](std::uint8_t* pixels, std::size_t count) {
            return TV_Icc_Convert2(pixels, nullptr, static_cast<int32_t>(count)) == 0;
        };
    } else {
        if (bits != 8) {
            std::fprintf(stderr, "tvcolor: the table path converts 8-bit images only\n");
            return 1;
        }
        if (Load_3DLut_Tetra(table, bgr ? 0 : 1, gamma) != 1) {
            std::fprintf(stderr, "tvcolor: %s is neither a table file nor a usable profile\n", table);
            return 1;
        }
        convert = [](std::uint8_t* pixels, std::size_t count) {
            return ColorMatch_Tetra(pixels, static_cast<uint32_t>(3 * count)) != 0xFFFFFFFFu;
        };
    }
    auto writer = tovarin::tvcolor::CreateImage(files[1], format, reader->Info(), tag, error);
    if (!writer) {
        std::fprintf(stderr, "tvcolor: %s: %s\n", files[1], error.c_str());
        return tovarin::tools::kExitFileError;
    }
    if (!streamImage(*reader, files[0], *writer, files[1], convert, error)) {
        // The output is left as it was.
        std::fprintf(stderr, "tvcolor: %s\n", error.c_str());
        return tovarin::tools::kExitFileError;
    }
    if (!writer->Finish(error)) {
        std::fprintf(stderr, "tvcolor: %s: %s\n", files[1], error.c_str());
        return tovarin::tools::kExitFileError;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "tvcolor: out of memory (the image is too large for this machine; see --max-megapixels)\n");
        return 1;
    }
}
