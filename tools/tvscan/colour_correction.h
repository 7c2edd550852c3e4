// Colour correction of scanned colour pages by libcolorfit, from a scanner profile or a 33-point table.
#pragma once

#include "page_pipeline.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovarin::tvscan {

struct ColourCorrection {
    PagePipeline::RowFilter filter;
    // The display profile the colours were converted into; null for sRGB.
    std::shared_ptr<const std::vector<std::uint8_t>> outputProfile;
};

// Loads the profile (or, for a name holding ".dat", the table) into libcolorfit and returns the filter that
// corrects 8-bit RGB rows into sRGB, or into the space of `outputProfile` when it is not empty; nothing and
// a reason when a file gives no transform. `partsArithmetic` asks for the library's historical arithmetic
// (into sRGB). The library keeps one process-wide state: only the pipeline's worker may run the filter.
std::optional<ColourCorrection> loadColourCorrection(const std::string& path, const std::string& outputProfile,
                                                     bool partsArithmetic, std::string& error);

} // namespace tovarin::tvscan
