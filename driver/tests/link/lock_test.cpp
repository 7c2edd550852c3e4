// The cross-process access lock and attach counter, with a second process as the other party.
#include "link_fixture.h"
#include "peer_process.h"

#include "scanlink32.h"

#include "link/batch_claim.h"
#include "link/lock.h"
#include "link/state.h"
#include "link/trace.h"
#include "platform/named_objects.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tovarin::link {
namespace {

using Clock = std::chrono::steady_clock;
using testing::LinkTest;
using testing::PeerProcess;

// Checks the access lock, the attach counter and the batch claim between this process and a
// link_peer child that shares the same lock scope. The child prints a line once it has reached the
// wanted state, and each test reads that line before acting, so no timing guess is needed. Elapsed
// time then tells a wait from an immediate grant, and the trace file shows which path the lock
// took.
class LockTest : public LinkTest {
protected:
    std::string traceText() {
        std::ifstream in(tracePath());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void traceToFile() {
        ::setenv("TOVARIN_TRACE", tracePath().c_str(), 1);
        ReopenTrace();
    }
    void TearDown() override {
        ::unsetenv("TOVARIN_TRACE");
        // Reopening with the variable unset makes the driver let go of the trace file before the
        // base class gives up the folder that holds it.
        ReopenTrace();
        LinkTest::TearDown();
    }
    std::string tracePath() const { return (root_ / "trace.txt").string(); }
};

TEST_F(LockTest, TwoProcessesShareTheCounterAndOnlyTheFirstHasTheScanFlag) {
    EXPECT_EQ(g.gAttachCount->value(), 1);
    EXPECT_NE(g.ghScanFlag, nullptr) << "the first process creates the objects";
    {
        PeerProcess peer({LINK_PEER, "attach"});
        EXPECT_EQ(peer.readLine(), "count 2 flag 0") << "a later process opens the objects, never the scan flag";
        EXPECT_EQ(g.gAttachCount->value(), 2);
        // The peer stays attached until its input ends. Closing the pipe makes it detach, and
        // waiting for its exit ensures that the counter has dropped before it is read again.
        peer.closeInput();
        EXPECT_EQ(peer.wait(), 0);
    }
    EXPECT_EQ(g.gAttachCount->value(), 1);
    DetachProcess();
    // Opened by name because this process has just detached; the counter must have returned to
    // zero.
    auto counter = platform::SharedCounter::open(scope_ + "/gAttachCount");
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(counter->value(), 0);
}

TEST_F(LockTest, ASecondProcessGivesUpAfterFiveSecondsWith162) {
    traceToFile();
    // The peer holds the lock for 9 seconds, longer than the 5-second wait. The upper bound of 7
    // seconds thus shows that the call gave up and did not get the lock from a release.
    PeerProcess peer({LINK_PEER, "hold", "9000"});
    ASSERT_EQ(peer.readLine(), "held");
    const auto start = Clock::now();
    EXPECT_EQ(InitializeDriver(), 0);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(g.gErrorCode, kErrLock);
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::milliseconds(7000));
    EXPECT_TRUE(opened_.empty()) << "nothing touches a device without the lock";
    EXPECT_NE(traceText().find("InitializeDriver : Waiting for event is timeout!!"), std::string::npos);
    peer.kill(SIGTERM);
}

TEST_F(LockTest, AKilledHolderLeavesTheLockToTheNextTaker) {
    traceToFile();
    // Ten minutes is far beyond the test's run time, so only the death of the holder can free the
    // lock.
    PeerProcess peer({LINK_PEER, "hold", "600000"});
    ASSERT_EQ(peer.readLine(), "held");
    peer.kill(SIGKILL);
    // Waiting here makes sure the holder is gone before the clock starts. SIGKILL is 9, so the
    // result is 137.
    EXPECT_EQ(peer.wait(), 128 + SIGKILL);
    const auto start = Clock::now();
    EXPECT_EQ(SeizeSYSControl("Test"), 1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
    const std::string trace = traceText();
    const auto abandoned = trace.find("Test : Waiting for event is abandoned!!");
    ASSERT_NE(abandoned, std::string::npos);
    EXPECT_NE(trace.find("Test : << SeizeSYSControl success >>", abandoned), std::string::npos);
    EXPECT_EQ(ReleaseSYSControl("Test"), 1) << "this thread owns the lock now";
    EXPECT_EQ(ReleaseSYSControl("Test"), 0) << "and only once";
}

// Another program's feeder batch: its page is being scanned (claim without end), it is between two
// sheets (grace), or it has ended or died.
TEST_F(LockTest, AnotherProgramsBatchHoldsScanRequestsButNotStatusReads) {
    PeerProcess peer({LINK_PEER, "batch"});
    ASSERT_EQ(peer.readLine(), "claimed");

    auto start = Clock::now();
    // The peer released the lock itself after taking its claim, so a plain seize succeeds at once
    // and only SeizeForScan looks at the claim.
    ASSERT_EQ(SeizeSYSControl("Status"), 1) << "status and button reads pass";
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
    ReleaseSYSControl("Status");

    g.gErrorCode = 0;
    start = Clock::now();
    EXPECT_EQ(SeizeForScan("Window"), 0) << "a window during another program's page waits, then is busy";
    EXPECT_EQ(g.gErrorCode, kErrLock);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(4900));

    // Between sheets the claim stands for the grace time, then the next program may go on.
    peer.writeLine("grace");
    ASSERT_EQ(peer.readLine(), "ok");
    start = Clock::now();
    // This succeeds only if the grace time runs out before SeizeForScan gives up, so kBatchGrace
    // has to stay below that limit of about five seconds.
    ASSERT_EQ(SeizeForScan("Window"), 1);
    const auto waited = Clock::now() - start;
    // The grace time began in the peer before its answer was read, so the measured wait may be a
    // little shorter; 500 ms allows for that.
    EXPECT_GE(waited, kBatchGrace - std::chrono::milliseconds(500));
    ReleaseSYSControl("Window");
    peer.closeInput();
    EXPECT_EQ(peer.wait(), 0);
}

TEST_F(LockTest, AnEndedOrDeadBatchFreesTheScannerAtOnce) {
    for (const bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "owner killed" : "batch ended");
        PeerProcess peer({LINK_PEER, "batch"});
        ASSERT_EQ(peer.readLine(), "claimed");
        if (kill) {
            peer.kill(SIGKILL);
            peer.wait();
        } else {
            peer.writeLine("drop");
            ASSERT_EQ(peer.readLine(), "ok");
        }
        const auto start = Clock::now();
        // In the first round the peer is still running, so it is the dropped claim and not the end
        // of the process that frees the scanner.
        ASSERT_EQ(SeizeForScan("Window"), 1);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
        ReleaseSYSControl("Window");
        // Gives up a claim this process may have gained through SeizeForScan, which would
        // otherwise stand in the way of the next round's peer.
        DropBatchClaim();
    }
}

