// Edge offsets, scan length, strips, housekeeping, the background raster and the exported names.
#include "service_fixture.h"

#include "engine/engine_state.h"
#include "link/state.h"
#include "platform/shared_library.h"
#include "services/background_raster.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace tovarin::services::testing {
namespace {

using emulator::CommandKind;
using link::g;

// Drives the paper path services against the virtual scanner and checks the return value together
// with the data type, qualifier and bytes that reach the device. A test brings up a profile with
// prepare, calls a service and then reads the command log, the scanner's stored values or the
// driver's globals g, ge and gBackground. Flags in those globals are set after prepare, and the
// log is cleared before a call whose commands are counted. The Background fixture also stores a
// scan record, since the raster is fetched only for a page that requested it. The last test loads
// the built library and looks services up by name.
class PaperPath : public ServiceTest {};

// The amount goes out times four, capped at 600, as two bytes with the high one first. 100 gives
// 400, sent as 0x01 0x90; 150 reaches the cap exactly, and 200 would be 800 but is sent as 600. A
// negative amount gives the cap as well, not zero or an error.
TEST_F(PaperPath, TruncateScanLength)
{
    struct Case {
        int amount;
        std::uint16_t sent;
    };
    const Case cases[] = {{100, 400}, {200, 600}, {150, 600}, {0, 0}, {1, 4}, {-1, 600}};
    prepare("TR5200D", Via::StillImage);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amount);
        scanner_->clearLog();
        EXPECT_EQ(TruncateScanLength(c.amount), 1);
        const auto sent = sends(0x95);
        // Fatal, because sent[0] is read next and must exist.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]->qualifier(), 0);
        EXPECT_EQ(sent[0]->dataOut, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(c.sent >> 8),
                                                                static_cast<std::uint8_t>(c.sent)}));
    }
    emulator::Fault fault;
    fault.kind = CommandKind::Send;
    fault.dataType = 0x95;
    fault.sense = {5, 0x26, 0};
    scanner_->addFault(fault);
    EXPECT_EQ(TruncateScanLength(10), 0);
    EXPECT_NE(trace().find("TruncateScanLines failed."), std::string::npos);
    // A failed send must give the lock back too, or one error would keep other processes away from
    // the scanner.
    EXPECT_TRUE(otherProcessGetsLock());
}

// The selector travels as the qualifier, and the type picks the data type: 0 gives 0x95 and 1
// gives 0x96. With type 0 the value 200 is sent as 120 for selector 1, but unchanged for selector
// 0.
TEST_F(PaperPath, TuneScanLengthOnModel32)
{
    struct Case {
        int selector, value, type;
        int result;
        std::uint8_t dataType; // 0: nothing sent
        std::uint16_t sent;
    };
    // In the fourth row only the low parts count: type 0x101 acts as type 1, and 0x12345 arrives
    // as 0x2345. Selectors 2 and -1 and type 2 are refused with 0 before anything is sent.
    const Case cases[] = {
        {1, 200, 0, 1, 0x95, 120}, {0, 200, 0, 1, 0x95, 200}, {1, 50, 1, 1, 0x96, 50},
        {0, 0x12345, 0x101, 1, 0x96, 0x2345}, {2, 10, 0, 0, 0, 0}, {-1, 10, 0, 0, 0, 0},
        {0, 10, 2, 0, 0, 0},
    };
    prepare("PELVAq18", Via::StillImage);
    ASSERT_EQ(g.ScannerModel, 32);
    g.gAbilityFlags4 |= 1u << 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.selector << " " << c.value << " " << c.type);
        scanner_->clearLog();
        EXPECT_EQ(TuneScanLength(c.selector, c.value, c.type), c.result);
        const auto sent = scanner_->logOf(CommandKind::Send);
        if (c.dataType == 0) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]->dataType(), c.dataType);
        EXPECT_EQ(sent[0]->qualifier(), c.selector);
        EXPECT_EQ(scanner_->scanLengthValue(c.dataType, static_cast<std::uint8_t>(c.selector)), c.sent);
    }
    // Selector 1 with type 0 was accepted above, so the refusal below comes from the cleared
    // ability bit alone.
    g.gAbilityFlags4 &= ~(1u << 7);
    scanner_->clearLog();
    EXPECT_EQ(TuneScanLength(1, 10, 0), 0);
    EXPECT_TRUE(scanner_->log().empty());
    EXPECT_TRUE(otherProcessGetsLock());
}

