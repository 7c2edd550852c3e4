// The data type codes of READ(10) and SEND(10): what the scanner sends and accepts for each.
#pragma once

#include <cstdint>
#include <span>

#include "emulator/virtual_scanner.h"
#include "scanner_state.h"

namespace tovarin::emulator {

class DataTypes {
  public:
    // `out` / `in` are already cut to the transfer length of the command.
    static Reply read(VirtualScanner& s, std::uint8_t type, std::uint16_t qualifier,
                      std::span<std::uint8_t> out);
    static Reply send(VirtualScanner& s, std::uint8_t type, std::uint16_t qualifier,
                      std::span<const std::uint8_t> in);

    // Initial flash contents of a profile (shading reference, user block, firmware image).
    static void initialiseFlash(VirtualScanner& s);
    // Calibration geometry: pixels of the raw calibration image and its lines.
    static std::uint32_t rawCalibrationPixels(const VirtualScanner& s);
    static constexpr std::uint8_t kRawCalibrationLines = 12;
    static constexpr std::uint8_t kShadingLines = 27;

  private:
    static Reply readImage(VirtualScanner& s, std::span<std::uint8_t> out);
    static Reply readCalibrationData(VirtualScanner& s, unsigned channels, std::span<std::uint8_t> out);
    static Reply readRawCalibration(VirtualScanner& s, std::span<std::uint8_t> out);
    static Reply readFlash(VirtualScanner& s, std::uint8_t type, std::span<std::uint8_t> out);
    static Reply writeFlash(VirtualScanner& s, std::uint8_t type, std::span<const std::uint8_t> in);
    static Reply readBackground(VirtualScanner& s, std::span<std::uint8_t> out);
    static Reply receiveShading(VirtualScanner& s, std::uint16_t qualifier, std::span<const std::uint8_t> in);
};

} // namespace tovarin::emulator
