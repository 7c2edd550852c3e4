// Background raster behind the feeder page: read once per page, padding values, GetBackgroundRaster.
#include "scanlink32.h"
#include "background_raster.h"

#include "../engine/engine_state.h"

#include "link/commands.h"
#include "link/state.h"
#include "link/trace.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tovarin::services {

using engine::ge;
using link::g;

// Reads the background line from the scanner, averages its start into padding values and hands
// both out through GetBackgroundRaster. KeepBackgroundFor discards a raster that belongs to
// another mode or depth, and ReadBackgroundRaster then fetches a new one and marks it as read.
// Sizes follow from the inquiry data and the stored scan parameters, so those must be set first.
BackgroundState gBackground;

namespace {

// Pixels of one plane: the feeder width at the stored X resolution.
std::uint32_t planePixels()
{
    // The width is stored high byte first, in pixels at 300 dpi. Bytes 0x09 and 0xF6 give 2550,
    // which at 200 dpi becomes 2550 * 200 / 300 = 1700.
    const std::uint32_t feederWidth = (g.gInquiryData[85] << 8) | g.gInquiryData[86];
    return feederWidth * ge.gAP.XResolution() / 300;
}

// n must not be 0; computePadding checks this before calling.
std::uint8_t average(const std::uint8_t* p, std::uint32_t n)
{
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < n; ++i)
        sum += p[i];
    return static_cast<std::uint8_t>(sum / n);
}

void computePadding(std::uint32_t lineBytes, bool duplex)
{
    BackgroundState& b = gBackground;
    b.gPaddingValues.fill(0);
    const std::uint8_t mode = ge.gAP.ScanMode();
    const std::uint32_t plane = planePixels();
    // Half an inch, but never past the end of a plane.
    const std::uint32_t n = std::min<std::uint32_t>(ge.gAP.XResolution() / 2, plane);
    if (mode >= 2 && n > 0) {
        // Modes 3 and 4 hold three planes one after another, so plane k starts at k * plane. Other
        // modes fill only the first of a side's three values: index 0 for the front, 3 for the
        // rear.
        const int planes = (mode == 3 || mode == 4) ? 3 : 1;
        for (int side = 0; side < (duplex ? 2 : 1); ++side) {
            const std::uint8_t* line = b.gBackgroundRaster.data() + side * lineBytes;
            for (int k = 0; k < planes; ++k)
                b.gPaddingValues[side * 3 + k] = average(line + k * plane, n);
        }
    }
    for (std::uint8_t v : b.gPaddingValues)
        link::DebugLog("Padding Value", v, 1);
}

} // namespace

std::uint32_t BackgroundLineBytes()
{
    const std::uint32_t p = planePixels();
    switch (ge.gAP.ScanMode()) {
    case 0:
    case 1:
        // One bit per pixel, rounded up to whole bytes: 1700 pixels need 213.
        return (p + 7) / 8;
    case 3:
    case 4:
        return 3 * p;
    default:
        return p;
    }
}

int ReadBackgroundRaster()
{
    BackgroundState& b = gBackground;
    if (b.gBackgroundRead)
        return 1;
    const bool duplex = ge.gAP.ScanMethod() == 4;
    const std::uint32_t lineBytes = BackgroundLineBytes();
    // These modes have no raster to read, so the padding values are just set to zero.
    if (ge.gAP.ScanMode() < 2) {
        computePadding(lineBytes, duplex);
        return 1;
    }
    const std::size_t needed = std::size_t{lineBytes} * (duplex ? 2 : 1);
    // A raster of this scan is used as it is; one too small for these parameters is read again.
    if (b.gBackgroundRaster.empty() || b.gBackgroundRaster.size() < needed) {
        try {
            b.gBackgroundRaster.assign(needed, 0);
        } catch (const std::bad_alloc&) {
            b.gBackgroundRaster.clear();
            g.gErrorCode = link::kErrNoRasterMemory;
            return 0;
        }
        // One transfer: the front line, and for duplex the rear line right after it.
        if (link::ReadData(0x9B, 0, b.gBackgroundRaster.data(), static_cast<std::uint32_t>(needed),
                           link::kTimeoutData) == 0) {
            if (g.gTransport == link::TransportKind::ScsiScan)
                link::SaveSenseTriple();
            // Swapping with an empty vector gives the memory back, which clear() need not do. The
            // empty raster also makes the next call read again.
            std::vector<std::uint8_t>().swap(b.gBackgroundRaster);
            return 0;
        }
    }
    b.gBackgroundRead = true;
    computePadding(lineBytes, duplex);
    return 1;
}

void KeepBackgroundFor(std::uint8_t scanMode, std::uint8_t bitsPerPixel)
{
    BackgroundState& b = gBackground;
    // Mode 3 with 24 bits gives 0x0318, so a change in either part changes the key.
    const auto key = static_cast<std::uint16_t>(scanMode << 8 | bitsPerPixel);
    if (b.gBackgroundFor == key)
        return;
    b.gBackgroundFor = key;
    b.gBackgroundRequested = false;
    b.gBackgroundRead = false;
    std::vector<std::uint8_t>().swap(b.gBackgroundRaster);
}

// The padding values and the flags stay as they are.
void FreeBackgroundRaster() { std::vector<std::uint8_t>().swap(gBackground.gBackgroundRaster); }

} // namespace tovarin::services

int GetBackgroundRaster(std::uint8_t* buffer, std::uint32_t count)
{
    using tovarin::services::gBackground;
    using tovarin::link::g;
    tovarin::link::DebugLog("Into GetBackGroundraster");
    const auto& ap = tovarin::engine::ge.gAP;
    // Without a scan method or bit 18 of gAbilityFlags2, the call returns 1 and leaves the buffer
    // untouched.
    if (ap.ScanMethod() != 0 && (g.gAbilityFlags2 & (1u << 18))) {
        if (gBackground.gBackgroundRequested && !gBackground.gBackgroundRead &&
            tovarin::services::ReadBackgroundRaster() == 0) {
            tovarin::link::DebugLog("Out of GetBackGroundRaster");
            return 0;
        }
        std::vector<std::uint8_t>& raster = gBackground.gBackgroundRaster;
        if (buffer != nullptr && !raster.empty()) {
            // If count exceeds the raster, the rest of the caller's buffer is not written.
            const std::size_t bytes = std::min<std::size_t>(count, raster.size());
            // The padding values replace the first three bytes of the stored raster itself before
            // it is copied out.
            std::memcpy(raster.data(), gBackground.gPaddingValues.data(), std::min<std::size_t>(3, raster.size()));
            // For duplex, count is taken to cover both lines, so the rear one starts halfway. The
            // test below keeps its three bytes inside the raster.
            const std::size_t rear = count / 2;
            if (ap.ScanMethod() == 4 && rear + 3 <= raster.size())
                std::memcpy(raster.data() + rear, gBackground.gPaddingValues.data() + 3, 3);
            std::memcpy(buffer, raster.data(), bytes);
        }
    }
    tovarin::link::DebugLog("Out of GetBackGroundRaster");
    return 1;
}
