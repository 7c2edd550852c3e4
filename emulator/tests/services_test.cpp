// Commands besides image data: INQUIRY, sense, faults, log, NVM, flash, lamp, buttons, paper path.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "behaviour.h"
#include "emulator/virtual_scanner.h"
#include "test_host.h"

namespace tovarin::emulator {
namespace {

using testing::readData;
using testing::sendData;
using testing::senseOf;
using testing::simple;
using Bytes = std::vector<std::uint8_t>;

// Drives an emulated scanner through raw SCSI commands and checks what comes back: data, sense,
// the command log and the state the scanner keeps. Commands go out through the test host's
// readData, sendData and simple, or through inquiry here, while scanPages runs a whole scan and
// reports the first failing step as text. A test builds its scanner from a named profile, so no
// scanner is shared between tests. Inside a test the order of steps matters, because fault
// counters, lamp state, flash streams, the paper stack and the pending sense carry over from one
// command to the next.
scsi::Outcome inquiry(VirtualScanner& s, Bytes& out, std::uint8_t allocation = 96) {
    std::array<std::uint8_t, 6> cdb{0x12, 0, 0, 0, allocation, 0};
    out.assign(allocation, 0);
    return s.execute(cdb, scsi::Direction::In, out);
}

TEST(InquiryTest, ProfilesIdentifyAsTheirModels) {
    struct Row {
        const char* profile;
        int model;
        std::uint8_t deviceType;
    };
    // The disk row is the counterexample: device type 0 instead of 6, and a product name that
    // yields model 0, the value for a name the table does not know.
    for (const Row& row : {Row{"TR5200D", 31, 6}, Row{"TVB4Wide", 9, 6}, Row{"PELVAq18", 32, 6},
                           Row{"TR3970", 13, 6}, Row{"disk", 0, 0}}) {
        VirtualScanner s(*findProfile(row.profile));
        Bytes out;
        const auto o = inquiry(s, out);
        ASSERT_TRUE(o.good()) << row.profile;
        EXPECT_EQ(o.transferred, 96U);
        EXPECT_EQ(out[0], row.deviceType) << row.profile;
        // The product name fills bytes 16 to 31 with no terminating zero, so the view needs its
        // explicit length of 16.
        EXPECT_EQ(identifyModel(std::string_view(reinterpret_cast<const char*>(out.data()) + 16, 16)),
                  row.model)
            << row.profile;
    }
    VirtualScanner s(*findProfile("TR5200D"));
    Bytes out;
    // A smaller allocation length cuts the reply: 36 bytes asked for, 36 transferred, where the
    // default call above gets 96.
    EXPECT_EQ(inquiry(s, out, 36).transferred, 36U);
}

TEST(InquiryTest, ModelTableRules) {
    struct Row {
        const char* name;
        int model;
    };
    // The rows pin how names compete. TR5200DX gives 31 but TR5200X gives 28, so the longer known
    // name wins over its own prefix. Trailing text is accepted after TR5200, yet TVB4WideX gives 0
    // where TVB4Wide gives 9, so that name tolerates no extra letter. Sixteen blanks count as no
    // model.
    for (const Row& row : {Row{"TR3970K         ", 13}, Row{"                ", 0}, Row{"TR5200DX", 31},
                           Row{"TR5200", 28}, Row{"TR5200X", 28}, Row{"PELVA q18 plus", 32},
                           Row{"TVB4Wide", 9}, Row{"TVB4WideX", 0}, Row{"PageCrafter 7", 3}}) {
        EXPECT_EQ(identifyModel(row.name), row.model) << row.name;
    }
}

TEST(InquiryTest, BehaviourFollowsTheBytes) {
    const Behaviour feeder = deriveBehaviour(findProfile("TR5200D")->inquiry);
    EXPECT_TRUE(feeder.planar && feeder.endOfPaper && feeder.alternateDuplex && feeder.hostShading &&
                feeder.background);
    EXPECT_FALSE(feeder.mirrorFeeder || feeder.leadingLine || feeder.bottomUp);
    EXPECT_EQ(feeder.shadingBase, 1024U);
    const Behaviour ccd = deriveBehaviour(findProfile("PELVAq18")->inquiry);
    EXPECT_TRUE(ccd.leadingLine && ccd.lineDifference && ccd.mirrorFlatbed && ccd.mirrorFeeder &&
                ccd.paperLengthField);
    // The offset grows with the resolution and is rounded down: 8 lines at 300 dpi become 16 at
    // 600, while 100 dpi gives 2 and not 2.67. The host computes the same distance on its own in
    // Session::setWindow.
    EXPECT_EQ(colourPlaneOffset(ccd, 300), 8U);
    EXPECT_EQ(colourPlaneOffset(ccd, 600), 16U);
    EXPECT_EQ(colourPlaneOffset(ccd, 100), 2U);
    const Behaviour legacy = deriveBehaviour(findProfile("TR3970")->inquiry);
    EXPECT_TRUE(legacy.hostShading && legacy.shortCalibrationInfo && legacy.toneTables && !legacy.extended);
    // An override changes the behaviour: without byte 94 bit 4 the feeder sends sides one after another.
    VirtualScanner s(*findProfile("TR5200D"));
    // 0x60 keeps bits 6 and 5 set and clears bit 4. The host's scanPages tests bits 6 and 4
    // together before it picks its end-of-paper reader, so this one byte switches both sides to
    // the ordinary order.
    s.setInquiryByte(94, 0x60);
    EXPECT_FALSE(deriveBehaviour(s.inquiry()).endOfPaper);
    s.setFirmwareRevision("5.11");
    // The revision is compared as a number, the text 5.11 becoming 511. The host relies on this
    // form when it tests for 511 or later.
    EXPECT_EQ(firmwareRevision(s.inquiry()), 511);
}

TEST(SenseTest, CommandsOutOfPlaceAreRefused) {
    VirtualScanner s(*findProfile("TR5200D"));
    struct Row {
        const char* what;
        scsi::Outcome outcome;
        SenseTriple sense;
    };
    Bytes buffer(100);
    VirtualScanner disk(*findProfile("disk"));
    const std::array<std::uint8_t, 6> unknown{0x0A, 0, 0, 0, 0, 0};
    const std::array<std::uint8_t, 6> scan{0x1B, 0, 0, 0, 0, 0};
    // Braced initialisers run from top to bottom, so the commands are sent in the order of the
    // rows. The disk row goes to another scanner, which leaves the NVM row as the last failure on
    // s; the REQUEST SENSE check below depends on that. A new failing row for s at the end would
    // change the expected 0x1A.
    const std::vector<Row> rows{
        {"unknown opcode", s.execute(unknown, scsi::Direction::None, {}), {5, 0x20, 0}},
        {"image without scan", readData(s, 0, 0, buffer), {5, 0x2C, 0}},
        {"scan without window", s.execute(scan, scsi::Direction::None, {}), {5, 0x2C, 0}},
        {"unknown data type", readData(s, 0x55, 0, buffer), {5, 0x24, 0}},
        {"NVM of wrong size", sendData(s, 0x85, 0, Bytes(64)), {5, 0x1A, 0}},
        {"disk has no READ", readData(disk, 0x6A, 0, buffer), {5, 0x20, 0}},
    };
    for (const Row& row : rows) {
        EXPECT_TRUE(row.outcome.checkCondition()) << row.what;
        // All 22 sense bytes are expected, that is 8 up to and including the length byte plus 14
        // additional ones.
        EXPECT_EQ(row.outcome.senseLength, 22) << row.what;
        EXPECT_EQ(senseOf(row.outcome), row.sense) << row.what;
    }
    // REQUEST SENSE returns the last condition once.
    std::array<std::uint8_t, 6> request{0x03, 0, 0, 0, 22, 0};
    Bytes sense(22);
    ASSERT_TRUE(s.execute(request, scsi::Direction::In, sense).good());
    // Byte 12 is the sense code. 0x1A comes from the NVM row, whose 64 bytes were refused; the
    // read clears it, so the second request finds 0.
    EXPECT_EQ(sense[12], 0x1A);
    ASSERT_TRUE(s.execute(request, scsi::Direction::In, sense).good());
    EXPECT_EQ(sense[12], 0);
}

TEST(SenseTest, WindowsTheScannerCannotScanAreRefused) {
    struct Row {
        const char* what;
        void (*spoil)(testing::ScanRequest&);
    };
    const Row rows[] = {
        {"flatbed on a feeder-only scanner", [](testing::ScanRequest& r) { r.source = Source::Flatbed; }},
        {"above the top resolution", [](testing::ScanRequest& r) { r.xRes = 1200; }},
        {"grey with one bit", [](testing::ScanRequest& r) { r.bitsPerPixel = 1; }},
    };
    for (const Row& row : rows) {
        // A fresh scanner for each row keeps a refused window from influencing the next one. Each
        // lambda spoils one field of an otherwise default request, so the refusal can be traced to
        // that field.
        VirtualScanner s(*findProfile("TR5200D"));
        testing::ScanRequest r;
        row.spoil(r);
        const testing::ScanResult result = testing::scanPages(s, r);
        EXPECT_NE(result.error.find("SET WINDOW failed"), std::string::npos) << row.what;
        // The host prints sense in decimal, so 38 stands for code 0x26. The text before it shows
        // that the refusal comes at SET WINDOW, before any paper moves.
        EXPECT_NE(result.error.find("sense 5/38/2"), std::string::npos) << row.what << ": " << result.error;
    }
}

TEST(FaultTest, EachKindOnce) {
    VirtualScanner s(*findProfile("TR5200D"));
    Bytes info(40);
    // Sense on the second and third flash information read only.
    s.addFault(Fault{CommandKind::Read, 0x6A, 2, 3, Fault::Effect::Sense, {3, 0x3A, 0}, 0});
    EXPECT_TRUE(readData(s, 0x6A, 0, info).good());
    EXPECT_TRUE(readData(s, 0x40, 0, info).good()); // another data type does not count
    for (int i = 0; i < 2; ++i) {
        const auto o = readData(s, 0x6A, 0, info);
        EXPECT_TRUE(o.checkCondition());
        EXPECT_EQ(senseOf(o), (SenseTriple{3, 0x3A, 0}));
    }
    EXPECT_TRUE(readData(s, 0x6A, 0, info).good());
    s.clearFaults();

    // With no data type given, the fault matches on the command kind alone. The range 1 to 1 makes
    // the device vanish for one INQUIRY and come back for the next.
    s.addFault(Fault{CommandKind::Inquiry, std::nullopt, 1, 1, Fault::Effect::NoDevice, {}, 0});
    Bytes out;
    EXPECT_EQ(inquiry(s, out).transport, scsi::Transport::NoDevice);
    EXPECT_TRUE(inquiry(s, out).good());

    // Counting starts when the fault is added: type 0x6A has been read four times already, yet
    // this fault still hits the next read as its first.
    s.addFault(Fault{CommandKind::Read, 0x6A, 1, 1, Fault::Effect::ShortTransfer, {}, 10});
    const auto shortRead = readData(s, 0x6A, 0, info);
    EXPECT_TRUE(shortRead.good());
    // A short transfer keeps good status, so the transferred count is the one sign that 10 of the
    // 40 bytes arrived.
    EXPECT_EQ(shortRead.transferred, 10U);

    // A last number of 0 leaves the fault in force after its first hit: both process and execute
    // below run into it, until clearFaults removes it.
    s.addFault(Fault{CommandKind::TestUnitReady, std::nullopt, 1, 0, Fault::Effect::NeverComplete, {}, 0});
    const std::array<std::uint8_t, 6> tur{};
    // process reports at once that the command would hang, without waiting. execute plays the hang
    // out and gives up after the timeout set below.
    const Completion pending = s.process(tur, scsi::Direction::None, {});
    EXPECT_TRUE(pending.neverCompletes);
    s.setTimeout(std::chrono::milliseconds(40));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.execute(tur, scsi::Direction::None, {}).transport, scsi::Transport::TimedOut);
    // Just the lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    s.clearFaults();

