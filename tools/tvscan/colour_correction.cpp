// Scanner profile or table to sRGB (or another RGB space) through libcolorfit's exported calls, as tvcolor applies them.
#include "colour_correction.h"

#include "colorfit.h"
#include "colour/output_space.h"
#include "colour/transfer_curve.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tovarin::tvscan {

std::optional<ColourCorrection> loadColourCorrection(const std::string& path, const std::string& outputProfile,
                                                     bool partsArithmetic, std::string& error)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = "cannot read colour profile " + path;
        return std::nullopt;
    }
    if (path.find(".dat") != std::string::npos) {
        if (Load_3DLut_Tetra(path.c_str(), 1, 100) != 1) {
            error = path + " is not a usable colour table";
            return std::nullopt;
        }
        return ColourCorrection{[](std::uint8_t* rows, std::size_t bytes) {
            // A chunk of rows stays far below the call's 32-bit byte count.
            ColorMatch_Tetra(rows, static_cast<std::uint32_t>(bytes));
        }, nullptr};
    }
    const auto convert = [](std::uint8_t* rows, std::size_t bytes) {
        TV_Icc_Convert2(rows, nullptr, static_cast<std::int32_t>(bytes / 3));
    };
    if (!partsArithmetic) {
        ColourCorrection correction{convert, nullptr};
        if (!outputProfile.empty()) {
            std::ifstream in(outputProfile, std::ios::binary);
            auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(in),
                                                                     std::istreambuf_iterator<char>());
            if (!in.good() && !in.eof()) {
                error = "cannot read output profile " + outputProfile;
                return std::nullopt;
            }
            correction.outputProfile = std::move(bytes);
        }
        const char* space = outputProfile.empty() ? "sRGB" : outputProfile.c_str();
        // The name of the output space must be a display profile, or the library would fall back to its
        // historical arithmetic: check that first.
        if (!outputProfile.empty() && !colour::OutputSpace::FromName(space)) {
            error = outputProfile + " is not an RGB display profile with matrix and tone curves";
            return std::nullopt;
        }
        TV_Icc_SetProfile(path.c_str(), space, 0, COLORFIT_DATA_8BIT, 0);
        if (TV_Icc_SetIntent(0, COLORFIT_DATA_8BIT, 0) != COLORFIT_STATUS_READY) {
            error = path + " gives no colour transform (it needs an A2B LUT for RGB with a Lab or XYZ "
                           "connection space)";
            return std::nullopt;
        }
        return correction;
    }
    // Loading chooses the tag by the intent code; the perceptual intent is then asked for explicitly.
    TV_Icc_SetProfile(path.c_str(), "NULL", 0, COLORFIT_DATA_8BIT, 0);
    if (TV_Icc_SetIntent(0, COLORFIT_DATA_8BIT, 0) != COLORFIT_STATUS_READY) {
        error = path + " gives no colour transform (it needs a 16-bit A2B LUT for RGB with a Lab or XYZ "
                       "connection space)";
        return std::nullopt;
    }
    // The sRGB curve acts on the engine's linear 16-bit values before they are reduced to bytes.
    const auto srgb = colour::SrgbOutputCurve();
    if (TV_Icc_Adjust(0, 0, 0, srgb.data(), srgb.data(), srgb.data(), 256) != COLORFIT_STATUS_READY) {
        error = path + ": the sRGB output curves were refused";
        return std::nullopt;
    }
    return ColourCorrection{convert, nullptr};
}

} // namespace tovarin::tvscan
