// libwnaspi32.so loaded as callers load it, against an in-process server with scripted devices.
#include "wnaspi32.h"

#include "fake_device.h"
#include "tvemu/server.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace fake = tovarin::tvemu::testing;

// The block with room for the largest sense area a caller asks for.
#pragma pack(push, 1)
struct ExecBlock {
    SRB_ExecSCSICmd srb;
    // With the packing in force this continues SenseArea without a gap, so a sense length of 128
    // ends exactly at the end of the block.
    BYTE senseTail[128 - sizeof(SRB_ExecSCSICmd::SenseArea)];
};
#pragma pack(pop)

// A failed load leaves both function pointers null, which SetUp() turns into a test failure. The
// handle is not closed, so the manager and its workers live on from one test to the next.
struct Library {
    void* handle = nullptr;
    GetASPI32SupportInfo_t supportInfo = nullptr;
    SendASPI32Command_t send = nullptr;
    Library() {
        // RTLD_NOW makes an unresolved symbol fail here rather than at the first call, and
        // RTLD_LOCAL keeps the library's symbols out of the lookup for other modules, so the two
        // entry points are reached through dlsym alone.
        handle = ::dlopen(WNASPI32_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        supportInfo = reinterpret_cast<GetASPI32SupportInfo_t>(::dlsym(handle, "GetASPI32SupportInfo"));
        send = reinterpret_cast<SendASPI32Command_t>(::dlsym(handle, "SendASPI32Command"));
    }
};

// Loaded once: the manager is one per process, as with any caller.
Library& library() {
    static Library lib;
    return lib;
}

// A worker thread may write the status while the test reads it, hence the atomic access. The
// acquire order keeps later reads of the other result fields from moving ahead of this one.
BYTE statusOf(const SRB_ExecSCSICmd& srb) {
    return std::atomic_ref<const BYTE>(srb.SRB_Status).load(std::memory_order_acquire);
}

// Polls until the request is no longer pending, at most `limit`.
BYTE waitDone(const SRB_ExecSCSICmd& srb, std::chrono::milliseconds limit = 3000ms) {
    // Running out of time is no failure here: the caller gets SS_PENDING back and its own
    // expectation reports it, so a request that hangs cannot hang the test program.
    auto end = std::chrono::steady_clock::now() + limit;
    while (statusOf(srb) == SS_PENDING && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return statusOf(srb);
}

// The parameter is the manager's mode, true for asynchronous. Each test runs once in either mode
// against a fresh server and folder, but against the same loaded library.
class AspiLibrary : public ::testing::TestWithParam<bool> {
protected:
    // The order matters: the environment and the running server must both be in place before
    // supportInfo(), because that call rescans the adapters and its answer is checked at the end.
    void SetUp() override {
        ASSERT_TRUE(library().send && library().supportInfo) << ::dlerror();
        std::string templ = (fs::temp_directory_path() / "aspi-test-XXXXXX").string();
        // mkdtemp replaces the X characters in the string's own buffer, so afterwards templ holds
        // the real folder name.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        ::setenv("TOVARIN_DEVICE_DIR", (root_ / "dev").c_str(), 1);
        ::setenv("TOVARIN_ASPI_SG_CLASS_DIR", (root_ / "no-sg").c_str(), 1);
        ::setenv("TOVARIN_ASPI_TIMEOUT_MS", "300", 1);
        ::setenv("TOVARIN_ASPI_ASYNC", GetParam() ? "1" : "0", 1);
        ::unsetenv("TOVARIN_ASPI_ASYNC_DELAY_MS");

        tovarin::tvemu::ServerConfig c;
        c.deviceDir = root_ / "dev";
        // Bus 0 has a scanner at target 2 and a disk at target 5, bus 1 a scanner at target 0. The
        // tests below rely on these numbers, and on target 3 of bus 0 being empty.
        c.buses = {{0, {{2, "scanner"}, {5, "disk"}}}, {1, {{0, "scanner"}}}};
        // The factory captures its own copy of the shared pointer, so the devices count their
        // commands in the same object the test reads through stats_.
        server_ = std::make_unique<tovarin::tvemu::Server>(c, [stats = stats_](std::string_view spec, std::string& e) {
            return fake::makeFakeDevice(spec, e, stats);
        });
        std::string error;
        ASSERT_TRUE(server_->start(error)) << error;
        // The status sits in the second byte and the adapter count in the lowest, so with SS_COMP
        // being 1 the two buses give 0x0102.
        ASSERT_EQ(library().supportInfo(), (DWORD{SS_COMP} << 8) | 2u);
    }
    // GoogleTest calls this after a failed SetUp() too, when server_ may still be null and the
    // reset does nothing. The server goes first because its device folder lies under root_.
    void TearDown() override {
        server_.reset();
        fs::remove_all(root_);
    }

    // Sends and, in either mode, waits for the final status.
    BYTE run(ExecBlock& b, BYTE ha, BYTE target, std::initializer_list<BYTE> cdb, BYTE flags, BYTE* data,
             DWORD length, BYTE senseLength = 22) {
        std::memset(&b, 0xEE, sizeof b); // sense bytes the target did not send must be cleared
        // Clears only up to the sense area, so the 0xEE pattern stays in the sense bytes and the
        // tail. The status starts at zero, which is SS_PENDING, the value waitDone() waits to see
        // change.
        std::memset(&b.srb, 0, offsetof(SRB_ExecSCSICmd, SenseArea));
        b.srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
        b.srb.SRB_HaId = ha;
        b.srb.SRB_Flags = flags;
        b.srb.SRB_Target = target;
        b.srb.SRB_BufLen = length;
        b.srb.SRB_BufPointer = data;
        b.srb.SRB_SenseLen = senseLength;
        b.srb.SRB_CDBLen = static_cast<BYTE>(cdb.size());
        // The copy has no bound of its own, so the command passed in must fit CDBByte.
        std::copy(cdb.begin(), cdb.end(), b.srb.CDBByte);
        DWORD returned = library().send(&b.srb);
        // The return value is checked before waiting, since it is the one place where the two
        // modes differ: a pending status at once, or the same final status that the block already
        // holds.
        if (GetParam()) {
            EXPECT_EQ(returned, SS_PENDING) << "asynchronous requests complete later";
        } else {
            EXPECT_EQ(returned, statusOf(b.srb)) << "synchronous requests complete before the call returns";
        }
        return waitDone(b.srb);
    }

    fs::path root_;
    // GoogleTest builds a new fixture object for each test, so the counters start afresh every
    // time.
    std::shared_ptr<fake::FakeStats> stats_ = std::make_shared<fake::FakeStats>();
    std::unique_ptr<tovarin::tvemu::Server> server_;
};

// Walks 16 targets on both adapters as a caller looking for its scanner would, then reads that
// scanner's inquiry data and the second adapter's description.
TEST_P(AspiLibrary, FindsTheScannerByDeviceTypeAndReadsItsInquiry) {
    std::set<std::tuple<int, int, int>> found;
    for (BYTE ha = 0; ha < 2; ++ha)
        for (BYTE t = 0; t < 16; ++t) {
            SRB_GDEVBlock g{};
            g.SRB_Cmd = SC_GET_DEV_TYPE;
            g.SRB_HaId = ha;
            g.SRB_Target = t;
            // A device type request is finished on return in both modes, so its status and type
            // are read without waiting.
            DWORD s = library().send(&g);
            EXPECT_EQ(s, g.SRB_Status);
            if (s == SS_COMP)
                found.insert({ha, t, g.SRB_DeviceType});
            else
                EXPECT_EQ(s, SS_NO_DEVICE) << int(ha) << ":" << int(t);
        }
    // Comparing whole sets catches a device too many as well as one missing or one with the wrong
    // type.
    EXPECT_EQ(found, (std::set<std::tuple<int, int, int>>{{0, 2, DTYPE_SCANNER}, {0, 5, DTYPE_DASD}, {1, 0, DTYPE_SCANNER}}));

    ExecBlock b;
    BYTE inquiry[36] = {};
    // No direction flags: the manager takes "in" from the operation code.
    EXPECT_EQ(run(b, 0, 2, {0x12, 0, 0, 0, 36, 0}, 0, inquiry, sizeof inquiry), SS_COMP);
    EXPECT_EQ(b.srb.SRB_HaStat, HASTAT_OK);
    EXPECT_EQ(b.srb.SRB_TargStat, STATUS_GOOD);
    EXPECT_EQ(inquiry[0], DTYPE_SCANNER);
    // The vendor field of inquiry data is eight bytes from offset 8 and the product field follows,
    // so the 12 characters are "TOVARIN " with its padding and then "FAKE".
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry + 8), 12), "TOVARIN FAKE");

    SRB_HAInquiry h{};
    h.SRB_Cmd = SC_HA_INQUIRY;
    h.SRB_HaId = 1;
    EXPECT_EQ(library().send(&h), SS_COMP);
    EXPECT_EQ(h.HA_Count, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(h.HA_Identifier), 13), "virtual bus 1");
    EXPECT_EQ(h.HA_Unique[3], 16);
}

