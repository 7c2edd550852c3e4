// Colour correction of scanned colour pages by libcolorfit, from a scanner profile or a 33-point table.
#pragma once

#include "page_pipeline.h"

#include <optional>
#include <string>

namespace tovarin::tvscan {

// Loads the profile (or, for a name holding ".dat", the table) into libcolorfit and returns the filter that
// corrects 8-bit RGB rows to sRGB; nothing and a reason when the file gives no transform. The library keeps
// one process-wide state: only the pipeline's worker may run the filter.
std::optional<PagePipeline::RowFilter> loadColourCorrection(const std::string& path, std::string& error);

} // namespace tovarin::tvscan