    s.setPresent(false);
    EXPECT_EQ(simple(s, 0x00).transport, scsi::Transport::NoDevice);
    s.setPresent(true);
    EXPECT_TRUE(simple(s, 0x00).good());
    // The four entries are the hanging process call, the timed-out execute, the command sent while
    // the device was absent and the good one after it. Commands that got no answer are logged too.
    EXPECT_EQ(s.logOf(CommandKind::TestUnitReady).size(), 4U);
    EXPECT_TRUE(s.logOf(CommandKind::TestUnitReady)[0]->injected);
}

TEST(LogTest, KeepsCommandsWithTheirDataOut) {
    VirtualScanner s(*findProfile("TR5200D"));
    ASSERT_TRUE(sendData(s, 0xA2, 0, {0x00, 0x0F}).good());
    ASSERT_TRUE(simple(s, 0x31, 4).good());
    ASSERT_EQ(s.log().size(), 2U);
    EXPECT_EQ(s.log()[0].dataType(), 0xA2);
    EXPECT_EQ(s.log()[0].dataOut, (Bytes{0x00, 0x0F}));
    EXPECT_EQ(s.log()[1].opcode(), 0x31);
    EXPECT_EQ(s.logOf(CommandKind::Send, 0xA2).size(), 1U);
    // The two data bytes are read high byte first: 0x00, 0x0F is 15 minutes.
    EXPECT_EQ(s.powerSaveMinutes(), 15);
    EXPECT_EQ(s.lastObjectPosition(), 4);
}

TEST(NvmTest, ReadWriteAndKeptInAFile) {
    // The clock value in the name keeps parallel runs apart even when they share the same random
    // seed.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("emulator-nvm-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                      "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "nvm.bin";
    Bytes image(128);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 3);
    {
        // This scanner lives in its own block and is gone before the next one attaches the file,
        // so what the second one sees must have come from disk.
        VirtualScanner s(*findProfile("TR5200D"));
        std::string error;
        ASSERT_TRUE(s.attachNvmFile(path, error)) << error;
        ASSERT_TRUE(sendData(s, 0x85, 0, image).good());
        Bytes back(128);
        // Type 0x85 writes the NVM and type 0x69 reads it back; both need the full 128 bytes here.
        ASSERT_TRUE(readData(s, 0x69, 0, back).good());
        EXPECT_EQ(back, image);
    }
    VirtualScanner again(*findProfile("TR5200D"));
    std::string error;
    ASSERT_TRUE(again.attachNvmFile(path, error)) << error;
    EXPECT_TRUE(std::equal(image.begin(), image.end(), again.nvm().begin()));
    // A file of the wrong size is refused.
    std::ofstream(dir / "bad.bin") << "short";
    // The temporary stream above was destroyed at the end of its statement, so the five bytes are
    // already on disk when the attach looks at the size.
    EXPECT_FALSE(again.attachNvmFile(dir / "bad.bin", error));
    std::filesystem::remove_all(dir);
    // No NVM on the wide flatbed.
    VirtualScanner wide(*findProfile("TVB4Wide"));
    Bytes nvm(128);
    // A scanner without NVM answers as for an unknown data type, sense 5/0x24/0.
    EXPECT_EQ(senseOf(readData(wide, 0x69, 0, nvm)), (SenseTriple{5, 0x24, 0}));
}

