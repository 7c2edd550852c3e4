// Starting a scan: host shading, tone-table downloads, read counters and the SCAN command.
#pragma once

#include "shading.h"

namespace tovarin::engine {

// Calibration data rejected: no lines per column, or more than the column buffer holds.
inline constexpr int kErrBadCalibration = 151;

// Reads the calibration lines the stored CalibrationInfo describes, computes the gains and sends
// the table. Returns 1, or 0 (sense recorded, or gErrorCode 151 for unusable calibration data).
int RunShading();

// The shading geometry for the current scan from the stored CalibrationInfo and INQUIRY data.
ShadingGeometry CurrentShadingGeometry();

} // namespace tovarin::engine
