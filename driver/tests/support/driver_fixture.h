// The one set-up of the driver's engine, read-path and service tests: private locations, fresh
// driver and engine state with the lock objects, and a virtual scanner behind either transport.
#pragma once

#include "private_locations.h"

#include "emulator/virtual_scanner.h"
#include "scanlink32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovarin::engine::testing {

enum class Via { StillImage, Aspi };

inline std::string viaName(Via via) { return via == Via::StillImage ? "StillImage" : "Aspi"; }

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Fresh driver and engine state with the lock objects, as after loading the library anew.
    void restart();

    // A scanner of a built-in profile, reached directly: the work buffers are made as
    // InitializeDriver would and the transport is routed to the scanner, nothing is sent.
    // `revision` replaces "d.dd" when given.
    emulator::VirtualScanner& attach(const std::string& profile, Via via, const std::string& revision = {});
    // attach() followed by GetScannerAbility, which the scan calls need; the log starts empty.
    emulator::VirtualScanner& ready(const std::string& profile, Via via, const std::string& revision = {});
    // A scanner from a device spec ("TR5200D:sheets=2") reached through the exports:
    // InitializeDriver, InitializeScanner (or a plain INQUIRY for a scanner it would refuse) and
    // the ability calls; the log starts empty.
    emulator::VirtualScanner& open(const std::string& spec, Via via = Via::StillImage);

    // SetScanParameter (again while the lamp warms up) and StartScan; false when either fails.
    bool start(AP ap);
    // Reads one page in requests of `chunk` bytes (0: the whole page at once). Empty on failure.
    std::vector<std::uint8_t> readPage(std::uint32_t bytes, std::uint32_t chunk = 0);
    // The page the scanner's current window should deliver, first `lines` lines.
    std::vector<std::uint8_t> expected(emulator::Side side, unsigned sheet, std::uint32_t lines) const;

    // Status code of the last failure (GetScannerStatusEx).
    std::uint32_t status() const;
    // SEND entries of the scanner's log of one data type; entries of one command kind.
    std::vector<const emulator::LogEntry*> sends(std::uint8_t dataType) const;
    std::size_t count(emulator::CommandKind kind) const;
    // Whether another process can take the access lock within 300 ms (and gives it back).
    bool otherProcessGetsLock() const;
    std::filesystem::path tempDir() const;

    std::filesystem::path root_;
    std::shared_ptr<emulator::VirtualScanner> scanner_;

private:
    void route(Via via);

    std::optional<driver_testing::PrivateLocations> locations_;
};

// A record for `dpi` over `width` x `length` (1/300 inch) with ExtScanParam 0x9000; the defaults
// are a letter page.
AP record(std::uint8_t mode, std::uint8_t bits, std::uint8_t method = 0, std::uint16_t dpi = 300,
          std::uint16_t width = 2550, std::uint16_t length = 3300);

// Bytes per line the caller receives for a record.
std::uint32_t callerBytesPerLine(const AP& ap);

// First differing byte as "line L byte B: got X want Y", or empty when equal.
std::string firstDifference(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want,
                            std::uint32_t bytesPerLine);

} // namespace tovarin::engine::testing
