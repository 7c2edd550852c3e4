// Shared set-up for the read-path tests: a virtual scanner behind either transport, reached
// through the exported calls, and helpers that scan pages and render what they must equal.
#pragma once

#include "emulator/virtual_scanner.h"
#include "scanlink32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tovarin::engine::testing {

enum class Via { StillImage, Aspi };

// Fresh private locations, driver state and lock objects per test.
class ReadTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds the scanner from a device spec ("TR5200D:sheets=2"), routes the transport to it and
    // runs InitializeDriver, InitializeScanner (or a plain INQUIRY for a scanner it would refuse)
    // and the ability calls.
    emulator::VirtualScanner& open(const std::string& spec, Via via = Via::StillImage);

    // SetScanParameter and StartScan; false when either fails.
    bool start(AP ap);
    // Reads one page in requests of `chunk` bytes (0: the whole page at once). Empty on failure.
    std::vector<std::uint8_t> readPage(std::uint32_t bytes, std::uint32_t chunk = 0);
    // The page the scanner's current window should deliver, first `lines` lines.
    std::vector<std::uint8_t> expected(emulator::Side side, unsigned sheet, std::uint32_t lines) const;

    // Status code of the last failure (GetScannerStatusEx).
    std::uint32_t status() const;
    // Whether another process can take the access lock within 300 ms.
    bool otherProcessGetsLock() const;
    std::filesystem::path tempDir() const;

    std::filesystem::path root_;
    std::shared_ptr<emulator::VirtualScanner> scanner_;
};

// A record for `dpi` over `width` x `length` (1/300 inch) with ExtScanParam 0x9000.
AP record(std::uint8_t mode, std::uint8_t bits, std::uint8_t method, std::uint16_t dpi, std::uint16_t width = 2550,
          std::uint16_t length = 3300);

// Bytes per line the caller receives for a record.
std::uint32_t callerBytesPerLine(const AP& ap);

// First differing byte as "line L byte B: got X want Y", or empty when equal.
std::string firstDifference(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want,
                            std::uint32_t bytesPerLine);

} // namespace tovarin::engine::testing
