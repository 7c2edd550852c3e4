// Set-up shared by the service tests: reply patching over the still-image transport, trace capture.
#include "service_fixture.h"

#include "engine/engine_state.h"
#include "link/state.h"
#include "link/trace.h"
#include "services/calibration.h"
#include "services/nvm_flash.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

namespace tovarin::services::testing {
namespace {

// Lets service tests alter what the driver reads and see what it traced. SetUp sends the trace to
// a file in the test's folder, prepare() attaches a scanner and reads its abilities, and
// patchReads() moves the endpoint in link::g.ghScanner into a wrapper, so it must follow a call
// that installs one. Wrappers nest: with two calls, the earlier patch runs first. Each command
// reaches the inner endpoint before its reply is edited.
class PatchingEndpoint final : public scsi::Endpoint {
public:
    PatchingEndpoint(std::unique_ptr<scsi::Endpoint> inner, std::uint8_t dataType, ReplyPatch patch)
        : inner_(std::move(inner)), dataType_(dataType), patch_(std::move(patch))
    {
    }
    scsi::Outcome execute(std::span<const std::uint8_t> cdb, scsi::Direction direction,
                          std::span<std::uint8_t> data) override
    {
        scsi::Outcome o = inner_->execute(cdb, direction, data);
        // Byte 2 of a READ(10) holds the data type; failed commands pass through unpatched. The
        // patch sees only the bytes delivered, so 40 bytes in a 64-byte buffer give it a span of
        // 40.
        if (o.good() && cdb.size() > 2 && cdb[0] == 0x28 && cdb[2] == dataType_)
            patch_(data.first(o.transferred));
        return o;
    }
    scsi::Address address() const override { return inner_->address(); }
    void setTimeout(std::chrono::milliseconds t) override { inner_->setTimeout(t); }
    std::chrono::milliseconds timeout() const override { return inner_->timeout(); }

private:
    std::unique_ptr<scsi::Endpoint> inner_;
    std::uint8_t dataType_;
    ReplyPatch patch_;
};

} // namespace

void ServiceTest::SetUp()
{
    // Must come first: it fills root_, and the locations it creates clear TOVARIN_TRACE, which
    // would undo the setting below.
    DriverTest::SetUp();
    ::unsetenv("TOVARIN_CALIBRATION_DIR");
    traceFile_ = root_ / "trace.txt";
    ::setenv("TOVARIN_TRACE", traceFile_.c_str(), 1);
    link::ReopenTrace();
    resetCalibrationStateForTests();
    SetNvmDateForTests(std::nullopt);
}

void ServiceTest::TearDown()
{
    ::unsetenv("TOVARIN_TRACE");
    // Runs before the base TearDown, which deletes the folder holding the trace file.
    link::ReopenTrace();
    resetCalibrationStateForTests();
    SetNvmDateForTests(std::nullopt);
    DriverTest::TearDown();
}

emulator::VirtualScanner& ServiceTest::prepare(const std::string& profile, Via via,
                                              const std::function<void(emulator::VirtualScanner&)>& tweak)
{
    emulator::VirtualScanner& s = attach(profile, via);
    if (tweak)
        tweak(s);
    AbilityRecordEx record{};
    EXPECT_EQ(GetScannerAbilityEx(&record), 1);
    link::g.gScannerReady = 1;
    s.clearLog();
    return s;
}

void ServiceTest::patchReads(std::uint8_t dataType, ReplyPatch patch)
{
    // On a mismatch the assertion returns from here, leaving the endpoint unwrapped.
    ASSERT_EQ(link::g.gTransport, link::TransportKind::ScsiScan);
    link::g.ghScanner = std::make_unique<PatchingEndpoint>(std::move(link::g.ghScanner), dataType, std::move(patch));
}

std::string ServiceTest::trace() const
{
    std::ifstream in(traceFile_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::uint8_t> ServiceTest::readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace tovarin::services::testing
