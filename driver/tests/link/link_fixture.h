// Shared set-up for the link tests: a fresh driver state and private locations per test.
#pragma once

#include "fake_endpoint.h"
#include "link/state.h"
#include "private_locations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovarin::link::testing {

// Points every location variable at a fresh temporary folder, gives the test its own lock objects,
// resets the driver state and attaches the "process".
class LinkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Serves a scripted device under a still-image node name ("Scanner0", "Sbp2scan3"); the node
    // file is created so the name exists in the device folder.
    void addNode(const std::string& nodeName, FakeEndpoint& device);
    // Node names the driver tried to open, in order.
    std::vector<std::string> opened_;
    // Sets a string value, creating the key.
    void setRegistryText(const std::string& key, const std::string& name, const std::string& value);

    std::filesystem::path root_;
    std::string scope_;
    std::map<std::string, FakeEndpoint*> nodes_;

private:
    std::optional<driver_testing::PrivateLocations> locations_;
};

} // namespace tovarin::link::testing
