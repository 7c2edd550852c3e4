// The scanner's 128-byte NVM record and its flash blocks: conversions and shared NVM transfers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tovarin::services {

inline constexpr std::size_t kNvmLength = 128;
inline constexpr std::size_t kFlashInfoLength = 40;
inline constexpr std::uint32_t kFlashChunk = 0x7FFF;
// Largest count the planar-to-interleaved reshaping of raw data mode 4 handles.
inline constexpr std::uint32_t kPlanarLimit = 0x40000;
// gErrorCode for a flash read the driver refuses to reshape (a parameter list length error).
inline constexpr int kErrFlashCount = 151;

using NvmImage = std::array<std::uint8_t, kNvmLength>;

// Image (big-endian, as the scanner keeps it) to the caller's record (host order): bytes 0-84 of the
// record are written, 85-127 are left alone.
void NvmImageToRecord(const std::uint8_t* image, std::uint8_t* record);
// The caller's record to an image: every field swapped, bytes 85-127 zero.
NvmImage NvmRecordToImage(const std::uint8_t* record);

// The NVM test pattern and whether `image` carries it in the eight checked fields.
NvmImage NvmTestPattern();
bool NvmPatternMatches(const NvmImage& image);

// Reads / writes the 128-byte image; a failed still-image command has its sense triple saved.
int ReadNvmImage(NvmImage& image);
int WriteNvmImage(const NvmImage& image);

// The scanner offers the NVM transfers (INQUIRY byte 52 bit 0).
bool NvmSupported();

struct NvmDate {
    int year = 0;
    int month = 0;
    int day = 0;
};
// Replaces the local clock of InitializeNVM (tests); nullopt goes back to the clock.
void SetNvmDateForTests(std::optional<NvmDate> date);

// Planar colour planes (three of count / 3 bytes) to interleaved triples, in place.
void PlanarToInterleaved(std::uint8_t* data, std::uint32_t count);

} // namespace tovarin::services