TEST_P(AspiLibrary, DataGoesBothWaysWithDirectionFromTheOperationCode) {
    ExecBlock b;
    // The input buffer starts as zeros, so the final comparison can hold only if the bytes went
    // out to the device and came back.
    BYTE out[5] = {1, 2, 3, 4, 5}, in[5] = {};
    // The flags are zero, so the outward direction has to come from operation code 0x2A. Byte 8 of
    // the command carries the same length, 5, as the buffer.
    EXPECT_EQ(run(b, 1, 0, {0x2A, 0, 0x85, 0, 0, 0, 0, 0, 5, 0}, 0, out, 5), SS_COMP);
    EXPECT_EQ(run(b, 1, 0, {0x28, 0, 0x69, 0, 0, 0, 0, 0, 5, 0}, SRB_DIR_IN, in, 5), SS_COMP);
    EXPECT_EQ(std::memcmp(in, out, 5), 0);
}

// Each row drives one fake operation through run() and checks the three result fields together,
// because a caller needs all of them to tell a device error from a host error.
TEST_P(AspiLibrary, EveryOutcomeOfTheTarget) {
    struct Case {
        const char* what;
        BYTE target, opcode, flags;
        DWORD length;
        BYTE senseLength;
        BYTE status, hostStatus, targetStatus;
    };
    // The last two rows differ in one flag only. Both ask for 64 bytes and get fewer: without
    // SRB_ENABLE_RESIDUAL_COUNT that is an error with a data underrun, with it the request
    // succeeds and the shortfall is reported in SRB_BufLen.
    const Case cases[] = {
        {"check condition, 22 sense bytes", 2, fake::kOpCheckCondition, 0, 0, 22, SS_ERR, HASTAT_OK, STATUS_CHKCOND},
        {"check condition, 128 sense bytes", 2, fake::kOpCheckCondition, 0, 0, 128, SS_ERR, HASTAT_OK, STATUS_CHKCOND},
        {"host side failure", 2, fake::kOpHostError, 0, 0, 22, SS_ERR, HASTAT_BUS_FREE, 0},
        {"target gone", 2, fake::kOpNoDevice, 0, 0, 22, SS_NO_DEVICE, HASTAT_SEL_TO, 0},
        {"nothing at the target id", 3, 0x00, 0, 0, 22, SS_NO_DEVICE, HASTAT_SEL_TO, 0},
        {"short transfer", 2, fake::kOpShortRead, SRB_DIR_IN, 64, 22, SS_ERR, HASTAT_DO_DU, 0},
        {"short transfer, residual asked", 2, fake::kOpShortRead, SRB_DIR_IN | SRB_ENABLE_RESIDUAL_COUNT, 64, 22,
         SS_COMP, HASTAT_OK, 0},
    };
    for (const auto& c : cases) {
        ExecBlock b;
        BYTE data[64] = {};
        // Rows without data pass a null buffer with length zero, so they also show that this pair
        // is accepted.
        BYTE s = run(b, 0, c.target, {c.opcode, 0, 0, 0, 0, 0}, c.flags, c.length ? data : nullptr, c.length, c.senseLength);
        EXPECT_EQ(s, c.status) << c.what;
        EXPECT_EQ(b.srb.SRB_HaStat, c.hostStatus) << c.what;
        EXPECT_EQ(b.srb.SRB_TargStat, c.targetStatus) << c.what;
        if (c.targetStatus == STATUS_CHKCOND) {
            // Taken from the start of the block rather than from SenseArea, because the longest
            // case reads on past that array into senseTail.
            const BYTE* sense = reinterpret_cast<const BYTE*>(&b) + offsetof(SRB_ExecSCSICmd, SenseArea);
            EXPECT_EQ(sense[0], 0x70) << c.what;
            EXPECT_EQ(sense[2] & 0x0F, 2) << c.what;
            EXPECT_EQ(sense[12], 0x04) << c.what;
            EXPECT_EQ(sense[13], 0x01) << c.what;
            // The target's sense data ends at byte 17. With a length of 22, bytes 18 to 21 must
            // have been cleared from 0xEE to zero, while byte 22 must still hold 0xEE.
            for (int i = 18; i < c.senseLength; ++i) ASSERT_EQ(sense[i], 0) << c.what << " byte " << i;
            // At length 128 the next byte would lie outside the block, so there is nothing to
            // check.
            if (c.senseLength < 128) {
                EXPECT_EQ(sense[c.senseLength], 0xEE) << c.what << ": nothing written past the sense length";
            }
        }
        if (c.flags & SRB_ENABLE_RESIDUAL_COUNT) {
            // SRB_BufLen now holds what was not transferred: 32 left of 64 means 32 bytes arrived.
            EXPECT_EQ(b.srb.SRB_BufLen, 32u) << c.what;
        }
    }
}