TEST(FlashTest, FirmwareWriteIsCapturedByteForByte) {
    VirtualScanner s(*findProfile("TR5200D"));
    Bytes info(40);
    ASSERT_TRUE(readData(s, 0x6A, 0, info).good());
    // Bytes 10 to 13 give the size of the firmware block, high byte first: 0x30000, or 196608
    // bytes.
    EXPECT_EQ((info[10] << 24 | info[11] << 16 | info[12] << 8 | info[13]), 0x30000);
    Bytes image(0x30000);
    // A plain byte counter would repeat every 256 bytes and hide a misplaced piece. Mixing in i >>
    // 9 changes the pattern from one 512-byte stretch to the next.
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i ^ (i >> 9));
    // Pieces of 32767 bytes do not divide the block evenly: six of them make 196602 bytes, and a
    // seventh send carries the last 6. Hence the seven log entries below, which still form a
    // single flash write.
    for (std::size_t at = 0; at < image.size(); at += 0x7FFF) {
        const std::size_t piece = std::min<std::size_t>(0x7FFF, image.size() - at);
        ASSERT_TRUE(sendData(s, 0x86, 2,
                             Bytes(image.begin() + static_cast<std::ptrdiff_t>(at),
                                   image.begin() + static_cast<std::ptrdiff_t>(at + piece)))
                        .good());
    }
    EXPECT_EQ(s.logOf(CommandKind::Send, 0x86).size(), 7U);
    ASSERT_EQ(s.flashWrites().size(), 1U);
    EXPECT_EQ(s.flashWrites()[0].type, 2);
    EXPECT_EQ(s.flashWrites()[0].bytes, image);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), s.flash(2).begin()));
    // One byte more does not fit the block.
    EXPECT_EQ(senseOf(sendData(s, 0x86, 2, Bytes(1))), (SenseTriple{5, 0x24, 0}));
    // A new information read starts a new stream.
    ASSERT_TRUE(readData(s, 0x6A, 0, info).good());
    ASSERT_TRUE(sendData(s, 0x86, 2, Bytes(4, 0xAB)).good());
    // Two writes also prove that the refused single byte opened no stream of its own. The new
    // stream begins at offset 0 again, which is why byte 0 of the block now reads 0xAB.
    EXPECT_EQ(s.flashWrites().size(), 2U);
    EXPECT_EQ(s.flash(2)[0], 0xAB);
}

