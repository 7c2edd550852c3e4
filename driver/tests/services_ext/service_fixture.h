// Set-up of the service tests: the driver fixture plus reply patching, traces and files.
#pragma once

#include "driver_fixture.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace tovarin::services::testing {

using engine::testing::Via;
using engine::testing::viaName;

// Changes the data of a READ(10) reply of one data type before the driver sees it.
using ReplyPatch = std::function<void(std::span<std::uint8_t>)>;

class ServiceTest : public engine::testing::DriverTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // attach(), then `tweak` on the scanner before the driver reads its abilities, as ready() does;
    // marks the scanner found so the services do not start discovery of their own.
    emulator::VirtualScanner& prepare(const std::string& profile, Via via,
                                      const std::function<void(emulator::VirtualScanner&)>& tweak = {});
    // Routes the still-image transport through a wrapper that patches READ(10) replies of `dataType`.
    void patchReads(std::uint8_t dataType, ReplyPatch patch);

    // Trace lines written so far (the trace goes to a private file).
    std::string trace() const;

    static std::vector<std::uint8_t> readFile(const std::filesystem::path& path);

    std::filesystem::path traceFile_;
};

} // namespace tovarin::services::testing