// On the other two profiles both services report success without sending, so a caller cannot tell
// from the result whether the scanner did anything.
TEST_F(PaperPath, StripsAndTuningOnlyOnModel32)
{
    struct Case {
        const char* profile;
        bool sent;
    };
    for (const Case& c : {Case{"PELVAq18", true}, Case{"TR5200D", false}, Case{"TVB4Wide", false}}) {
        SCOPED_TRACE(c.profile);
        prepare(c.profile, Via::StillImage);
        // Set on each profile, so that the model and not the ability bit decides whether something
        // is sent.
        g.gAbilityFlags4 |= 1u << 7;
        EXPECT_EQ(SwitchStrip(3), 1);
        EXPECT_EQ(TuneScanLength(0, 5, 0), 1);
        const auto strip = sends(0x97);
        EXPECT_EQ(strip.size(), c.sent ? 1u : 0u);
        EXPECT_EQ(sends(0x95).size(), c.sent ? 1u : 0u);
        if (c.sent) {
            // The strip number is carried by the qualifier; the payload is a single zero byte.
            EXPECT_EQ(strip[0]->dataOut, std::vector<std::uint8_t>{0});
            EXPECT_EQ(strip[0]->qualifier(), 3);
            EXPECT_EQ(scanner_->strip(), 3);
        }
        // Between the front and the rear page of a duplex sheet neither touches the scanner.
        engine::ge.gDuplex = 1;
        engine::ge.gRearPagePending = 1;
        scanner_->clearLog();
        EXPECT_EQ(SwitchStrip(1), 1);
        // On model 32 a selector or type of 2 is refused with 0, so the 1 for these arguments
        // shows that the pending rear page is looked at before the arguments are.
        EXPECT_EQ(TuneScanLength(9, 5, 9), 1);
        EXPECT_TRUE(scanner_->log().empty());
        // ge is global and outlives this pass. Left set, the two marks could suppress the sends
        // that the next profile expects.
        engine::ge.gDuplex = 0;
        engine::ge.gRearPagePending = 0;
    }
}

// Each edge is value * resolution / 2540 with the fraction cut toward zero. At 600 dpi -100 gives
// -23.6 and so -23, sent as 0xFFE9, and -254 gives -60, sent as 0xFFC4.
TEST_F(PaperPath, LeadingSideEdgeConvertsToBigEndianPixels)
{
    for (Via via : {Via::StillImage, Via::Aspi}) {
        SCOPED_TRACE(viaName(via));
        prepare("TR5200D", via); // X resolution 600
        // The service converts the record in place, so each pass needs a new one. Converting the
        // resulting 600 once more would give 141.
        EdgeRecord edge{};
        edge.FBLeading = 2540;         // 600
        edge.FBLeftSide = 1270;        // 300
        edge.ADF_Leading = 100;        // 23.6 -> 23
        edge.ADF_ReverseLeading = -254; // -60
        edge.ADF_Side = -100;          // -23.6 -> -23
        edge.ADF_ReverseSide = 0;
        for (std::uint8_t i = 0; i < 20; ++i)
            edge.Extra[i] = static_cast<std::uint8_t>(0x50 + i);
        ASSERT_EQ(LeadingSideEdge(&edge, 77), 1);
        // Six 16-bit values take twelve bytes; the twenty Extra bytes follow unconverted and
        // complete the 32-byte record.
        std::vector<std::uint8_t> expected{0x02, 0x58, 0x01, 0x2C, 0x00, 0x17, 0xFF, 0xC4, 0xFF, 0xE9, 0x00, 0x00};
        for (std::uint8_t i = 0; i < 20; ++i)
            expected.push_back(static_cast<std::uint8_t>(0x50 + i));
        const auto sent = sends(0x94);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]->dataOut, expected);
        std::vector<std::uint8_t> record(32);
        std::memcpy(record.data(), &edge, 32);
        EXPECT_EQ(record, expected) << "the caller's record holds what was sent";
        if (via == Via::StillImage) {
            EXPECT_EQ(g.ghScanner->timeout(), std::chrono::seconds(60));
        }
        // The trace has to show the pixel count before the byte swap. Swapped, 0x0017 would read
        // as 5888 on a little-endian host.
        EXPECT_NE(trace().find("leadingSizeEdgeData->ADF_Leading 23"), std::string::npos);
    }
}