TEST(FlashTest, ShadingBlockFollowsTheRawDataMode) {
    VirtualScanner s(*findProfile("TR5200D"));
    const auto stored = s.flash(0);
    // The stored block holds three bytes per pixel, interleaved, so byte 3 * i + c belongs to
    // channel c of pixel i.
    const std::size_t pixels = stored.size() / 3;
    struct Row {
        std::uint8_t mode;
        std::size_t size;
    };
    // Byte 8 of the control data selects the form in which the block is read back: 0 as stored, 2
    // the middle channel alone at a third of the size, 4 the three channels as separate planes.
    for (const Row& row : {Row{0, 3 * pixels}, Row{2, pixels}, Row{4, 3 * pixels}}) {
        Bytes control(16);
        control[8] = row.mode;
        ASSERT_TRUE(sendData(s, 0x93, 0, control).good());
        Bytes info(40);
        ASSERT_TRUE(readData(s, 0x6A, 0, info).good());
        EXPECT_EQ(static_cast<std::size_t>(info[2] << 24 | info[3] << 16 | info[4] << 8 | info[5]), row.size);
        Bytes data;
        // Successive reads continue where the last one ended. The information read above puts the
        // next row back at the first byte.
        while (data.size() < row.size) {
            Bytes piece(std::min<std::size_t>(0x7FFF, row.size - data.size()));
            ASSERT_TRUE(readData(s, 0x6B, 0, piece).good());
            data.insert(data.end(), piece.begin(), piece.end());
        }
        for (std::size_t i : {std::size_t{0}, pixels / 2, pixels - 1}) {
            if (row.mode == 2) {
                EXPECT_EQ(data[i], stored[3 * i + 1]);
            } else if (row.mode == 4) {
                // In plane form the third channel starts after two full planes, so its pixel i
                // lies at 2 * pixels + i.
                EXPECT_EQ(data[2 * pixels + i], stored[3 * i + 2]);
            } else {
                EXPECT_EQ(data[3 * i], stored[3 * i]);
            }
        }
    }
}

