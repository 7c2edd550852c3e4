// Command bytes, per-transport rules and the sense translation of the device link.
#include "fake_endpoint.h"
#include "link_fixture.h"

#include "link/commands.h"
#include "link/state.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tovarin::link {
namespace {

using testing::Failure;
using testing::FakeEndpoint;

TEST(ByteOrder, SwapsAreTheirOwnInverse) {
    EXPECT_EQ(SwapWORD(0x1234), 0x3412);
    EXPECT_EQ(SwapDWORD(0x12345678u), 0x78563412u);
    EXPECT_EQ(SwapDWORD(SwapDWORD(0xA1B2C3D4u)), 0xA1B2C3D4u);
}

TEST(DataCdb, LengthIsTwentyFourBitsBigEndian) {
    std::uint8_t cdb[10];
    BuildDataCdb(0x28, 0x6B, 0x0102, 90111, cdb);
    const std::uint8_t expected[10] = {0x28, 0, 0x6B, 0, 0x01, 0x02, 0x01, 0x5F, 0xFF, 0};
    EXPECT_EQ(0, std::memcmp(cdb, expected, 10));
}

struct TranslationCase {
    int error;
    std::uint8_t key, asc, ascq;
    int code;
};

TEST(SenseTranslation, TableOfCases) {
    const TranslationCase cases[] = {
        {162, 2, 0x80, 0x01, 162}, // an error code wins over the sense
        {0, 0, 0, 0, 129},         // nothing saved: no answer
        {0, 2, 0x80, 0x01, 101},   // not ready ends the translation
        {0, 11, 0x44, 0x00, 159},  // aborted command ends the translation
        {0, 6, 0x29, 0x00, 0},     // power on / reset
        {0, 6, 0x00, 0x00, 123},   // unit attention without details
        {0, 5, 0x26, 0x02, 119},
        {0, 5, 0x26, 0x01, 118},
        {0, 5, 0x99, 0x00, 116},   // unknown code keeps the key's code
        {0, 4, 0x44, 0x00, 109},
        {0, 4, 0x12, 0x34, 251},
        {0, 3, 0x15, 0x01, 114},
        {0, 3, 0x00, 0x06, 163},
        {0, 1, 0x3D, 0x00, 121},
        {0, 1, 0x43, 0x00, 121},
        {0, 1, 0x49, 0x00, 121},
        {0, 1, 0x77, 0x00, 123},   // other keys give 123
        {0, 0, 0x80, 0x05, 187},
        {0, 0, 0x47, 0x00, 174},
        {0, 0, 0x60, 0x00, 177},
        {0, 0, 0xA0, 0x01, 115},
        {0, 0, 0x2F, 0x00, 130},
        {0, 0, 0x1A, 0x00, 151},
        {0, 0, 0x80, 0x07, 0},     // vendor code outside the table: key 0 gives 0
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TranslateStatus(c.error, c.key, c.asc, c.ascq), c.code)
            << "error " << c.error << " key " << int(c.key) << " asc " << int(c.asc) << " ascq " << int(c.ascq);
    }
}

} // namespace
} // namespace tovarin::link
