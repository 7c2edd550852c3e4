// tvcolor: colour-corrects an image file with libcolorfit, or prints the tag table of a profile.
#include "colorfit.h"
#include "colour/icc_file.h"
#include "colour/transfer_curve.h"
#include "image_io.h"
#include "tools/exit_codes.h"

#include <algorithm>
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
    "usage: tvcolor --profile PROFILE [--intent N] [--linear] INPUT OUTPUT\n"
    "       tvcolor --table TABLE.dat [--gamma G] [--bgr] INPUT OUTPUT\n"
    "       tvcolor --tags PROFILE\n"
    "\n"
    "Colour-corrects INPUT (PNG, TIFF or binary PNM, 8 or 16 bits per channel) in place through libcolorfit\n"
    "and writes OUTPUT in the format its extension names (.png, .tif, .tiff, .ppm, .pnm). OUTPUT is replaced\n"
    "only when it was written completely.\n"
    "\n"
    "  --profile PROFILE  ICC scanner profile with a 16-bit A2B LUT and a Lab or XYZ connection space\n"
    "                     (intent 0 uses A2B0, 1 and 3 A2B2, 2 A2B1; a missing tag falls back to A2B2).\n"
    "                     The output is display-ready sRGB: the sRGB transfer curve is applied on the\n"
    "                     engine's 16-bit values, and PNG and TIFF files are tagged as sRGB\n"
    "  --linear           write the engine's linear RGB instead (no transfer curve, no sRGB tag)\n"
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

// Converts in row bands so that pixel counts stay within the interface's 32-bit arguments.
bool convertProfile(tovarin::tvcolor::Image& image, const char* profile, int intent, bool linear) {
    const int dataType = image.bits == 16 ? COLORFIT_DATA_16BIT : COLORFIT_DATA_8BIT;
    // Loading chooses the tag by the current intent code; SetIntent then switches to the one asked for.
    TV_Icc_SetProfile(profile, "NULL", intent, dataType, 0);
    if (TV_Icc_SetIntent(intent, dataType, 0) != COLORFIT_STATUS_READY) return false;
    if (!linear) {
        // The curve works on the engine's 16-bit values before they are reduced to 8 bits.
        const auto srgb = tovarin::colour::SrgbOutputCurve();
        if (TV_Icc_Adjust(0, 0, 0, srgb.data(), srgb.data(), srgb.data(), 256) != COLORFIT_STATUS_READY) return false;
        image.srgb = true;
    }
    const std::size_t bytesPerPixel = 3 * static_cast<std::size_t>(image.bits / 8);
    const std::size_t band = 1 << 20;
    for (std::size_t done = 0; done < image.pixelCount(); done += band) {
        const std::size_t n = std::min(band, image.pixelCount() - done);
        if (TV_Icc_Convert2(image.data.data() + done * bytesPerPixel, nullptr, static_cast<int32_t>(n)) != 0)
            return false;
    }
    return true;
}

bool convertTable(tovarin::tvcolor::Image& image, const char* table, int gamma, bool bgr) {
    if (Load_3DLut_Tetra(table, bgr ? 0 : 1, gamma) != 1) return false;
    const std::size_t band = 3u << 20;
    for (std::size_t done = 0; done < image.data.size(); done += band) {
        const std::size_t n = std::min(band, image.data.size() - done);
        if (ColorMatch_Tetra(image.data.data() + done, static_cast<uint32_t>(n)) == 0xFFFFFFFFu) return false;
    }
    return true;
}

int run(int argc, char** argv) {
    const char* profile = nullptr;
    const char* table = nullptr;
    int intent = 0, gamma = 100;
    bool bgr = false, linear = false;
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
    const auto format = tovarin::tvcolor::formatFromName(files[1]);
    tovarin::tvcolor::Image image;
    std::string error;
    if (format == tovarin::tvcolor::Format::Unknown) error = "unknown output format (use .png, .tif, .ppm or .pnm)";
    else if (!tovarin::tvcolor::readImage(files[0], image, error, maxPixels)) error = std::string(files[0]) + ": " + error;
    if (!error.empty()) {
        std::fprintf(stderr, "tvcolor: %s\n", error.c_str());
        return format == tovarin::tvcolor::Format::Unknown ? tovarin::tools::kExitUsage : tovarin::tools::kExitFileError;
    }
    if (profile != nullptr && !convertProfile(image, profile, intent, linear)) {
        std::fprintf(stderr, "tvcolor: %s\n", profileFailure(profile).c_str());
        return 1;
    }
    if (table != nullptr) {
        if (image.bits != 8) {
            std::fprintf(stderr, "tvcolor: the table path converts 8-bit images only\n");
            return 1;
        }
        if (!convertTable(image, table, gamma, bgr)) {
            std::fprintf(stderr, "tvcolor: %s is neither a table file nor a usable profile\n", table);
            return 1;
        }
    }
    if (!tovarin::tvcolor::writeImage(files[1], format, image, error)) {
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