TEST_P(AspiLibrary, LunFieldIsHonouredByTheLookup) {
    // The case table above sets the unit before run() clears the block, so check it on its own.
    ExecBlock b{};
    b.srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
    b.srb.SRB_Target = 2;
    b.srb.SRB_Lun = 1;
    b.srb.SRB_CDBLen = 6;
    DWORD returned = library().send(&b.srb);
    // In asynchronous mode even a missing unit is first reported as pending; the failed lookup
    // shows only in the final status.
    EXPECT_EQ(returned, GetParam() ? SS_PENDING : SS_NO_DEVICE);
    EXPECT_EQ(waitDone(b.srb), SS_NO_DEVICE);
    EXPECT_EQ(b.srb.SRB_HaStat, HASTAT_SEL_TO);
}

// The timeout from SetUp() bounds how long the manager waits for the target, but it does not
// complete the request: the block keeps its pending status while later commands to that target go
// through.
TEST_P(AspiLibrary, NeverCompletingCommandStaysPendingAndTheTargetStaysUsable) {
    ExecBlock never;
    std::memset(&never, 0, sizeof never);
    never.srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
    never.srb.SRB_Target = 2;
    never.srb.SRB_CDBLen = 6;
    never.srb.CDBByte[0] = fake::kOpNeverComplete;
    auto begun = std::chrono::steady_clock::now();
    // Pending is the answer in both modes, but the synchronous call gives it only after the 300 ms
    // timeout has run out.
    EXPECT_EQ(library().send(&never.srb), SS_PENDING);
    if (!GetParam()) {
        EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms) << "waited for the target";
    }
    // Longer than the 300 ms timeout, so in asynchronous mode too the wait for the target is over
    // before the status is looked at.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(statusOf(never.srb), SS_PENDING) << "never completed, never given back";

    ExecBlock b;
    BYTE inquiry[36];
    EXPECT_EQ(run(b, 0, 2, {0x12, 0, 0, 0, 36, 0}, SRB_DIR_IN, inquiry, 36), SS_COMP);
    // Finishing a later request must not touch the block of the one that hangs.
    EXPECT_EQ(statusOf(never.srb), SS_PENDING);
}

