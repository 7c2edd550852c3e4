// Stress run: duplex scans in several processes at once, each with its own scanner and lock
// domain but the same private temporary folder, with rear sides large enough for the file store.
#include "driver_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace tovarin::engine::testing {
namespace {

using emulator::Side;

class RearStoreStress : public DriverTest {
protected:
    // In a child process: a scanner of its own in a lock domain of its own, started together with
    // the others when `gate` closes. Scans `sheets` duplex sheets and exits with 0 when every page
    // equals its rendering; with `dieAfterFront` it kills itself after the first front side, while
    // that sheet's rear side is in the store.
    [[noreturn]] void scanInChild(int index, int gate, unsigned sheets, bool dieAfterFront)
    {
        const std::string scope = std::string(std::getenv("TOVARIN_OBJECT_SCOPE")) + "-scanner" + std::to_string(index);
        ::setenv("TOVARIN_OBJECT_SCOPE", scope.c_str(), 1);
        restart();
        open("TR5200D:sheets=" + std::to_string(sheets));
        char byte = 0;
        (void)::read(gate, &byte, 1);
        const AP ap = record(2, 8, 4, 300); // 2 x 3300 lines of 2550 bytes: the file store
        const std::uint32_t bpl = callerBytesPerLine(ap);
        for (unsigned sheet = 0; sheet < sheets; ++sheet) {
            for (Side side : {Side::Front, Side::Rear}) {
                if (!start(ap))
                    std::_Exit(10 + static_cast<int>(sheet));
                const auto page = readPage(bpl * ap.LineNum, 65535 * 3 + 5);
                if (dieAfterFront)
                    ::raise(SIGKILL);
                if (page.empty() || firstDifference(page, expected(side, sheet, ap.LineNum), bpl) != "")
                    std::_Exit(20 + static_cast<int>(sheet));
                if (StopScan() != 1)
                    std::_Exit(30 + static_cast<int>(sheet));
            }
        }
        std::_Exit(0);
    }
};

TEST_F(RearStoreStress, ConcurrentDuplexScansKeepTheirOwnRearPages)
{
    constexpr int kScanners = 4;
    constexpr unsigned kSheets = 2;
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i <= kScanners; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(gate[1]);
            // The last one is killed while its rear side is in the store.
            scanInChild(i, gate[0], kSheets, i == kScanners);
        }
        children.push_back(child);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (int i = 0; i <= kScanners; ++i) {
        int st = 0;
        ASSERT_EQ(::waitpid(children[static_cast<std::size_t>(i)], &st, 0), children[static_cast<std::size_t>(i)]);
        if (i == kScanners) {
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "status " << st;
        } else {
            ASSERT_TRUE(WIFEXITED(st)) << "scanner " << i << " status " << st;
            EXPECT_EQ(WEXITSTATUS(st), 0) << "scanner " << i << " (10+: start, 20+: page differs, 30+: stop; + sheet)";
        }
    }
    // Nothing of any scan is left behind, not even of the one that was killed.
    EXPECT_TRUE(std::filesystem::is_empty(tempDir()));
}

} // namespace
} // namespace tovarin::engine::testing