// The timeout belongs to the open scanner and applies to later commands as well, so the error path
// must leave it at 60 seconds just as a successful send does.
TEST_F(PaperPath, LeadingSideEdgeFailureKeepsTheUsualTimeout)
{
    prepare("TR5200D", Via::StillImage);
    emulator::Fault fault;
    fault.kind = CommandKind::Send;
    fault.dataType = 0x94;
    fault.sense = {5, 0x26, 0};
    scanner_->addFault(fault);
    EdgeRecord edge{};
    EXPECT_EQ(LeadingSideEdge(&edge, 0), 0);
    EXPECT_EQ(g.SenseCode, 0x26);
    EXPECT_EQ(g.ghScanner->timeout(), std::chrono::seconds(60));
}

// Side 0 stores FBLeading and FBLeftSide at offset 16, side 1 ADF_Leading and ADF_Side at 20, and
// side 5 the two reverse values at 24. The values are stored high byte first without conversion to
// pixels, so -2 becomes 0xFF 0xFE.
TEST_F(PaperPath, SendEdgeDataChangesOnePairPerSide)
{
    struct Case {
        int side;
        int result;
        int at; // NVM offset of the pair, -1: nothing written
    };
    // Only the low byte of the side counts, so 0x105 acts as side 5. Side 2 is refused and leaves
    // the memory as it was.
    const Case cases[] = {{0, 1, 16}, {1, 1, 20}, {5, 1, 24}, {2, 0, -1}, {0x105, 1, 24}};
    // One record serves all cases. Side 5 is used twice, so a service that swapped the bytes in
    // the caller's record would store the wrong pair in the last case.
    EdgeRecord edge{};
    edge.FBLeading = 0x0102;
    edge.FBLeftSide = 0x0304;
    edge.ADF_Leading = 0x0506;
    edge.ADF_ReverseLeading = 0x0708;
    edge.ADF_Side = 0x090A;
    edge.ADF_ReverseSide = -2;
    const std::map<int, std::vector<std::uint8_t>> pairs{
        {16, {1, 2, 3, 4}}, {20, {5, 6, 9, 10}}, {24, {7, 8, 0xFF, 0xFE}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.side);
        prepare("TR5200D", Via::StillImage);
        std::array<std::uint8_t, 128> image;
        // A filler other than zero makes a stray write visible anywhere in the 128 bytes, even a
        // write of zeros.
        image.fill(0x11);
        scanner_->setNvm(image);
        EXPECT_EQ(SendEdgeData(&edge, c.side), c.result);
        std::vector<std::uint8_t> expected(128, 0x11);
        if (c.at >= 0)
            std::copy(pairs.at(c.at).begin(), pairs.at(c.at).end(), expected.begin() + c.at);
        EXPECT_EQ(std::vector<std::uint8_t>(scanner_->nvm().begin(), scanner_->nvm().end()), expected);
        EXPECT_EQ(sends(0x85).size(), c.at >= 0 ? 1u : 0u);
        EXPECT_TRUE(otherProcessGetsLock());
    }
    // Side 0 was accepted on the other profile, so here it is the scanner that is refused, before
    // any command goes out.
    prepare("TVB4Wide", Via::StillImage);
    EXPECT_EQ(SendEdgeData(&edge, 0), 0);
    EXPECT_TRUE(scanner_->log().empty());
}

// DoPaperFeed succeeds without sending a command. The housekeeping value is stored low byte first,
// unlike the edge data, and zeros fill the rest of the 128-byte block.
TEST_F(PaperPath, HousekeepingAndPaperFeed)
{
    prepare("TR5200D", Via::StillImage);
    EXPECT_EQ(DoPaperFeed(), 1);
    EXPECT_TRUE(scanner_->log().empty());
    EXPECT_EQ(DoHousekeeping(0x12345678), 1);
    std::vector<std::uint8_t> expected(128, 0);
    expected[0] = 0x78;
    expected[1] = 0x56;
    expected[2] = 0x34;
    expected[3] = 0x12;
    EXPECT_EQ(std::vector<std::uint8_t>(scanner_->housekeeping().begin(), scanner_->housekeeping().end()), expected);
    emulator::Fault fault;
    fault.kind = CommandKind::Send;
    fault.dataType = 0x8A;
    fault.sense = {5, 0x24, 0};
    scanner_->addFault(fault);
    EXPECT_EQ(DoHousekeeping(1), 0);
    EXPECT_EQ(g.SenseCode, 0x24);
}