TEST_P(AspiLibrary, CompletionEventAndPostProcedure) {
    // Non-blocking, so that the second read below returns -1 on a drained event instead of waiting
    // for ever.
    int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(efd, 0);
    ::setenv("TOVARIN_ASPI_ASYNC_DELAY_MS", "150", 1);
    ExecBlock b{};
    b.srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
    b.srb.SRB_Target = 2;
    b.srb.SRB_Flags = SRB_EVENT_NOTIFY;
    b.srb.SRB_SenseLen = 22;
    b.srb.SRB_CDBLen = 6;
    // The post procedure field carries the event descriptor here; SRB_EVENT_NOTIFY tells the
    // manager to read it that way.
    b.srb.SRB_PostProc = ASPI_EVENT_TO_POSTPROC(efd);
    DWORD returned = library().send(&b.srb);
    if (GetParam()) {
        EXPECT_EQ(returned, SS_PENDING);
        EXPECT_EQ(statusOf(b.srb), SS_PENDING) << "still pending right after the call";
    }
    pollfd p{efd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1) << "the event was signalled";
    // Read without waitDone(): the status has to be stored before the event is signalled, or a
    // woken caller could still find its request pending.
    EXPECT_EQ(statusOf(b.srb), SS_COMP) << "the status is final once the event fires";
    eventfd_t value = 0;
    EXPECT_EQ(::eventfd_read(efd, &value), 0);
    EXPECT_EQ(::eventfd_read(efd, &value), -1) << "reading reset it";
    ::close(efd);

    // The post procedure gets the block and may send the next request to the same target at once.
    static std::atomic<void*> posted{nullptr};
    // Static because a lambda that becomes a plain function pointer cannot capture, and reset
    // below because the values would otherwise remain from the run in the other mode.
    static ExecBlock next{};
    posted = nullptr;
    next = ExecBlock{};
    next.srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
    next.srb.SRB_Target = 2;
    next.srb.SRB_CDBLen = 6;
    ExecBlock c{};
    c.srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
    c.srb.SRB_Target = 2;
    c.srb.SRB_Flags = SRB_POSTING;
    c.srb.SRB_CDBLen = 6;
    // The unary plus turns the lambda into a function pointer, which can then be cast to the void
    // pointer the field holds.
    c.srb.SRB_PostProc = reinterpret_cast<void*>(+[](void* srb) {
        posted = srb;
        (void)library().send(&next.srb);
    });
    (void)library().send(&c.srb);
    EXPECT_EQ(waitDone(c.srb), SS_COMP);
    // The final status may become visible before the post procedure has run, so its effect is
    // waited for separately.
    auto end = std::chrono::steady_clock::now() + 2s;
    while (posted == nullptr && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(posted, &c.srb);
    // The procedure stores posted before it sends, so this wait may begin before the send. That
    // does no harm, because the cleared block already reads as pending.
    EXPECT_EQ(waitDone(next.srb), SS_COMP);
}

// The 300 ms delay keeps the asynchronous request queued long enough for the abort to reach it. In
// synchronous mode the request is already complete when the abort is sent.
TEST_P(AspiLibrary, AbortTakesBackOnlyARequestNotYetStarted) {
    ::setenv("TOVARIN_ASPI_ASYNC_DELAY_MS", "300", 1);
    ExecBlock b{};
    b.srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
    b.srb.SRB_Target = 2;
    b.srb.SRB_CDBLen = 6;
    // A baseline rather than zero, so commands the device may have seen earlier do not upset the
    // comparison.
    const int before = stats_->commands;
    DWORD returned = library().send(&b.srb);
    SRB_Abort a{};
    a.SRB_Cmd = SC_ABORT_SRB;
    a.SRB_ToAbort = &b.srb;
    if (GetParam()) {
        ASSERT_EQ(returned, SS_PENDING);
        EXPECT_EQ(library().send(&a), SS_COMP);
        EXPECT_EQ(statusOf(b.srb), SS_ABORTED);
        // Outlasts the 300 ms delay, so a request still in the queue would have reached the device
        // by the time of the count.
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(stats_->commands, before) << "the aborted command never reached the device";
    } else {
        EXPECT_EQ(returned, SS_COMP);
        EXPECT_EQ(stats_->commands, before + 1);
    }
    EXPECT_EQ(library().send(&a), SS_ABORT_FAIL) << "nothing left to abort";
    // A refused abort leaves the status of the block it names as it was.
    EXPECT_EQ(statusOf(b.srb), GetParam() ? SS_ABORTED : SS_COMP);
}

TEST_P(AspiLibrary, RefusesMalformedRequests) {
    struct Case {
        const char* what;
        BYTE cmd, ha, cdbLength, flags;
        DWORD length;
        bool nullBuffer;
        DWORD expected;
    };
    // Adapters 0 and 1 exist, so 2 is the first number out of range. The command lengths 0 and 17
    // lie just outside what the 16 bytes of CDBByte can carry.
    const Case cases[] = {
        {"adapter out of range", SC_EXEC_SCSI_CMD, 2, 6, 0, 0, false, SS_INVALID_HA},
        {"device type, adapter out of range", SC_GET_DEV_TYPE, 7, 6, 0, 0, false, SS_INVALID_HA},
        {"adapter inquiry out of range", SC_HA_INQUIRY, 2, 6, 0, 0, false, SS_INVALID_HA},
        {"empty command block", SC_EXEC_SCSI_CMD, 0, 0, 0, 0, false, SS_INVALID_SRB},
        {"command block too long", SC_EXEC_SCSI_CMD, 0, 17, 0, 0, false, SS_INVALID_SRB},
        {"length without buffer", SC_EXEC_SCSI_CMD, 0, 6, SRB_DIR_IN, 8, true, SS_INVALID_SRB},
        {"event and post procedure together", SC_EXEC_SCSI_CMD, 0, 6, SRB_EVENT_NOTIFY | SRB_POSTING, 0, false,
         SS_INVALID_SRB},
        {"unknown request", 0x09, 0, 6, 0, 0, false, SS_INVALID_CMD},
    };
    for (const auto& c : cases) {
        // One block serves every kind of request here, since they share the leading fields for
        // command, status and adapter.
        ExecBlock b{};
        BYTE data[8];
        b.srb.SRB_Cmd = c.cmd;
        b.srb.SRB_HaId = c.ha;
        b.srb.SRB_Target = 2;
        b.srb.SRB_CDBLen = c.cdbLength;
        b.srb.SRB_Flags = c.flags;
        b.srb.SRB_BufLen = c.length;
        b.srb.SRB_BufPointer = c.nullBuffer ? nullptr : data;
        // Refusals come back at once in both modes, so there is no wait, and the same status must
        // also be in the block.
        EXPECT_EQ(library().send(&b.srb), c.expected) << c.what;
        EXPECT_EQ(statusOf(b.srb), c.expected) << c.what;
    }
    // With no block to write to, the return value is the only place for the status.
    EXPECT_EQ(library().send(nullptr), SS_INVALID_SRB);
}

INSTANTIATE_TEST_SUITE_P(Modes, AspiLibrary, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& mode) {
                             return mode.param ? "Asynchronous" : "Synchronous";
                         });

