// Driver status codes as the statuses of the scanner access interface, and their texts.
#pragma once

#include "tovarin_sane/sane_api.h"

#include <cstdint>

namespace tovarin::sane {

// The status for driver status `code` (GetScannerStatusEx); `feeder` tells whether the scan was
// from the document feeder, where "not ready" means the feeder is empty.
[[nodiscard]] SANE_Status statusFromDriver(std::uint32_t code, bool feeder);

// The status for a driver failure in the middle of a page: the page is lost, so "not ready" or
// an empty feeder is an I/O error there (a jam stays a jam); frontends take "no documents" as the
// normal end of a batch, which only a start can report.
[[nodiscard]] SANE_Status statusFromReadFailure(std::uint32_t code);

[[nodiscard]] const char* statusText(SANE_Status status);

} // namespace tovarin::sane
