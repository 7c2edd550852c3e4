// Shared set-up for the link tests: a fresh driver state and private locations per test.
#pragma once

#include "link/state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tovarin::link::testing {

// Points every location variable at a fresh temporary folder and resets the driver state.
class LinkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path root_;
};

} // namespace tovarin::link::testing
