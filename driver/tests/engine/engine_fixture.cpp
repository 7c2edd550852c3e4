// Shared set-up for engine and service tests, with an in-process ASPI manager over the scanner.
#include "engine_fixture.h"

#include "engine/engine_state.h"
#include "link/commands.h"
#include "link/lock.h"
#include "link/state.h"
#include "link/transport.h"
#include "platform/named_objects.h"
#include "platform/temp_files.h"
#include "wnaspi32.h"

#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace tovarin::engine::testing {
namespace {

// Gives each engine test a private environment: its own directories and variables, fresh driver
// and engine state, and a virtual scanner behind one of two transports. SetUp runs first, then
// attach routes the link layer to a scanner, and ready adds the ability query. On the still-image
// path the link state owns the scanner. On the ASPI path the fixture owns it, and bridgeSend, a
// plain function without a context argument, finds it through this pointer.
emulator::VirtualScanner* gAspiScanner = nullptr;

// ASPI packs the manager's status into the high byte and the adapter count into the low byte, so
// this reports success with one host adapter.
DWORD bridgeSupportInfo() { return (SS_COMP << 8) | 1; }

// Executes a request synchronously on the virtual scanner, as the manager reports it.
DWORD bridgeSend(LPSRB request)
{
    auto* srb = static_cast<SRB_ExecSCSICmd*>(request);
    // The command code is checked before any field specific to an execute request is used; a
    // request that arrives while no scanner is attached ends the same way.
    if (srb->SRB_Cmd != SC_EXEC_SCSI_CMD || gAspiScanner == nullptr) {
        srb->SRB_Status = SS_INVALID_CMD;
        return srb->SRB_Status;
    }
    const std::uint8_t opcode = srb->CDBByte[0];
    // The direction comes from the opcode, not from the request's flags: REQUEST SENSE, READ(6),
    // INQUIRY and READ(10) return data, and another opcode with a buffer sends it. An empty buffer
    // leaves the direction at None.
    scsi::Direction direction = scsi::Direction::None;
    if (srb->SRB_BufLen > 0)
        direction = (opcode == 0x03 || opcode == 0x08 || opcode == 0x12 || opcode == 0x28) ? scsi::Direction::In
                                                                                            : scsi::Direction::Out;
    const scsi::Outcome o = gAspiScanner->execute(std::span<const std::uint8_t>(srb->CDBByte, srb->SRB_CDBLen),
                                                  direction, std::span<std::uint8_t>(srb->SRB_BufPointer, srb->SRB_BufLen));
    // Returns before the host and target status are written, so those two fields keep what the
    // caller put there.
    if (o.transport == scsi::Transport::NoDevice) {
        srb->SRB_Status = SS_NO_DEVICE;
        return srb->SRB_Status;
    }
    srb->SRB_HaStat = o.transport == scsi::Transport::Ok ? HASTAT_OK : HASTAT_COMMAND_TIMEOUT;
    srb->SRB_TargStat = o.status;
    // Sense data is copied only on CHECK CONDITION, and the smaller of the two lengths keeps the
    // copy within the room the caller announced.
    if (o.status == STATUS_CHKCOND)
        std::memcpy(srb->SenseArea, o.sense.data(), std::min<std::size_t>(srb->SRB_SenseLen, o.senseLength));
    srb->SRB_Status = o.good() ? SS_COMP : SS_ERR;
    return srb->SRB_Status;
}

} // namespace

