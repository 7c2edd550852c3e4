// Trace and image dump hooks. Inert unless $TOVARIN_TRACE names a file (or "-" for standard error).
#pragma once

#include <cstdint>

namespace tovarin::link {

// The trace hook: a label and, when `flag` is 1, a value. Returns 1 and never changes a result.
int DebugLog(const char* label, long value = 0, int flag = 0);
// The two-argument trace hook (status-byte read failures and the extended status read-out).
int DebugLog2(const char* label, long value);
// The image dump hook: accepts a buffer and a file name, writes nothing. Returns 1.
int DumpImage(const std::uint8_t* buffer, std::uint32_t length, const char* fileName);

// Re-reads $TOVARIN_TRACE (the hook reads it once, at its first use).
void ReopenTrace();

} // namespace tovarin::link
