// A minimal host for the tests: sends windows, runs the scan-start steps and undoes the data shaping.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulator/virtual_scanner.h"

namespace tovarin::emulator::testing {

struct ScanRequest {
    Source source = Source::Feeder;
    bool duplex = false;
    bool rearOnly = false;
    std::uint16_t xRes = 300;
    std::uint16_t yRes = 300;
    std::uint32_t left = 0; // 1/1200 inch
    std::uint32_t top = 0;
    std::uint32_t pixels = 600;
    std::uint32_t lines = 400;
    ImageComp comp = ImageComp::Grey;
    unsigned bitsPerPixel = 8; // as the caller counts them: 1, 4, 8, 16, 24, 48
    unsigned colourFilter = 0; // 0 default, 1 red, 2 green, 3 blue
    std::uint8_t threshold = 128;
    std::uint16_t paperLength = 0;                      // 1/300 inch
    std::optional<std::size_t> descriptorLength;        // default: 62
    bool aspiScan = true;                               // SCAN with the one-byte window list
    bool shading = true;                                // run the host shading when the scanner asks for it
    std::optional<std::array<std::uint8_t, 256>> curve; // tone curve for every channel used
    // Steps a faulty host leaves out (for tests that show the picture then goes wrong).
    bool skipRepack = false, skipRealign = false, skipMirror = false, skipReverse = false,
         interleavedShading = false;
};

struct ScanResult {
    std::vector<Image> pages; // front, then rear for duplex
    std::vector<std::uint32_t> effectiveLines;
    std::string error; // empty on success
};

// Runs one scan against `scanner` and returns the pages as a correct host delivers them.
ScanResult scanPages(VirtualScanner& scanner, const ScanRequest& request);

// The geometry the pages of `request` have.
PageGeometry pageGeometry(const VirtualScanner& scanner, const ScanRequest& request);

// Helpers for raw commands.
scsi::Outcome readData(VirtualScanner& s, std::uint8_t type, std::uint16_t qualifier,
                       std::vector<std::uint8_t>& out);
scsi::Outcome sendData(VirtualScanner& s, std::uint8_t type, std::uint16_t qualifier,
                       const std::vector<std::uint8_t>& in);
scsi::Outcome simple(VirtualScanner& s, std::uint8_t opcode, std::uint8_t byte1 = 0);
SenseTriple senseOf(const scsi::Outcome& outcome);

// Count of differing bytes (0: identical).
std::size_t differences(const Image& a, const Image& b);

} // namespace tovarin::emulator::testing