TEST(AspiLibraryAlone, NoAdaptersWhenNothingIsServed) {
    ASSERT_TRUE(library().supportInfo);
    std::string templ = (fs::temp_directory_path() / "aspi-empty-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    ::setenv("TOVARIN_DEVICE_DIR", templ.c_str(), 1);
    ::setenv("TOVARIN_ASPI_SG_CLASS_DIR", templ.c_str(), 1);
    // Both folders are empty, so the rescan drops the adapters that earlier tests left in the
    // manager, and the count in the low byte is zero.
    EXPECT_EQ(library().supportInfo(), DWORD{SS_NO_ADAPTERS} << 8);
    SRB_GDEVBlock g{};
    g.SRB_Cmd = SC_GET_DEV_TYPE;
    // With an empty adapter list even adapter 0 is out of range.
    EXPECT_EQ(library().send(&g), SS_INVALID_HA);
    fs::remove_all(templ);
}

// Runs nm over the dynamic symbol table and compares the defined names as a set, so any further
// symbol that becomes visible fails the test.
TEST(AspiLibraryAlone, ExportsOnlyTheTwoEntryPoints) {
    std::string command = std::string(NM_PROGRAM) + " -D --defined-only " + WNASPI32_PATH;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string s(line);
        // A line reads like "0000000000001120 T SendASPI32Command": the last space, at index 18,
        // separates the name from the kind letter at index 17.
        auto space = s.rfind(' ');
        std::string name = s.substr(space + 1);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        char kind = space >= 2 ? s[space - 1] : '?';
        // Keeps code, data, read-only, weak, unique and indirect symbols; other kinds, such as
        // absolute ones, are not counted as exports.
        if (kind == 'T' || kind == 'W' || kind == 'D' || kind == 'B' || kind == 'V' || kind == 'R' || kind == 'i' ||
            kind == 'u')
            names.insert(name);
    }
    // A failed nm run would print no names, so its exit status is checked on its own.
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(names, (std::set<std::string>{"GetASPI32SupportInfo", "SendASPI32Command"}));
}

} // namespace