class Background : public ServiceTest {
public:
    // Public, because the case functions below get a Background&. A derived test may reach
    // protected members only through its own type, not through a reference to the base.
    emulator::VirtualScanner& scanner() { return *scanner_; }

protected:
    // Sets a 300 dpi feeder window; the scanner's raster follows from it.
    void window(std::uint8_t mode, std::uint8_t method)
    {
        prepare("TR5200D", Via::StillImage);
        // Has to come before SetScanParameter, which sets the request that this line would
        // otherwise wipe out.
        gBackground = BackgroundState{}; // a new page, as the feeder status read leaves it
        // The bits per pixel follow the mode: 24 for mode 4, 8 for mode 2 and 1 for the rest.
        AP ap = engine::testing::record(mode, mode == 4 ? 24 : (mode == 2 ? 8 : 1), method);
        ASSERT_EQ(SetScanParameter(&ap), 1);
        ASSERT_TRUE(gBackground.gBackgroundRequested);
        // Leaves the log empty, so that a raster read found later was caused by
        // GetBackgroundRaster.
        scanner_->clearLog();
    }
};

// A line of 8.5 inches at 300 dpi has 2550 pixels. Colour comes as three planes, 7650 bytes in
// all, and duplex appends the rear line for 15300. The padding holds the front colour and then the
// rear one, which stays zero for a single side.
TEST_F(Background, RasterAndPaddingValues)
{
    struct Case {
        const char* name;
        std::uint8_t mode, method;
        std::size_t lineBytes;
        std::array<std::uint8_t, 6> padding;
    };
    const emulator::Rgb front = emulator::findProfile("TR5200D")->frontBacking;
    const emulator::Rgb rear = emulator::findProfile("TR5200D")->rearBacking;
    const Case cases[] = {
        {"colour", 4, 1, 3 * 2550, {front.r, front.g, front.b, 0, 0, 0}},
        {"duplex colour", 4, 4, 3 * 2550, {front.r, front.g, front.b, rear.r, rear.g, rear.b}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window(c.mode, c.method);
        const bool duplex = c.method == 4;
        const std::size_t count = c.lineBytes * (duplex ? 2 : 1);
        // The four extra bytes show whether the copy runs past the length it was given.
        std::vector<std::uint8_t> buffer(count + 4, 0xEE);
        ASSERT_EQ(GetBackgroundRaster(buffer.data(), static_cast<std::uint32_t>(count)), 1);
        EXPECT_EQ(scanner_->logOf(CommandKind::Read, 0x9B).size(), 1u);
        EXPECT_EQ(gBackground.gPaddingValues, c.padding);
        // The padding values stand over the first three bytes of each line; the rest is the raster
        // (even for half an inch, 40 darker after it).
        EXPECT_EQ(buffer[0], c.padding[0]);
        EXPECT_EQ(buffer[1], c.padding[1]);
        EXPECT_EQ(buffer[2], c.padding[2]);
        EXPECT_EQ(buffer[3], front.r);
        // Half an inch is 150 samples, so index 149 is the last light sample of a plane and 150
        // the first dark one.
        EXPECT_EQ(buffer[150], front.r - 40);
        EXPECT_EQ(buffer[2550], front.g);
        EXPECT_EQ(buffer[2 * 2550 + 149], front.b);
        if (duplex) {
            EXPECT_EQ(buffer[c.lineBytes], rear.r);
            EXPECT_EQ(buffer[c.lineBytes + 1], rear.g);
            EXPECT_EQ(buffer[c.lineBytes + 2], rear.b);
            EXPECT_EQ(buffer[c.lineBytes + 2550], rear.g);
        }
        EXPECT_EQ(buffer[count], 0xEE);
        // Read once per page.
        ASSERT_EQ(GetBackgroundRaster(buffer.data(), static_cast<std::uint32_t>(count)), 1);
        EXPECT_EQ(scanner_->logOf(CommandKind::Read, 0x9B).size(), 1u);
    }
}

TEST_F(Background, GreyRasterPadsTheFirstByte)
{
    window(2, 1);
    std::vector<std::uint8_t> buffer(2550, 0xEE);
    ASSERT_EQ(GetBackgroundRaster(buffer.data(), 2550), 1);
    // Taken from index 3, as the padding has already replaced the first three bytes. Grey uses one
    // padding value, so bytes 1 and 2 become 0.
    const std::uint8_t grey = buffer[3];
    EXPECT_EQ(gBackground.gPaddingValues, (std::array<std::uint8_t, 6>{grey, 0, 0, 0, 0, 0}));
    EXPECT_EQ(buffer[0], grey);
    EXPECT_EQ(buffer[1], 0);
    EXPECT_EQ(buffer[2], 0);
    EXPECT_EQ(buffer[149], grey);
    EXPECT_EQ(buffer[150], grey - 40);
}

// 2550 pixels at one bit each need 319 bytes. The window did request a raster, but bi-level mode
// skips the read and still succeeds.
TEST_F(Background, BiLevelHasNoRasterAndZeroPadding)
{
    window(0, 1);
    std::vector<std::uint8_t> buffer(400, 0xEE);
    // Old values in place, to show that the call clears the padding even when it reads nothing.
    gBackground.gPaddingValues.fill(9);
    ASSERT_EQ(GetBackgroundRaster(buffer.data(), 319), 1);
    EXPECT_TRUE(scanner_->logOf(CommandKind::Read, 0x9B).empty());
    EXPECT_EQ(gBackground.gPaddingValues, (std::array<std::uint8_t, 6>{}));
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0xEE; }));
}

