// The one set-up of the driver's engine, read-path and service tests, with an in-process ASPI
// manager over the scanner.
#include "driver_fixture.h"

#include "emulator/device_factory.h"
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
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace tovarin::engine::testing {
namespace {

// Gives each driver test fresh driver state and a virtual scanner to talk to. attach() sets the
// driver's globals to reach the scanner directly, while open() goes through the driver's own
// initialisation calls; start() and readPage() then run a scan, and expected() renders the page to
// compare with. Both routes end at the same scanner object: still-image through a Forwarder
// endpoint, ASPI through plain function pointers, which carry no context and so find the scanner
// in this global.
std::shared_ptr<emulator::VirtualScanner> gAspiScanner;

// The still-image node: every command goes to the test's scanner (whose never-completing commands
// wait for the time-out or until cancelled, as a device node does).
class Forwarder final : public scsi::Endpoint {
public:
    explicit Forwarder(std::shared_ptr<emulator::VirtualScanner> s) : s_(std::move(s)) {}
    scsi::Outcome execute(std::span<const std::uint8_t> cdb, scsi::Direction d, std::span<std::uint8_t> data) override
    {
        return s_->execute(cdb, d, data);
    }
    scsi::Address address() const override { return s_->address(); }
    void setTimeout(std::chrono::milliseconds t) override { s_->setTimeout(t); }
    std::chrono::milliseconds timeout() const override { return s_->timeout(); }
    void cancel() override { s_->cancel(); }

private:
    // Shared with the fixture, so a test can still read the scanner's log after the driver has
    // dropped its endpoint.
    std::shared_ptr<emulator::VirtualScanner> s_;
};

// The high byte is the manager's status and the low byte the number of host adapters, here one.
DWORD bridgeSupportInfo() { return (SS_COMP << 8) | 1; }

// Executes a request synchronously on the virtual scanner and reports it as the manager does,
// a short transfer included (data underrun).
DWORD bridgeSend(LPSRB request)
{
    auto* srb = static_cast<SRB_ExecSCSICmd*>(request);
    if (srb->SRB_Cmd != SC_EXEC_SCSI_CMD || !gAspiScanner) {
        srb->SRB_Status = SS_INVALID_CMD;
        return srb->SRB_Status;
    }
    const std::uint8_t opcode = srb->CDBByte[0];
    scsi::Direction direction = scsi::Direction::None;
    // The direction is derived from the opcode: REQUEST SENSE, READ(6), INQUIRY and READ(10) bring
    // data in, and another opcode with a buffer sends it out. Without a buffer there is no data
    // phase.
    if (srb->SRB_BufLen > 0)
        direction = (opcode == 0x03 || opcode == 0x08 || opcode == 0x12 || opcode == 0x28) ? scsi::Direction::In
                                                                                            : scsi::Direction::Out;
    const emulator::Completion c =
        gAspiScanner->process(std::span<const std::uint8_t>(srb->CDBByte, srb->SRB_CDBLen), direction,
                              std::span<std::uint8_t>(srb->SRB_BufPointer, srb->SRB_BufLen));
    if (c.neverCompletes)
        return SS_PENDING; // the block stays pending
    const scsi::Outcome& o = c.outcome;
    if (o.transport == scsi::Transport::NoDevice) {
        srb->SRB_Status = SS_NO_DEVICE;
        return srb->SRB_Status;
    }
    // A missing device has already returned above, so whatever other transport failure is left is
    // reported as a command time-out.
    srb->SRB_HaStat = o.transport == scsi::Transport::Ok ? HASTAT_OK : HASTAT_COMMAND_TIMEOUT;
    srb->SRB_TargStat = o.status;
    // The copy is bounded by both lengths: 18 sense bytes for a caller with room for 14 copy 14.
    if (o.status == STATUS_CHKCOND)
        std::memcpy(srb->SenseArea, o.sense.data(), std::min<std::size_t>(srb->SRB_SenseLen, o.senseLength));
    srb->SRB_Status = o.good() ? SS_COMP : SS_ERR;
    // A good command that moved less than the buffer turns into an error with the underrun host
    // status. A read of 100 bytes that delivers 60 ends here as SS_ERR, while the target status
    // keeps the scanner's own value.
    if (o.good() && direction != scsi::Direction::None && o.transferred < srb->SRB_BufLen) {
        srb->SRB_HaStat = HASTAT_DO_DU;
        srb->SRB_Status = SS_ERR;
    }
    return srb->SRB_Status;
}

} // namespace

void DriverTest::SetUp()
{
    // The locations come first, because they set the environment variables and object scope that
    // must be in place before the driver attaches below.
    locations_.emplace("scanlink-driver");
    root_ = locations_->root();
    link::resetStateForTests();
    resetEngineStateForTests();
    link::SetEndpointOpener({});
    ASSERT_TRUE(link::AttachProcess());
}

void DriverTest::TearDown()
{
    link::ReleaseScanFlag();
    // release() is repeated until it returns false, so a lock taken several times is given back
    // completely before the process detaches.
    while (link::g.ghMutex && link::g.ghMutex->release()) {
    }
    link::DetachProcess();
    link::resetStateForTests();
    resetEngineStateForTests();
    // An opener set by open() holds its own reference to the scanner; replacing it lets that
    // reference go.
    link::SetEndpointOpener({});
    gAspiScanner.reset();
    scanner_.reset();
    // Goes last, since its destructor unlinks the named objects and deletes the folder, which must
    // stay in place while the driver detaches.
    locations_.reset();
}

// Keeps the folder, the object scope and scanner_, so files written before the call are still
// there afterwards. The transport has to be set up again through attach(), ready() or open().
void DriverTest::restart()
{
    link::DetachProcess();
    link::resetStateForTests();
    resetEngineStateForTests();
    ASSERT_TRUE(link::AttachProcess());
}

void DriverTest::route(Via via)
{
    // Adapter 0 and target 2 match the address that attach() gives its scanner.
    link::g.gHaId = 0;
    link::g.gTargetIndex = 2;
    if (via == Via::StillImage) {
        link::g.ghScanner = std::make_unique<Forwarder>(scanner_);
        link::g.gTransport = link::TransportKind::ScsiScan;
    } else {
        gAspiScanner = scanner_;
        link::g.gPlatform = 2;
        link::g.gTransport = link::TransportKind::Aspi;
        EXPECT_EQ(link::InstallAspiEntryPoints(&bridgeSupportInfo, &bridgeSend), 1);
    }
}

emulator::VirtualScanner& DriverTest::attach(const std::string& profile, Via via, const std::string& revision)
{
    const emulator::Profile* p = emulator::findProfile(profile);
    EXPECT_NE(p, nullptr) << profile;
    scanner_ = std::make_shared<emulator::VirtualScanner>(*p, scsi::Address{0, 2, 0});
    if (!revision.empty())
        scanner_->setFirmwareRevision(revision);
    // What InitializeDriver leaves behind: the work buffers (the ASPI forms use gScratch).
    link::WorkBuffers& b = link::g.buffers;
    // Buffers already present are kept, so a second attach() in one test reuses them with their
    // contents; new blocks start zeroed.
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
    route(via);
    return *scanner_;
}

emulator::VirtualScanner& DriverTest::ready(const std::string& profile, Via via, const std::string& revision)
{
    emulator::VirtualScanner& s = attach(profile, via, revision);
    AbilityRecord record{};
    EXPECT_EQ(GetScannerAbility(&record), 1);
    s.clearLog();
    return s;
}

emulator::VirtualScanner& DriverTest::open(const std::string& spec, Via via)
{
    std::string error;
    std::unique_ptr<scsi::Endpoint> device = emulator::createDevice(spec, error);
    EXPECT_NE(device, nullptr) << error;
    scanner_.reset(dynamic_cast<emulator::VirtualScanner*>(device.release()));
    if (via == Via::StillImage) {
        // Discovery finds the node and opens it through the test's opener.
        EXPECT_TRUE(std::ofstream(root_ / "dev" / "Scanner0").good());
        // The opener captures its own shared pointer, not the fixture, and wraps the same scanner
        // in a new Forwarder at each opening. The path it is given does not matter.
        auto scanner = scanner_;
        link::SetEndpointOpener([scanner](const std::filesystem::path&, std::error_code&) {
            return std::make_unique<Forwarder>(scanner);
        });
        EXPECT_EQ(InitializeDriver(), 1);
    } else {
        // No still-image node and no manager file: InitializeDriver prepares the buffers and then
        // the test's manager takes over.
        (void)InitializeDriver();
        route(via);
    }
    // Bits 0 and 2 must both be set: 0x07 takes the first branch, 0x04 or 0x01 the second.
    if ((scanner_->inquiry()[39] & 5) == 5) {
        EXPECT_EQ(InitializeScanner(), 1);
    } else {
        // A scanner without the extended bytes is refused by InitializeScanner; the ability calls
        // still serve it once its INQUIRY data are in.
        EXPECT_EQ(link::Inquiry(), 1);
        if (via == Via::Aspi) {
            link::g.gHaId = 0;
            link::g.gTargetIndex = 2;
        }
        link::g.gScannerReady = 1;
    }
    AbilityRecord ability{};
    EXPECT_EQ(GetScannerAbility(&ability), 1);
    // The extended call is made only for a scanner whose basic record announces it.
    if (ability.ExtendedAvailable != 0) {
        AbilityRecordEx ex{};
        EXPECT_EQ(GetScannerAbilityEx(&ex), 1);
    }
    scanner_->clearLog();
    return *scanner_;
}

bool DriverTest::start(AP ap)
{
    // Only status 164 leads to another attempt, with no delay in between and at most 20 in all;
    // another code ends the loop at once. StartScan is tried a single time, after the first
    // accepted record.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (SetScanParameter(&ap) == 1)
            return StartScan() == 1;
        if (status() != 164)
            return false;
    }
    return false;
}