TEST(LampTest, WarmUpReadyOffAndFailure) {
    VirtualScanner s(*findProfile("TVB4Wide"));
    Bytes status(1);
    s.setLamp(LampState::Off);
    // The warm-up is counted in status reads here: two answers say warming, the third says ready.
    // The refused scan in between uses up none of them.
    s.setLampWarmUp(2, {});
    ASSERT_TRUE(readData(s, 0xA0, 0, status).good());
    EXPECT_EQ(status[0], kLampOffStatus);
    ASSERT_TRUE(sendData(s, 0xA0, 0, {1}).good());
    // A scan during the warm-up is refused as not ready.
    testing::ScanRequest r;
    r.source = Source::Flatbed;
    // Status 2 is CHECK CONDITION, and sense 2/4/1 says not ready but becoming ready, as opposed
    // to the lamp failure 4/96/0 further down.
    EXPECT_NE(testing::scanPages(s, r).error.find("SCAN failed: transport 0 status 2 sense 2/4/1"),
              std::string::npos);
    for (std::uint8_t expected : {kLampWarmingStatus, kLampWarmingStatus, kLampReadyStatus}) {
        ASSERT_TRUE(readData(s, 0xA0, 0, status).good());
        EXPECT_EQ(status[0], expected);
    }
    EXPECT_EQ(testing::scanPages(s, r).error, "");
    ASSERT_TRUE(sendData(s, 0xA0, 0, {0}).good());
    EXPECT_EQ(s.lamp(), LampState::Off);
    // Now the warm-up runs by time instead of by reads, so the test sleeps a little longer than
    // the 20 ms.
    s.setLampWarmUp(0, std::chrono::milliseconds(20));
    ASSERT_TRUE(sendData(s, 0xA0, 0, {1}).good());
    EXPECT_EQ(s.lamp(), LampState::WarmingUp);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(readData(s, 0xA0, 0, status).good());
    EXPECT_EQ(status[0], kLampReadyStatus);
    s.setLamp(LampState::Failed);
    ASSERT_TRUE(readData(s, 0xA0, 0, status).good());
    EXPECT_EQ(status[0], kLampFailedStatus);
    EXPECT_NE(testing::scanPages(s, r).error.find("sense 4/96/0"), std::string::npos);
    // Three SEND commands switched the lamp: on, off, on. The direct setLamp calls are not
    // counted.
    EXPECT_EQ(s.lampSwitches(), 3U);
}

