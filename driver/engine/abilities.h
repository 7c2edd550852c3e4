// Capability flag derivation shared by the two ability exports.
#pragma once

#include <cstdint>

namespace tovarin::engine {

// Extended INQUIRY bytes as the short record reads them: INQUIRY byte 39 has bits 0 and 2.
bool ExtendedInquiryBoth();

// Fills gAbilityFlags3/4 afresh and adds to gAbilityFlags1, gAbilityFlags2 and gDriverFlags from
// the INQUIRY data, model and revision; writes "SUPPORTSWCALI" on the extended path.
void DeriveCapabilityFlags(int model, int revision);

// Reads the accessory status when the scanner offers it and clears the feeder bits (5 and 2) of
// `featureBits` when no feeder is connected. Returns 1, or 0 when the read failed.
int AccessoryCheck(std::uint16_t& featureBits);

} // namespace tovarin::engine
