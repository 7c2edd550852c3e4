// Photo-response non-uniformity analysis of the raw calibration image and the chart edge search.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace tovarin::services {

inline constexpr std::size_t kRawDataInfoLength = 40;
inline constexpr std::uint8_t kDarkLevel = 70;   // a chart pixel this dark or darker is the edge band
inline constexpr std::uint32_t kEdgeRun = 100;   // dark pixels that must follow the first one, exceeded
inline constexpr std::uint16_t kSensorPixels = 2592;
inline constexpr std::uint16_t kChartScale = 2550;

// The per-pixel value of one interleaved position: the n samples times 16, the lowest n / 3
// dropped, the rest averaged, divided by 4. `samples` is reordered. n must be at least 1.
std::uint16_t TrimmedMean(std::uint16_t* samples, std::size_t n);

// The PRNU table (3 x pixels entries, interleaved or planar) from a raw image of `lines` lines of
// `pixels` samples, three lines per colour line triple. False when fewer than 3 lines leave no samples.
bool BuildPrnuTable(const std::uint8_t* raw, std::uint32_t pixels, std::uint32_t lines, bool planar,
                    std::vector<std::uint16_t>& table);

// Minimum, maximum and average per colour over the interleaved positions [start, end), into the
// 40-byte record. False (record untouched) when the range reaches past the table.
bool PrnuStatistics(const std::vector<std::uint16_t>& table, std::int32_t start, std::int32_t end,
                    std::uint8_t* record);

struct ChartEdges {
    bool found = false;
    std::uint32_t left = 0;
    std::uint32_t right = 0;
};
// The first row of a grey chart image that shows both edge bands.
ChartEdges FindChartEdges(const std::uint8_t* image, std::uint32_t pixelNum, std::uint32_t lineNum,
                          std::uint32_t searchStart);

struct Truncation {
    std::uint16_t right = 0;
    std::uint16_t left = 0;
};
// Pixels to cut at the right and left from the edges found and the nominal chart width.
Truncation TruncationFromEdges(const ChartEdges& edges, std::uint32_t chartWidth, std::uint8_t scanMethod);

// Writes a calibration image file (44-byte header, then `data`) into the calibration folder,
// creating the folder. False when it cannot be written.
bool WriteCalibrationImage(const char* name, std::uint16_t pixels, std::uint8_t bytesPerSample,
                           std::uint16_t lines, const std::uint8_t* data, std::uint32_t dataBytes);

// The analysis behind GetRawDataInfo, and the chart edge search it runs on the chart models.
int GetPRNU(std::uint8_t* record);
int Get_q15_PRNU_Edge(std::uint16_t& rightTruncatePixNum, std::uint16_t& leftTruncatePixNum);

} // namespace tovarin::services