// A result of 1 does not promise a filled buffer: without a request, or after the raster was
// freed, the call succeeds and leaves the buffer alone. Only the failed read gives 0.
TEST_F(Background, NothingValidCopiesNothing)
{
    struct Case {
        const char* name;
        std::function<void(Background&)> arrange;
        int result;
    };
    const Case cases[] = {
        {"read fails", [](Background& t) {
             emulator::Fault fault;
             fault.kind = CommandKind::Read;
             fault.dataType = 0x9B;
             fault.sense = {5, 0x24, 0};
             t.scanner().addFault(fault);
         }, 0},
        {"never requested", [](Background&) { gBackground.gBackgroundRequested = false; }, 1},
        {"freed at the end of the scan", [](Background&) {
             std::vector<std::uint8_t> first(2550);
             ASSERT_EQ(GetBackgroundRaster(first.data(), 2550), 1);
             FreeBackgroundRaster();
         }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window(2, 1);
        c.arrange(*this);
        std::vector<std::uint8_t> buffer(2550, 0xEE);
        EXPECT_EQ(GetBackgroundRaster(buffer.data(), 2550), c.result);
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0xEE; }));
    }
}

// Without a buffer the read still happens and is marked as done; just the copy is left out.
TEST_F(Background, NullBufferStillReadsARequestedRaster)
{
    window(4, 1);
    EXPECT_EQ(GetBackgroundRaster(nullptr, 0), 1);
    EXPECT_EQ(scanner_->logOf(CommandKind::Read, 0x9B).size(), 1u);
    EXPECT_TRUE(gBackground.gBackgroundRead);
    // A flatbed scan never reads one.
    prepare("PELVAq18", Via::StillImage);
    AP ap = engine::testing::record(4, 24, 0);
    ASSERT_EQ(SetScanParameter(&ap), 1);
    scanner_->clearLog();
    // Holds a marker value, so a copy of even one byte would show.
    std::uint8_t byte = 0xEE;
    EXPECT_EQ(GetBackgroundRaster(&byte, 1), 1);
    EXPECT_EQ(byte, 0xEE);
    EXPECT_TRUE(scanner_->log().empty());
}

// Callers that load the library at run time find a service by its plain name, so a renamed or
// mangled export breaks them without any compile error.
TEST(ServiceExports, EveryServiceNameIsExported)
{
    platform::SharedLibrary library;
    // Fatal, since no name can be resolved in a library that did not load.
    ASSERT_TRUE(library.load(SCANLINK_LIBRARY)) << library.lastError();
    for (const char* name :
         {"DoCalibration", "SendRawDataControl", "ShadingCalibration", "GetRawDataInfo", "TestNVM", "InitializeNVM",
          "ReadNVMData", "WriteNVMData", "ReadFlashRAMInfo", "ReadFlashRAMData", "WriteFlashRAMData", "DoPaperFeed",
          "LeadingSideEdge", "SendEdgeData", "TruncateScanLength", "TuneScanLength", "SwitchStrip", "DoHousekeeping",
          "GetBackgroundRaster"})
        EXPECT_NE(library.resolve(name), nullptr) << name;
    EXPECT_EQ(library.resolve("GetPRNU"), nullptr) << "internal";
    EXPECT_EQ(library.resolve("Get_q15_PRNU_Edge"), nullptr) << "internal";
}

} // namespace
} // namespace tovarin::services::testing
