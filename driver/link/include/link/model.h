// Identifying the scanner model from its INQUIRY product name.
#pragma once

#include <cstdint>
#include <string_view>

namespace tovarin::link {

// Model code for a 16-character product name: trailing blanks and NULs dropped, an alias from
// section "SCSI" of "tvdrv.ini" in the Windows folder applied, then the model table; 0 when unknown.
std::int16_t IdentifyModel(std::string_view productName16);

// Model code of a (trimmed, alias-free) name from the model table alone.
std::int16_t LookUpModelTable(std::string_view name);

// Firmware revision number from the four revision characters ("1.50" gives 150), else 0.
std::int16_t ParseFirmwareRevision(const std::uint8_t* revision4);

} // namespace tovarin::link
