// The page spool in the private temporary folder: written from the scanner, read back last line first.
#include "fake_endpoint.h"
#include "link_fixture.h"

#include "link/spool.h"
#include "link/state.h"

#include "platform/temp_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace tovarin::link {
namespace {

using testing::Failure;
using testing::FakeEndpoint;
using testing::LinkTest;

// Puts a scripted FakeEndpoint in place of the open scanner, so that spooling runs on canned read
// data and leaves a log of the commands sent. SpoolPageToTemp moves a page from the device into a
// named file, and ReadSpoolBackwards returns it in groups, keeping its place from one call to the
// next. Failures show up in the return value and in the error and sense fields of g, which the
// tests check together.
class SpoolTest : public LinkTest {
protected:
    void SetUp() override {
        LinkTest::SetUp();
        auto device = std::make_unique<FakeEndpoint>();
        // The raw pointer has to be taken before the move. g.ghScanner owns the endpoint
        // afterwards, so device_ is valid only while that handle holds it.
        device_ = device.get();
        g.ghScanner = std::move(device);
        g.gTransport = TransportKind::ScsiScan;
    }
    std::filesystem::path spoolPath(const char* name) {
        std::error_code ec;
        return platform::privateTempDir(ec) / name;
    }
    FakeEndpoint* device_ = nullptr;
};

// Ten 3-byte lines whose bytes are the line number (1 to 10).
std::vector<std::uint8_t> numberedLines(int count, int width) {
    std::vector<std::uint8_t> data;
    for (int line = 1; line <= count; ++line) data.insert(data.end(), static_cast<std::size_t>(width), static_cast<std::uint8_t>(line));
    return data;
}

TEST_F(SpoolTest, ReadsBackInGroupsFromTheLastLine) {
    device_->readData = numberedLines(10, 3);
    ASSERT_EQ(SpoolPageToTemp("TVB4WideImg.raw", 10, 3), 0);
    EXPECT_EQ(std::filesystem::file_size(spoolPath("TVB4WideImg.raw")), 30u);

    std::vector<std::uint8_t> out(4 * 3 + 1, 0xEE); // one guard byte past the four lines
    ASSERT_EQ(ReadSpoolBackwards("TVB4WideImg.raw", out.data(), 4, 3), 0);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{10, 10, 10, 9, 9, 9, 8, 8, 8, 7, 7, 7, 0xEE}));
    ASSERT_EQ(ReadSpoolBackwards("TVB4WideImg.raw", out.data(), 4, 3), 0);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{6, 6, 6, 5, 5, 5, 4, 4, 4, 3, 3, 3, 0xEE}));
    // Two lines are left: asking for four comes up short.
    EXPECT_EQ(ReadSpoolBackwards("TVB4WideImg.raw", out.data(), 4, 3), kErrSpool);
    EXPECT_EQ(g.gErrorCode, kErrSpool);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[3], 1);
    EXPECT_EQ(out[12], 0xEE) << "nothing is written past the buffer";
}

TEST_F(SpoolTest, TransfersAreWholeLinesOfAtMost32KiB) {
    ASSERT_EQ(SpoolPageToTemp("RearPage.raw", 5, 10000), 0);
    ASSERT_EQ(device_->log.size(), 2u);
    // 0x8000 is 32768, which holds three whole lines of 10000 bytes, so five lines travel as three
    // and then two.
    EXPECT_EQ(device_->log[0].dataSize, 30000u) << "three lines fit in 0x8000 bytes";
    EXPECT_EQ(device_->log[1].dataSize, 20000u);
    EXPECT_EQ(device_->log[0].cdb[2], 0x00) << "image data";
}

TEST_F(SpoolTest, LinesLongerThanATransferAreRefused) {
    // One byte over the limit means that not even a single line fits in a transfer. Both refusals
    // come before any command, hence the empty log.
    EXPECT_EQ(SpoolPageToTemp("RearPage.raw", 2, 0x8001), EINVAL);
    EXPECT_EQ(SpoolPageToTemp("RearPage.raw", 2, 0), EINVAL);
    EXPECT_TRUE(device_->log.empty());
}

TEST_F(SpoolTest, AFailedReadStopsTheSpoolAndTheReadPipeline) {
    // Both counters start above zero, so the zeros checked below prove that the failed spool
    // cleared them.
    g.gBlockLeft = 100;
    g.gLinesToRead = 50;
    device_->failNext(0x28, Failure{scsi::Transport::Ok, 3, 0x44, 0});
    EXPECT_NE(SpoolPageToTemp("RearPage.raw", 4, 100), 0);
    EXPECT_EQ(g.gBlockLeft, 0u);
    EXPECT_EQ(g.gLinesToRead, 0u);
    EXPECT_EQ(g.SenseKey, 3);
    EXPECT_EQ(g.SenseCode, 0x44);
}

TEST_F(SpoolTest, MissingFileOrBufferGives157) {
    std::uint8_t line[4];
    // Here the buffer is good and the file is absent; further down the file exists and the buffer
    // is null, so each cause is tested alone.
    EXPECT_EQ(ReadSpoolBackwards("RearPage.raw", line, 1, 4), kErrSpool);
    ASSERT_EQ(SpoolPageToTemp("RearPage.raw", 1, 4), 0);
    g.gErrorCode = 0;
    EXPECT_EQ(ReadSpoolBackwards("RearPage.raw", nullptr, 1, 4), kErrSpool);
    EXPECT_EQ(g.gErrorCode, kErrSpool);
}

TEST_F(SpoolTest, FilesStayInThePrivateFolderAndDeleteQuietly) {
    ASSERT_EQ(SpoolPageToTemp("RearPage.raw", 1, 8), 0);
    const auto path = spoolPath("RearPage.raw");
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(path.parent_path().parent_path(), root_ / "run");
    // The mask includes the set-id and sticky bits, so equality means mode 0700 exactly, with
    // nothing for group or others.
    EXPECT_EQ(std::filesystem::status(path.parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    DeleteTempFile("RearPage.raw");
    EXPECT_FALSE(std::filesystem::exists(path));
    DeleteTempFile("RearPage.raw"); // a missing file is fine
    // A name that tries to leave the folder is refused.
    EXPECT_NE(SpoolPageToTemp("../escape.raw", 1, 8), 0);
    EXPECT_FALSE(std::filesystem::exists(root_ / "run" / "escape.raw"));
}

} // namespace
} // namespace tovarin::link
