// The line the scanner sees behind the page in the feeder, read once per page, and its padding values.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace tovarin::services {

struct BackgroundState {
    std::vector<std::uint8_t> gBackgroundRaster; // one line, two for duplex; empty when not read
    bool gBackgroundRequested = false;           // the window asked the scanner for it
    bool gBackgroundRead = false;                // raster and padding done for the current page
    std::array<std::uint8_t, 6> gPaddingValues{}; // front R, G, B then rear R, G, B
    std::uint16_t gBackgroundFor = 0;            // scan mode and bits per pixel the raster was read for
};

extern BackgroundState gBackground;

// Bytes of one background line for the stored scan parameters.
std::uint32_t BackgroundLineBytes();

// Reads the raster for the current page when the scan mode has one and it was not read yet, and
// computes the padding values. Returns 1, or 0 on an allocation (152) or read failure.
int ReadBackgroundRaster();

// Forgets the raster and its padding values when they were read for another scan mode or depth,
// so that the next page reads the background again: a grey raster gives no colour planes, and a
// colour one's first plane is not the grey background.
void KeepBackgroundFor(std::uint8_t scanMode, std::uint8_t bitsPerPixel);

// Frees the raster (end of scan).
void FreeBackgroundRaster();

} // namespace tovarin::services