TEST(ButtonTest, PressReadAndReset) {
    VirtualScanner s(*findProfile("TR5200D"));
    s.pressButton(2);
    s.pressButton(3);
    Bytes state(16);
    ASSERT_TRUE(readData(s, 0xA1, 0, state).good());
    // Button n sets bit n - 1, so buttons 2 and 3 give 0x02 | 0x04 = 0x06.
    EXPECT_EQ(state[0], 0x06);
    EXPECT_EQ(state[1], 3);
    ASSERT_TRUE(sendData(s, 0xA1, 0, {1}).good());
    ASSERT_TRUE(readData(s, 0xA1, 0, state).good());
    EXPECT_EQ(state[0], 0);
    // Sending 1 clears the buttons; a value of 2 is refused as a bad parameter.
    EXPECT_EQ(senseOf(sendData(s, 0xA1, 0, {2})), (SenseTriple{5, 0x26, 2}));
}

TEST(FeederTest, StatusFollowsTheStackAndTheAccessory) {
    VirtualScanner s(*findProfile("TR5200D"));
    s.loadTestSheets(2);
    const std::array<std::uint8_t, 6> statusCdb{0x08, 0, 0, 0, 1, 0};
    Bytes status(1);
    testing::ScanRequest r;
    r.lines = 50;
    // Status is read before each scan: 1 with two sheets left, 1 with one left, 0 with none. The
    // third scan must then fail.
    for (std::uint8_t expected : {1, 1, 0}) {
        ASSERT_TRUE(s.execute(statusCdb, scsi::Direction::In, status).good());
        EXPECT_EQ(status[0], expected);
        const std::string error = testing::scanPages(s, r).error;
        EXPECT_EQ(error.empty(), expected == 1) << error;
    }
    EXPECT_NE(testing::scanPages(s, r).error.find("sense 2/58/0"), std::string::npos);
    // Four scans were tried, but the two refused for lack of paper fed nothing.
    EXPECT_EQ(s.sheetsFed(), 2U);
    Bytes accessory(8);
    ASSERT_TRUE(readData(s, 0x64, 0, accessory).good());
    EXPECT_EQ(accessory[0], 1);
    s.setFeederAttached(false);
    ASSERT_TRUE(readData(s, 0x64, 0, accessory).good());
    EXPECT_EQ(accessory[0], 0);
}

TEST(PaperPathTest, ReceivedValuesAreKept) {
    VirtualScanner s(*findProfile("PELVAq18"));
    ASSERT_TRUE(sendData(s, 0x88, 0, {0, 0, 0x00, 0x01, 0xF4, 0, 0, 0}).good());
    ASSERT_TRUE(sendData(s, 0x88, 0, {0, 0, 0x80, 0x01, 0x2C, 0, 0, 0}).good());
    // The distance lies in bytes 3 and 4, and 0x80 in byte 2 reverses the move: 0x01F4 = 500
    // forward, then 0x012C = 300 back, leaves 200.
    EXPECT_EQ(s.carriagePosition(), 200);
    ASSERT_TRUE(sendData(s, 0x95, 1, {0x00, 0x78}).good());
    ASSERT_TRUE(sendData(s, 0x96, 0, {0x01, 0x90}).good());
    ASSERT_TRUE(sendData(s, 0x97, 3, {0}).good());
    EXPECT_EQ(s.scanLengthValue(0x95, 1), 120);
    EXPECT_EQ(s.scanLengthValue(0x96, 0), 400);
    // Qualifier 0 was not sent for type 0x95, so its value is absent and not zero.
    EXPECT_FALSE(s.scanLengthValue(0x95, 0));
    EXPECT_EQ(s.strip(), 3);
    EXPECT_EQ(senseOf(sendData(s, 0x95, 2, {0, 1})), (SenseTriple{5, 0x24, 0}));
    Bytes edge(32, 7);
    ASSERT_TRUE(sendData(s, 0x94, 0, edge).good());
    EXPECT_EQ(s.edgeData()[31], 7);
    Bytes house(128);
    house[0] = 9;
    ASSERT_TRUE(sendData(s, 0x8A, 0, house).good());
    EXPECT_EQ(s.housekeeping()[0], 9);
    // Position 5 is refused, whereas the log test has position 4 accepted.
    EXPECT_EQ(senseOf(simple(s, 0x31, 5)), (SenseTriple{5, 0x24, 0}));
    EXPECT_EQ(s.objectPositions(), 1U);
}