void EngineTest::SetUp()
{
    // The process id separates test programs running in parallel and the counter separates tests
    // within one, so directories and named objects do not collide.
    static int counter = 0;
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
    root_ = std::filesystem::temp_directory_path() / ("scanlink-engine-" + tag);
    std::filesystem::remove_all(root_);
    for (const char* sub : {"dev", "run", "windows", "system"})
        std::filesystem::create_directories(root_ / sub);
    ::setenv("TOVARIN_HOME", root_.c_str(), 1);
    ::setenv("TOVARIN_REGISTRY", (root_ / "registry.reg").c_str(), 1);
    ::setenv("TOVARIN_WINDOWS_DIR", (root_ / "windows").c_str(), 1);
    ::setenv("TOVARIN_SYSTEM_DIR", (root_ / "system").c_str(), 1);
    ::setenv("TOVARIN_DEVICE_DIR", (root_ / "dev").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("TOVARIN_OBJECT_SCOPE", ("scanlink-engine-" + tag).c_str(), 1);
    ::setenv("TOVARIN_OS_VERSION", "xp", 1);
    ::unsetenv("TOVARIN_TRACE");
    // The variables are set before this point, so the resets and AttachProcess already run with
    // the private locations and object scope.
    link::resetStateForTests();
    resetEngineStateForTests();
    ASSERT_TRUE(link::AttachProcess());
}

void EngineTest::TearDown()
{
    link::ReleaseScanFlag();
    // Releases until the mutex reports failure, so that nested holds left by a test are given up
    // too; a null mutex ends the loop at once.
    while (link::g.ghMutex && link::g.ghMutex->release()) {
    }
    link::DetachProcess();
    link::resetStateForTests();
    resetEngineStateForTests();
    // Cleared before the scanner it points to is destroyed, so bridgeSend cannot reach a dead
    // object.
    gAspiScanner = nullptr;
    aspiTarget_.reset();
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

// Repeats the state part of SetUp but leaves root_ and the environment alone, so the test goes on
// with the same locations.
void EngineTest::restart()
{
    link::DetachProcess();
    link::resetStateForTests();
    resetEngineStateForTests();
    ASSERT_TRUE(link::AttachProcess());
}

emulator::VirtualScanner& EngineTest::attach(const std::string& profile, Via via, const std::string& revision)
{
    const emulator::Profile* p = emulator::findProfile(profile);
    EXPECT_NE(p, nullptr) << profile;
    auto scanner = std::make_unique<emulator::VirtualScanner>(*p, scsi::Address{0, 2, 0});
    if (!revision.empty())
        scanner->setFirmwareRevision(revision);
    // Taken before ownership moves into either branch below; the move changes the owner, not the
    // object's address.
    scanner_ = scanner.get();
    // What InitializeDriver leaves behind: the work buffers (the ASPI forms use gScratch).
    link::WorkBuffers& b = link::g.buffers;
    // A second attach in the same test keeps the buffers that are already there.
    if (!b.allocated()) {
        const auto block = [](std::size_t n) { return std::make_unique<std::uint8_t[]>(n); };
        b.io = block(link::WorkBuffers::kIoSize);
        b.second = block(link::WorkBuffers::kSecondSize);
        b.scratch = block(link::kScratchLength);
        b.scaledOutput = block(link::WorkBuffers::kLargeSize);
        b.large2 = block(link::WorkBuffers::kLargeSize);
        b.table = block(link::WorkBuffers::kTableSize);
        b.small1 = block(link::WorkBuffers::kSmallSize);
        b.line = block(link::WorkBuffers::kLineSize);
        b.tiny = block(link::WorkBuffers::kTinySize);
        b.small2 = block(link::WorkBuffers::kSmallSize);
    }
    // Must agree with the address the scanner was built with above: adapter 0, target 2.
    link::g.gHaId = 0;
    link::g.gTargetIndex = 2;
    if (via == Via::StillImage) {
        link::g.ghScanner = std::move(scanner);
        link::g.gTransport = link::TransportKind::ScsiScan;
    } else {
        aspiTarget_ = std::move(scanner);
        gAspiScanner = aspiTarget_.get();
        link::g.gPlatform = 2;
        link::g.gTransport = link::TransportKind::Aspi;
        EXPECT_EQ(link::InstallAspiEntryPoints(&bridgeSupportInfo, &bridgeSend), 1);
    }
    return *scanner_;
}

emulator::VirtualScanner& EngineTest::ready(const std::string& profile, Via via, const std::string& revision)
{
    emulator::VirtualScanner& s = attach(profile, via, revision);
    AbilityRecord record{};
    EXPECT_EQ(GetScannerAbility(&record), 1);
    // Drops the commands of the ability query, so a test sees only what it causes itself.
    s.clearLog();
    return s;
}

std::vector<const emulator::LogEntry*> EngineTest::sends(std::uint8_t dataType) const
{
    return scanner_->logOf(emulator::CommandKind::Send, dataType);
}

std::size_t EngineTest::count(emulator::CommandKind kind) const { return scanner_->logOf(kind).size(); }

// Forks, because the question is what a different process gets. The child's exit code carries the
// answer: 0 for lock obtained, 1 for not obtained in time, 2 for a mutex that could not be opened.
bool EngineTest::otherProcessGetsLock() const
{
    const std::string name = std::string(std::getenv("TOVARIN_OBJECT_SCOPE")) + "/TV_SCANNER";
    const pid_t child = ::fork();
    if (child == 0) {
        auto mutex = platform::NamedMutex::open(name);
        int code = 2;
        if (mutex) {
            // An abandoned mutex counts as obtained: its former owner is gone and the waiter now
            // holds it.
            const auto r = mutex->wait(std::chrono::milliseconds(300));
            code = (r == platform::WaitResult::Signalled || r == platform::WaitResult::Abandoned) ? 0 : 1;
            if (code == 0)
                mutex->release();
        }
        // Skips exit handlers and static destructors, which would otherwise run the parent's
        // clean-up a second time in the child.
        std::_Exit(code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::filesystem::path EngineTest::tempDir() const
{
    std::error_code ec;
    return platform::privateTempDir(ec);
}

AP makeRecord(std::uint8_t mode, std::uint8_t bits, std::uint8_t method, std::uint16_t dpi)
{
    AP ap{};
    ap.Width = 2550;
    ap.Length = 3300;
    // Width and Length stay in 1/300 inch while the counts follow the resolution: 150 dpi gives
    // 1275 pixels and 1650 lines. Multiplying before dividing keeps the precision.
    ap.PixelNum = static_cast<std::uint16_t>(2550u * dpi / 300);
    ap.LineNum = static_cast<std::uint16_t>(3300u * dpi / 300);
    ap.ScanMode = mode;
    ap.ScanMethod = method;
    ap.BitsPerPixel = bits;
    ap.ScanSpeed = 1;
    ap.HTPatternNo = 1;
    ap.Highlight = 255;
    ap.ExtScanParam = 0x9000;
    ap.XResolution = dpi;
    ap.YResolution = dpi;
    return ap;
}

} // namespace tovarin::engine::testing
