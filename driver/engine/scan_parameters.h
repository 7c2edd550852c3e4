// The window of the next scan, built from the working copy FW.
#pragma once

#include <cstdint>

namespace tovarin::engine {

// Window refused: zero extent, or a line the read path cannot hold.
inline constexpr int kErrBadWindow = 151;

// A scanner line the read path can hold: not empty, at most one 65535-byte block, and at most one
// 32768-byte spool transfer on the wide model that spools its pages.
inline constexpr std::uint32_t kMaxScannerBytesPerLine = 65535;
inline constexpr std::uint32_t kMaxSpoolBytesPerLine = 32768;
bool ReadPathAcceptsLine(std::uint32_t bytesPerLine);

// Feeder front side: method 6 sends the same window as 1 and the scanner treats the two alike, so
// the host mirrors and realigns its lines alike too.
constexpr bool SimplexFeeder(std::uint8_t scanMethod) { return scanMethod == 1 || scanMethod == 6; }

// Writes the descriptor fields of FW into the window data block and sets gScanControl,
// gScanModeCopy, gColourFilter and the background request. False when the padded line count has
// no Y resolution to convert with.
bool BuildWindow();

} // namespace tovarin::engine
