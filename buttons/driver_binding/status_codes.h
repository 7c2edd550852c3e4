// The driver status codes the program acts on, and the message a person is shown for a status:
// from its cause where the program knows one, else the error number with the driver's own text.
#pragma once

#include "strings/string_table.h"

#include <string>

namespace tovarin::buttons {

namespace status {
inline constexpr int kNotReady = 101;      // sense key "not ready": the feeder has no paper
inline constexpr int kPaperJam = 103;      // vendor sense 0x80/0x01
inline constexpr int kCoverOpen = 104;     // vendor sense 0x80/0x02
inline constexpr int kNoScanner = 129;     // nothing answers
inline constexpr int kDriverBusy = 150;
inline constexpr int kScannerBusy = 162;   // the cross-process lock was not obtained
inline constexpr int kLampWarming = 164;   // the lamp is not yet stable
inline constexpr int kLampFailure = 177;   // lamp failure sense
inline constexpr int kLampReportsFailure = 251;
} // namespace status

// The display text for a driver status code (taken modulo 256): the driver's own text.
std::string StatusText(const StringTable& strings, int code);

// The message for status `code`: the cause in words when known (feeder empty, jam, cover open,
// scanner lost, lamp, busy), else the error number followed by StatusText.
std::string StatusMessage(const StringTable& strings, int code);

} // namespace tovarin::buttons