TEST(CalibrationTest, RawImageFirmwareStatusAndBackground) {
    VirtualScanner s(*findProfile("TR5200D"));
    Bytes format(32);
    ASSERT_TRUE(readData(s, 0x70, 0, format).good());
    const std::size_t w = format[0] << 8 | format[1];
    EXPECT_EQ(w, 5100U);
    EXPECT_EQ(format[2], 1);
    const std::size_t l = format[3];
    Bytes raw;
    // One read takes a row of three channels. The line count l covers the channels together, so it
    // holds l / 3 samples of each one.
    while (raw.size() < w * l) {
        Bytes piece(3 * w);
        ASSERT_TRUE(readData(s, 0x71, 0, piece).good());
        raw.insert(raw.end(), piece.begin(), piece.end());
    }
    Bytes status(8);
    ASSERT_TRUE(readData(s, 0x90, 0, status).good());
    const std::size_t edge = status[1] << 8 | status[2];
    EXPECT_EQ(edge, 64U);
    // The last pixel before the reported edge reads a fixed 10, so white-level checks have to
    // start at the edge.
    EXPECT_EQ(raw[3 * (edge - 1)], 10);
    // The trimmed mean of each position is the sensor's white level.
    const std::size_t n = l / 3;
    // 997 leaves remainder 1 when divided by 3, so successive positions step through the three
    // channels as they cross the line.
    for (std::size_t i = 3 * edge; i < 3 * w; i += 997) {
        std::vector<unsigned> v;
        for (std::size_t k = 0; k < n; ++k)
            v.push_back(raw[i + k * 3 * w]);
        std::sort(v.begin(), v.end());
        unsigned sum = 0;
        // The lowest third of the sorted samples is dropped and the rest averaged, as the host
        // does in Session::shading.
        for (std::size_t k = n / 3; k < n; ++k)
            sum += v[k];
        // Pixels are counted at 600 dpi and the white level is asked for in 1200ths of an inch, so
        // pixel 64 becomes position 128. The shift by 4 brings the level down to the raw 8-bit
        // scale.
        const auto x = static_cast<std::uint32_t>(i / 3 * 1200 / 600);
        EXPECT_EQ(sum / (n - n / 3), s.whiteLevel(static_cast<unsigned>(i % 3), x) >> 4u) << i;
    }
}

TEST(CalibrationTest, BackgroundRasterShowsTheBacking) {
    VirtualScanner s(*findProfile("TR5200D"));
    testing::ScanRequest r;
    r.comp = ImageComp::Colour;
    r.bitsPerPixel = 24;
    r.duplex = true;
    r.lines = 20;
    ASSERT_EQ(testing::scanPages(s, r).error, "");
    const std::size_t p = 2550;
    // Two sides of three planes with p bytes each. Plane c of a side starts at side * 3 * p + c *
    // p, the layout that the host's readBackground expects.
    Bytes raster(2 * 3 * p);
    ASSERT_TRUE(readData(s, 0x9B, 0, raster).good());
    EXPECT_EQ(raster[0], s.backing(Side::Front).r);
    EXPECT_EQ(raster[p + 10], s.backing(Side::Front).g);
    EXPECT_EQ(raster[3 * p + 2 * p], s.backing(Side::Rear).b);
    EXPECT_LT(raster[200], raster[100]); // past half an inch the backing is darker
}

} // namespace
} // namespace tovarin::emulator

