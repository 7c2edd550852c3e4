// Files in the private temporary folder: stale dump names and the page spool read back last line first.
#pragma once

#include <cstdint>

namespace tovarin::link {

inline constexpr std::uint32_t kSpoolTransfer = 0x8000;

// Deletes the named file in the private temporary folder; a missing file is not an error.
void DeleteTempFile(const char* fileName);

// Reads `lineCount` image lines (READ(10) data type 0) into a new spool file. Returns 0 on
// success, else non-zero (an errno value for file errors, 129 for a failed read, 22 for a line
// length of 0 or above 0x8000). A failed read saves the sense and zeroes gBlockLeft and gLinesToRead.
int SpoolPageToTemp(const char* fileName, std::uint32_t lineCount, std::uint32_t bytesPerLine);

// Copies the next `lineCount` lines, counted from the end of the spool file, into `buffer` (which
// must hold lineCount * bytesPerLine bytes). Returns 0, or 157 (also in gErrorCode) when the file
// cannot be opened, the buffer is null or the file has no more lines.
int ReadSpoolBackwards(const char* fileName, std::uint8_t* buffer, std::uint32_t lineCount,
                       std::uint32_t bytesPerLine);

} // namespace tovarin::link
