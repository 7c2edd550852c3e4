// Expansion of 8-bit tone curves into the scanner's download tables.
#include "tone_tables.h"

namespace tovarin::engine {

// Expands 256-entry curves to 4096 entries by linear interpolation between neighbouring entries.
// Entry 255 has no successor and serves as its own, so the curve ends flat. Both builders
// overwrite the whole output table.
void ToneTables::resetToIdentity()
{
    for (int c = 0; c < 4; ++c) {
        for (int i = 0; i < 256; ++i) {
            curves[c][i] = static_cast<std::uint8_t>(i);
            spare[c][i] = static_cast<std::uint8_t>(i);
        }
        for (int i = 0; i < 4096; ++i)
            download[c][i] = static_cast<std::uint8_t>(i < 2048 ? i / 8 : 255);
    }
}

void BuildSixteenStepTable(const ToneTable& t, DownloadTable& out)
{
    for (int j = 0; j < 256; ++j) {
        const int here = t[j];
        const int next = j < 255 ? t[j + 1] : t[255];
        // On a falling curve the truncation favours the starting value: from 10 to 5, k = 1 gives
        // 10 + (-5 / 16) = 10, where BuildControllerTable's weighting gives 155 / 16 = 9.
        for (int k = 0; k < 16; ++k)
            out[16 * j + k] = static_cast<std::uint8_t>(here + (next - here) * k / 16); // C division truncates toward 0
    }
}

void BuildControllerTable(const ToneTable& t, std::uint8_t controllerType, DownloadTable& out)
{
    const int steps = controllerType == 3 ? 16 : 8;
    for (int j = 0; j < 256; ++j) {
        const int here = t[j];
        const int next = j < 255 ? t[j + 1] : t[255];
        for (int k = 0; k < steps; ++k)
            out[steps * j + k] = static_cast<std::uint8_t>((here * (steps - k) + next * k) / steps);
    }
    // With 16 steps the table is already full and this loop does not run.
    for (int i = 256 * steps; i < 4096; ++i)
        out[i] = out[256 * steps - 1];
}

} // namespace tovarin::engine