TEST_F(LockTest, OwnershipIsCountedAndAStrayReleaseFails) {
    traceToFile();
    ASSERT_EQ(SeizeSYSControl("Outer"), 1);
    ASSERT_EQ(SeizeSYSControl("Inner"), 1);
    EXPECT_EQ(ReleaseSYSControl("Inner"), 1);
    EXPECT_EQ(ReleaseSYSControl("Outer"), 1);
    EXPECT_EQ(ReleaseSYSControl("Stray"), 0);
    // 288 is the Windows code ERROR_NOT_OWNER: two seizes were balanced by two releases, and the
    // third finds no ownership left.
    EXPECT_NE(traceText().find("Stray : ReleaseSYSControl Error!! GetLastError returns 288"), std::string::npos);
}

TEST_F(LockTest, WithoutObjectsTheLockFailsWithoutAnErrorCode) {
    DetachProcess();
    g.gErrorCode = 0;
    EXPECT_EQ(SeizeSYSControl("x"), 0);
    // A zero result with gErrorCode still zero means the lock objects are absent, unlike a
    // timeout, which sets kErrLock.
    EXPECT_EQ(g.gErrorCode, 0);
    EXPECT_EQ(ReleaseSYSControl("x"), 0);
}

TEST_F(LockTest, TheTraceChangesNoResult) {
    AP record{};
    ::unsetenv("TOVARIN_TRACE");
    ReopenTrace();
    const int quiet = InitializeDriver();
    const int quietError = g.gErrorCode;
    traceToFile();
    EXPECT_EQ(InitializeDriver(), quiet);
    EXPECT_EQ(g.gErrorCode, quietError);
    EXPECT_EQ(ResetScanner(&record), 1);
    const std::string trace = traceText();
    // Position 0 means the banner is the first text in the file, ahead of the lines of the traced
    // calls.
    EXPECT_EQ(trace.find("This is Single Thread SCSI Commend Version 12022207"), 0u);
    EXPECT_NE(trace.find("InitializeDriver : << SeizeSYSControl success >>"), std::string::npos);
    EXPECT_NE(trace.find("InitializeDriver : << ReleaseSYSControl Success>>"), std::string::npos);
}

} // namespace
} // namespace tovarin::link