namespace tovarin::emulator {
namespace {

TEST(EndOfPaperTest, SenseCarriesTheValidBytes) {
    VirtualScanner s(*findProfile("TR5200D"));
    s.loadTestSheets(1, true, 10200, 1200); // one inch of paper
    testing::ScanRequest r;
    r.xRes = 100;
    r.yRes = 100;
    r.pixels = 800;
    r.lines = 250;
    // Running out of paper is no error for the host: it pads the page to the requested 250 lines.
    ASSERT_TRUE(testing::scanPages(s, r).error.empty());
    // Again by hand: window, SCAN, then reads of 60 lines; the paper ends in the second read.
    s.loadTestSheets(1, true, 10200, 1200);
    // 8 header bytes and a 62-byte descriptor make 70, the length repeated in byte 8 of the
    // command below.
    std::vector<std::uint8_t> window(70);
    Window w;
    w.descriptorLength = 62;
    w.xRes = w.yRes = 100;
    w.imageComp = 2;
    w.bitsPerPixel = 8;
    w.adf = 0xC0;
    w.bytesPerLine = 800;
    w.lines = 250;
    ASSERT_EQ(encodeWindow(w, window), 70U);
    std::array<std::uint8_t, 10> setWindow{0x24, 0, 0, 0, 0, 0, 0, 0, 70, 0};
    ASSERT_TRUE(s.execute(setWindow, scsi::Direction::Out, window).good());
    std::array<std::uint8_t, 6> scan{0x1B, 0, 0, 0, 0, 0};
    ASSERT_TRUE(s.execute(scan, scsi::Direction::None, {}).good());
    Bytes block(60 * 800);
    EXPECT_TRUE(readData(s, 0, 0, block).good());
    const auto o = readData(s, 0, 0, block);
    ASSERT_TRUE(o.checkCondition());
    // At 100 dpi one inch is 100 lines. The first read takes 60, so 40 of the second are valid.
    EXPECT_EQ(o.transferred, 40U * 800U);
    EXPECT_EQ(o.sense[0], 0xF0);
    EXPECT_EQ(o.sense[2], 0x40);
    // The information field counts valid bytes, not the missing ones: 32000 here, where the
    // remainder would be 16000.
    EXPECT_EQ((o.sense[3] << 24 | o.sense[4] << 16 | o.sense[5] << 8 | o.sense[6]), 40 * 800);
    EXPECT_EQ(o.sense[7], 14);
    EXPECT_EQ(senseOf(o), (SenseTriple{0, 0x80, 4}));
    Bytes eop(1);
    ASSERT_TRUE(readData(s, 0x40, 0, eop).good());
    EXPECT_EQ(eop[0], 1);
}

} // namespace
} // namespace tovarin::emulator

namespace tovarin::emulator {
namespace {

TEST(DuplexTest, ReadsAlternateSidesAndEmptyReadsTakeNoTurn) {
    VirtualScanner s(*findProfile("TR5200D"));
    // 0xCA has bit 4 clear, the bit the host reads as df7 before it fetches calibration data.
    s.setInquiryByte(50, 0xCA); // the scanner shades by itself: no host table needed here
    Window w;
    w.descriptorLength = 63;
    w.xRes = w.yRes = 100;
    w.yStart = 1200;
    w.imageComp = 2;
    w.bitsPerPixel = 8;
    w.adf = 0xC0;
    w.capEx1 = 0x10;
    w.bytesPerLine = 800;
    // The count covers both sides, as in the host's setWindow, so each side has 100 lines.
    w.lines = 200;
    std::vector<std::uint8_t> list(71);
    ASSERT_EQ(encodeWindow(w, list), 71U);
    std::array<std::uint8_t, 10> setWindow{0x24, 0, 0, 0, 0, 0, 0, 0, 71, 0};
    ASSERT_TRUE(s.execute(setWindow, scsi::Direction::Out, list).good());
    std::array<std::uint8_t, 6> scan{0x1B, 0, 0, 0, 0, 0};
    ASSERT_TRUE(s.execute(scan, scsi::Direction::None, {}).good());
    Bytes none;
    // A read of no bytes must leave the turn with the front side, or the first block below would
    // come from the rear.
    EXPECT_EQ(readData(s, 0, 0, none).transferred, 0U);
    const Image front = s.expectedPage(geometryOf(w), Side::Front, 0);
    const Image rear = s.expectedPage(geometryOf(w), Side::Rear, 0);
    // The expected order is front, rear, front, rear, 10 lines at a time, with the second pair
    // starting 8000 bytes into each page.
    for (std::size_t block = 0; block < 2; ++block) {
        for (const Image* side : {&front, &rear}) {
            Bytes lines(10 * 800);
            ASSERT_TRUE(readData(s, 0, 0, lines).good());
            EXPECT_TRUE(std::equal(lines.begin(), lines.end(),
                                   side->data.begin() + static_cast<std::ptrdiff_t>(block * lines.size())));
        }
    }
}

} // namespace
} // namespace tovarin::emulator
