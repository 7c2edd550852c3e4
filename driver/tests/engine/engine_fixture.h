// Shared set-up for engine and service tests: a virtual scanner behind either transport.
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

inline std::string viaName(Via via) { return via == Via::StillImage ? "StillImage" : "Aspi"; }

// Private locations, fresh driver and engine state and the lock objects per test; a virtual
// scanner of a built-in profile reached through the chosen transport.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Fresh driver and engine state with the lock objects, as after loading the library anew.
    void restart();
    // Creates the scanner and routes the transport to it. `revision` replaces "d.dd" when given.
    emulator::VirtualScanner& attach(const std::string& profile, Via via, const std::string& revision = {});
    // attach() followed by GetScannerAbility, which the scan calls need.
    emulator::VirtualScanner& ready(const std::string& profile, Via via, const std::string& revision = {});

    // SET WINDOW and SEND entries of the scanner's log.
    std::vector<const emulator::LogEntry*> sends(std::uint8_t dataType) const;
    std::size_t count(emulator::CommandKind kind) const;

    // Whether another process can take the access lock within 300 ms (and gives it back).
    bool otherProcessGetsLock() const;

    std::filesystem::path tempDir() const;

    std::filesystem::path root_;
    emulator::VirtualScanner* scanner_ = nullptr;

private:
    std::unique_ptr<emulator::VirtualScanner> aspiTarget_;
};

// A default feeder or flatbed record: 8.5 x 11 inch at 300 dpi, `mode`, `bits`, ExtScanParam 0x9000.
AP makeRecord(std::uint8_t mode, std::uint8_t bits, std::uint8_t method = 0, std::uint16_t dpi = 300);

} // namespace tovarin::engine::testing