std::vector<std::uint8_t> DriverTest::readPage(std::uint32_t bytes, std::uint32_t chunk)
{
    std::vector<std::uint8_t> page(bytes);
    // Without this, a chunk of 0 would request nothing and the loop would never advance.
    if (chunk == 0)
        chunk = bytes;
    for (std::uint32_t at = 0; at < bytes;) {
        // The last request shrinks to what is left: 1000 bytes in chunks of 300 are read as 300,
        // 300, 300 and 100.
        const std::uint32_t n = std::min(chunk, bytes - at);
        // Preset to a non-zero value, so a call that returns 1 without writing a status counts as
        // a failure.
        std::uint8_t st = 0xEE;
        if (ReadScan(&st, page.data() + at, n) != 1 || st != 0)
            return {};
        at += n;
    }
    return page;
}

std::vector<std::uint8_t> DriverTest::expected(emulator::Side side, unsigned sheet, std::uint32_t lines) const
{
    // The geometry comes from the window the scanner currently holds, so one must have been set,
    // normally by start().
    const emulator::PageGeometry geo = emulator::geometryOf(*scanner_->window());
    const emulator::Image img = scanner_->expectedPage(geo, side, sheet);
    // Asking for more lines than the page has returns the whole page.
    const std::size_t n = std::min<std::size_t>(img.data.size(), std::size_t{lines} * img.bytesPerLine);
    return {img.data.begin(), img.data.begin() + static_cast<std::ptrdiff_t>(n)};
}

