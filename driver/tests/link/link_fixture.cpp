// Shared set-up for the link tests.
#include "link_fixture.h"

#include "link/lock.h"
#include "link/transport.h"

#include "platform/registry.h"

#include <fstream>

namespace tovarin::link::testing {

// Gives each test its own folders and lock scope, and replaces the driver's way of opening devices
// with a lookup in nodes_. The opener notes every requested name in opened_, even one that fails,
// and wraps a known device in a new forwarding endpoint, so the scripted device keeps its log.
// Locations and opener must be ready before AttachProcess.
void LinkTest::SetUp() {
    locations_.emplace("scanlink-test");
    root_ = locations_->root();
    scope_ = locations_->scope();
    resetStateForTests();
    SetEndpointOpener([this](const std::filesystem::path& node, std::error_code& ec) -> std::unique_ptr<scsi::Endpoint> {
        const std::string name = node.filename().string();
        opened_.push_back(name);
        auto it = nodes_.find(name);
        if (it == nodes_.end()) {
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
            return nullptr;
        }
        return std::make_unique<ForwardingEndpoint>(*it->second);
    });
    ASSERT_TRUE(AttachProcess());
}

void LinkTest::TearDown() {
    // Detaching comes first, while the private locations still exist. The opener captures this
    // fixture, so it is removed before the fixture ends.
    DetachProcess();
    resetStateForTests();
    SetEndpointOpener({});
    locations_.reset();
}

void LinkTest::addNode(const std::string& nodeName, FakeEndpoint& device) {
    nodes_[nodeName] = &device;
    std::ofstream(root_ / "dev" / nodeName).put('\n');
}

void LinkTest::setRegistryText(const std::string& key, const std::string& name, const std::string& value) {
    platform::Registry reg;
    ASSERT_EQ(reg.createKey(key), platform::RegStatus::Ok);
    platform::RegValue v;
    v.type = platform::RegType::Sz;
    v.text = value;
    ASSERT_EQ(reg.setValue(key, name, v), platform::RegStatus::Ok);
}

} // namespace tovarin::link::testing
