// The "Scan" button's action: scan a page or the feeder's pages, save each as a file, open the
// first in the image-editing program.
#pragma once

#include "app/action.h"

#include <ctime>
#include <filesystem>
#include <functional>

namespace tovarin::buttons {

// Starts `program` with `file` as its one argument in `workingFolder` (no shell), without waiting.
// False when it could not be started. `file` must be a full path: the program runs elsewhere.
bool StartEditor(const std::filesystem::path& program, const std::filesystem::path& file,
                 const std::filesystem::path& workingFolder);

// The scan action (registered as "Scan"). `clock` gives the time for names.
void ScanToApplication(ActionContext& ctx, const std::function<std::time_t()>& clock = {});

} // namespace tovarin::buttons