std::uint32_t DriverTest::status() const
{
    std::uint32_t code = 0;
    GetScannerStatusEx(0, 0, 0, &code);
    return code;
}

std::vector<const emulator::LogEntry*> DriverTest::sends(std::uint8_t dataType) const
{
    return scanner_->logOf(emulator::CommandKind::Send, dataType);
}

std::size_t DriverTest::count(emulator::CommandKind kind) const { return scanner_->logOf(kind).size(); }

bool DriverTest::otherProcessGetsLock() const
{
    const std::string name = locations_->scope() + "/TV_SCANNER";
    // A real second process is needed, because a thread or a second handle here would not show how
    // the lock behaves between processes. The child opens the mutex by name and answers through
    // its exit code: 0 taken, 1 not taken in time, 2 not opened.
    const pid_t child = ::fork();
    if (child == 0) {
        auto mutex = platform::NamedMutex::open(name);
        int code = 2;
        if (mutex) {
            const auto r = mutex->wait(std::chrono::milliseconds(300));
            // An abandoned mutex also counts as taken, since the wait still hands over ownership.
            code = (r == platform::WaitResult::Signalled || r == platform::WaitResult::Abandoned) ? 0 : 1;
            if (code == 0)
                mutex->release();
        }
        // _Exit skips the exit handlers and static destructors the child inherited from the test
        // program.
        std::_Exit(code);
    }
    int st = 0;
    ::waitpid(child, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::filesystem::path DriverTest::tempDir() const
{
    std::error_code ec;
    return platform::privateTempDir(ec);
}

AP record(std::uint8_t mode, std::uint8_t bits, std::uint8_t method, std::uint16_t dpi, std::uint16_t width,
          std::uint16_t length)
{
    AP ap{};
    ap.Width = width;
    ap.Length = length;
    // Sizes are in 1/300 inch, so 2550 at 200 dpi gives 1700 pixels. The division rounds down and
    // the result must fit 16 bits.
    ap.PixelNum = static_cast<std::uint16_t>(std::uint32_t{width} * dpi / 300);
    ap.LineNum = static_cast<std::uint16_t>(std::uint32_t{length} * dpi / 300);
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

// A partial byte is dropped: 2550 pixels of 1 bit give 318, of 24 bits 7650.
std::uint32_t callerBytesPerLine(const AP& ap) { return std::uint32_t{ap.PixelNum} * ap.BitsPerPixel / 8; }

std::string firstDifference(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want,
                            std::uint32_t bytesPerLine)
{
    // Sizes are compared first, which also keeps the index below valid for both vectors.
    if (got.size() != want.size())
        return "size " + std::to_string(got.size()) + " want " + std::to_string(want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] != want[i]) {
            std::ostringstream s;
            s << "line " << i / bytesPerLine << " byte " << i % bytesPerLine << ": got " << int{got[i]} << " want "
              << int{want[i]};
            return s.str();
        }
    }
    return {};
}

} // namespace tovarin::engine::testing
