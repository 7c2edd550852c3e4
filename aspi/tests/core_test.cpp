// The ASPI manager's direction rule and its reading of the SCSI generic class folder.
#include "adapters.h"
#include "manager.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tovarin::aspi {
namespace {

namespace fs = std::filesystem;
using scsi::Direction;

TEST(Direction, FlagsFirstThenOperationCode) {
    struct Case {
        BYTE flags;
        BYTE opcode;
        DWORD length;
        Direction expected;
    };
    const Case cases[] = {
        // Without direction flags, as the driver sends on the NT family.
        {0, 0x00, 0, Direction::None},  // TEST UNIT READY
        {0, 0x03, 22, Direction::In},   // REQUEST SENSE
        {0, 0x08, 1, Direction::In},    // status byte
        {0, 0x12, 96, Direction::In},   // INQUIRY
        {0, 0x16, 0, Direction::None},  // RESERVE UNIT
        {0, 0x17, 0, Direction::None},  // RELEASE UNIT
        {0, 0x1B, 1, Direction::Out},   // SCAN with its window list
        {0, 0x24, 71, Direction::Out},  // SET WINDOW
        {0, 0x28, 40, Direction::In},   // READ(10)
        {0, 0x2A, 32767, Direction::Out}, // SEND(10)
        {0, 0x31, 0, Direction::None},  // OBJECT POSITION
        {0, 0x34, 28, Direction::In},   // GET DATA BUFFER STATUS
        {0, 0xE7, 16, Direction::In},   // unknown: never sends host memory
        // Flags win over the operation code.
        {SRB_DIR_IN | SRB_EVENT_NOTIFY, 0x2A, 8, Direction::In},
        {SRB_DIR_OUT, 0x28, 8, Direction::Out},
        {SRB_DIR_IN | SRB_DIR_OUT, 0x28, 8, Direction::None},
        // No data, no direction, whatever the flags say.
        {SRB_DIR_IN, 0x28, 0, Direction::None},
        {0, 0x2A, 0, Direction::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(directionFor(c.flags, c.opcode, c.length), c.expected)
            << "flags " << int(c.flags) << " opcode " << int(c.opcode) << " length " << c.length;
}

TEST(ScsiGenericScan, GroupsDevicesByHostInHostOrder) {
    std::string templ = (fs::temp_directory_path() / "aspi-sysfs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    fs::path root = templ;
    auto device = [&](const char* sg, const char* hctl, const char* type) {
        fs::create_directories(root / "devices" / hctl);
        if (type != nullptr) std::ofstream(root / "devices" / hctl / "type") << type << "\n";
        fs::create_directories(root / "class" / sg);
        fs::create_directory_symlink(fs::path("../../devices") / hctl, root / "class" / sg / "device");
    };
    device("sg0", "4:0:2:0", "6");
    device("sg1", "1:0:0:0", "0");
    device("sg2", "4:0:5:1", "5");
    device("sg3", "1:0:3:0", nullptr);  // no type file: unknown device type
    device("sg4", "bogus", "0");        // not an address: skipped
    fs::create_directories(root / "class" / "other0");

    auto adapters = scanScsiGeneric(root / "class", "/dev");
    ASSERT_EQ(adapters.size(), 2u);
    EXPECT_EQ(adapters[0].number, 1u);
    EXPECT_EQ(adapters[1].number, 4u);
    ASSERT_EQ(adapters[1].targets.size(), 2u);
    std::sort(adapters[0].targets.begin(), adapters[0].targets.end(),
              [](const auto& a, const auto& b) { return a.target < b.target; });
    EXPECT_EQ(adapters[0].targets[0].deviceType, 0);
    EXPECT_EQ(adapters[0].targets[1].deviceType, 0x1F);
    for (const auto& t : adapters[1].targets) {
        if (t.target == 2) {
            EXPECT_EQ(t.deviceType, 6);
            EXPECT_EQ(t.node, "/dev/sg0");
        } else {
            EXPECT_EQ(t.target, 5);
            EXPECT_EQ(t.lun, 1);
        }
    }
    EXPECT_TRUE(scanScsiGeneric(root / "missing", "/dev").empty());
    fs::remove_all(root);
}

} // namespace
} // namespace tovarin::aspi
