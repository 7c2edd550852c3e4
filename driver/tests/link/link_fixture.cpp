// Shared set-up for the link tests.
#include "link_fixture.h"

#include "link/lock.h"
#include "link/transport.h"

#include "platform/named_objects.h"
#include "platform/registry.h"

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace tovarin::link::testing {

void LinkTest::SetUp() {
    static int counter = 0;
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
    root_ = std::filesystem::temp_directory_path() / ("scanlink-test-" + tag);
    std::filesystem::remove_all(root_);
    for (const char* sub : {"dev", "run", "windows", "system"}) std::filesystem::create_directories(root_ / sub);
    ::setenv("TOVARIN_HOME", root_.c_str(), 1);
    ::setenv("TOVARIN_REGISTRY", (root_ / "registry.reg").c_str(), 1);
    ::setenv("TOVARIN_WINDOWS_DIR", (root_ / "windows").c_str(), 1);
    ::setenv("TOVARIN_SYSTEM_DIR", (root_ / "system").c_str(), 1);
    ::setenv("TOVARIN_DEVICE_DIR", (root_ / "dev").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    scope_ = "scanlink-test-" + tag;
    ::setenv("TOVARIN_OBJECT_SCOPE", scope_.c_str(), 1);
    ::setenv("TOVARIN_OS_VERSION", "xp", 1);
    ::unsetenv("TOVARIN_TRACE");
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
    DetachProcess();
    resetStateForTests();
    SetEndpointOpener({});
    for (const char* name : {"TV_SCANNER", "SCAN_FLAG"}) platform::NamedMutex::unlink(scope_ + "/" + name);
    platform::NamedEvent::unlink(scope_ + "/ACCESS_EVENT");
    platform::SharedCounter::unlink(scope_ + "/gAttachCount");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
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
