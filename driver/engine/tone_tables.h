// Tone (gamma) curves: the caller's 8-bit tables and the scanner's 4096-entry download form.
#pragma once

#include <array>
#include <cstdint>

namespace tovarin::engine {

using ToneTable = std::array<std::uint8_t, 256>;
using DownloadTable = std::array<std::uint8_t, 4096>;

struct ToneTables {
    std::array<ToneTable, 4> curves{};    // channel 0 grey or bi-level, 1..3 red, green, blue
    std::array<ToneTable, 4> spare{};     // reset with the curves, read by nobody
    std::array<DownloadTable, 4> download{};
    bool pending = false;                 // a curve waits for the next start

    // Identity curves and the 8-step identity download form.
    void resetToIdentity();
};

// 16 steps per curve entry, each step t[j] + trunc((t[j+1] - t[j]) * k / 16); the last step is flat.
void BuildSixteenStepTable(const ToneTable& curve, DownloadTable& out);

// Steps interpolated by weight: 16 when the controller type (INQUIRY byte 91) is 3, else 8, the
// upper half then repeating the last 8-step entry.
void BuildControllerTable(const ToneTable& curve, std::uint8_t controllerType, DownloadTable& out);

} // namespace tovarin::engine

namespace tovarin::engine {

// Rebuilds channel x's download table from its curve (16-step form when gScanControl bit 0 is set,
// else the controller form) and sends it. Returns 1, or 0 with the failure recorded.
int SendToneChannel(int channel);

} // namespace tovarin::engine
