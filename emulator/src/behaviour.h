// How the scanner's firmware shapes its data, derived from the INQUIRY bytes it reports.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "emulator/virtual_scanner.h"

namespace tovarin::emulator {

// Model code of a product identification (16 characters, blank or NUL padded); 0 when unknown.
[[nodiscard]] int identifyModel(std::string_view product);

// Revision number of INQUIRY bytes 32-35 ("1.50" gives 150; 0 when the second character is not '.').
[[nodiscard]] int firmwareRevision(std::span<const std::uint8_t, kInquirySize> inquiry);

struct Behaviour {
    int model = 0;
    int revision = 0;
    bool extended = false;             // bytes 39 bits 0 and 2: the extended bytes are meaningful
    bool planar = false;               // one-pass colour lines travel as three planes
    bool endOfPaper = false;           // the end of the paper is reported with a sense condition
    bool alternateDuplex = false;      // duplex front and rear blocks alternate, READ by READ
    bool mirrorFlatbed = false;        // flatbed lines are sent right to left
    bool mirrorFeeder = false;         // simplex feeder lines are sent right to left
    bool leadingLine = false;          // one-pass colour starts with an extra line, planes delayed
    bool lineDifference = false;       // the colour planes are delayed by the sensor's line spacing
    bool noDelayOnFeeder = false;      // ... except on the feeder, where the firmware realigns itself
    bool bottomUp = false;             // the page is sent last line first
    bool hostShading = false;          // the front sensor waits for a shading table from the host
    bool shortCalibrationInfo = false; // the host asks with the calibration request byte and 4 bytes
    bool toneTables = false;           // downloaded tone tables apply
    unsigned toneIndexBits = 11;       // 12: 4096 entries used; 11: the first 2048
    bool invertedLineArtTone = true;   // line-art tone tables arrive complemented
    bool background = false;           // the background raster can be read
    bool paperLengthField = false;
    unsigned shadingBase = 2048;
    std::uint16_t baseResolution = 0;
    std::uint16_t maxShadingTarget = 4095;
    std::uint8_t lineDif = 0;
    bool nvm = false;
};

[[nodiscard]] Behaviour deriveBehaviour(std::span<const std::uint8_t, kInquirySize> inquiry);

// Offset between the first and last colour plane for a one-pass colour window at `yRes`, as the
// sensor spacing and the base resolution give it.
[[nodiscard]] unsigned colourPlaneOffset(const Behaviour& behaviour, std::uint16_t yRes);

} // namespace tovarin::emulator
