// A caller that knows only wnaspi32.h and dlopen finds the scanner served by the tvemu program.
#include "wnaspi32.h"

#include "tvemu/child.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#pragma pack(push, 1)
// Sized for exactly the 22 sense bytes that exec() asks for, the tail continuing SenseArea under
// the one-byte packing.
struct ExecBlock {
    SRB_ExecSCSICmd srb;
    BYTE senseTail[22 - sizeof(SRB_ExecSCSICmd::SenseArea)];
};
#pragma pack(pop)

// Unlike an in-process server, the devices here run in a child program, so this fixture covers the
// whole way from the loaded library to another process. The parameter selects asynchronous mode
// when true.
class AspiProbe : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "aspi-probe-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        ::setenv("TOVARIN_DEVICE_DIR", (root_ / "dev").c_str(), 1);
        ::setenv("TOVARIN_ASPI_SG_CLASS_DIR", (root_ / "no-sg").c_str(), 1);
        ::setenv("TOVARIN_ASPI_TIMEOUT_MS", "300", 1);
        ::setenv("TOVARIN_ASPI_ASYNC", GetParam() ? "1" : "0", 1);
        std::string error;
        // The faults are tied to the count of each command: the first TEST UNIT READY gives sense
        // 2/0x3a/0, the second no device, the third hangs, and the second INQUIRY stops after 36
        // bytes. Adding or moving a command in the test shifts which one meets a fault.
        server_ = tovarin::tvemu::ServerProcess::start(
            TVEMU_PROGRAM,
            {"--bus", "0", "--device",
             "2=TR5200D:fault=tur:1:2/0x3a/0,fault=tur:2:nodevice,fault=inquiry:2:short=36,fault=tur:3:hang",
             "--device", "5=disk"},
            error);
        ASSERT_TRUE(server_) << error;
        // The second mode's run gets the same loaded library again, since the handle is not closed
        // in TearDown(); the manager therefore spans both runs.
        handle_ = ::dlopen(WNASPI32_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << ::dlerror();
        supportInfo_ = reinterpret_cast<GetASPI32SupportInfo_t>(::dlsym(handle_, "GetASPI32SupportInfo"));
        send_ = reinterpret_cast<SendASPI32Command_t>(::dlsym(handle_, "SendASPI32Command"));
        ASSERT_TRUE(supportInfo_ && send_);
    }
    void TearDown() override {
        server_.reset();
        fs::remove_all(root_);
    }

    // Clears the block, sends it and polls for up to two seconds. A request that never completes
    // comes back as SS_PENDING, which the test uses on purpose.
    BYTE exec(ExecBlock& b, BYTE ha, BYTE target, std::initializer_list<BYTE> cdb, BYTE* data, DWORD length) {
        std::memset(&b, 0, sizeof b);
        b.srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
        b.srb.SRB_HaId = ha;
        b.srb.SRB_Target = target;
        b.srb.SRB_BufLen = length;
        b.srb.SRB_BufPointer = data;
        b.srb.SRB_SenseLen = 22;
        b.srb.SRB_CDBLen = static_cast<BYTE>(cdb.size());
        std::copy(cdb.begin(), cdb.end(), b.srb.CDBByte);
        DWORD returned = send_(&b.srb);
        if (GetParam()) {
            EXPECT_EQ(returned, SS_PENDING);
        }
        // Two seconds is well above the 300 ms manager timeout, so a request queued behind a
        // hanging one still has time to finish.
        auto end = std::chrono::steady_clock::now() + 2s;
        auto status = [&] { return std::atomic_ref<BYTE>(b.srb.SRB_Status).load(std::memory_order_acquire); };
        while (status() == SS_PENDING && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        return status();
    }

    fs::path root_;
    std::unique_ptr<tovarin::tvemu::ServerProcess> server_;
    void* handle_ = nullptr;
    GetASPI32SupportInfo_t supportInfo_ = nullptr;
    SendASPI32Command_t send_ = nullptr;
};

// Follows a caller's usual path: count the adapters, look for a scanner by device type, then send
// commands. The commands must stay in this order to meet the faults set up in SetUp().
TEST_P(AspiProbe, FindsTheScannerAndSeesEveryKindOfResult) {
    DWORD info = supportInfo_();
    ASSERT_EQ((info >> 8) & 0xFF, SS_COMP);
    const BYTE adapters = info & 0xFF;
    ASSERT_EQ(adapters, 1);

    int scannerHa = -1, scannerTarget = -1, disks = 0;
    for (BYTE ha = 0; ha < adapters; ++ha)
        for (BYTE t = 0; t < 8; ++t) {
            SRB_GDEVBlock g{};
            g.SRB_Cmd = SC_GET_DEV_TYPE;
            g.SRB_HaId = ha;
            g.SRB_Target = t;
            if (send_(&g) != SS_COMP) continue;
            // Keeps the first scanner found, while the disks are counted over the whole walk.
            if (g.SRB_DeviceType == DTYPE_SCANNER && scannerHa < 0) {
                scannerHa = ha;
                scannerTarget = t;
            }
            disks += g.SRB_DeviceType == DTYPE_DASD ? 1 : 0;
        }
    ASSERT_EQ(scannerHa, 0);
    ASSERT_EQ(scannerTarget, 2);
    EXPECT_EQ(disks, 1);

    ExecBlock b;
    BYTE inquiry[96] = {};
    ASSERT_EQ(exec(b, 0, 2, {0x12, 0, 0, 0, 96, 0}, inquiry, 96), SS_COMP);
    EXPECT_EQ(inquiry[0], DTYPE_SCANNER);
    // The product name starts at offset 16 of inquiry data.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry + 16), 7), "TR5200D");

    // First TEST UNIT READY: check condition with the sense the fault names.
    EXPECT_EQ(exec(b, 0, 2, {0x00, 0, 0, 0, 0, 0}, nullptr, 0), SS_ERR);
    EXPECT_EQ(b.srb.SRB_TargStat, STATUS_CHKCOND);
    // Sense key and additional code come from the 2 and 0x3a of the first fault.
    EXPECT_EQ(b.srb.SenseArea[2] & 0x0F, 2);
    EXPECT_EQ(b.srb.SenseArea[12], 0x3A);
    // Second: the device does not answer.
    EXPECT_EQ(exec(b, 0, 2, {0x00, 0, 0, 0, 0, 0}, nullptr, 0), SS_NO_DEVICE);
    EXPECT_EQ(b.srb.SRB_HaStat, HASTAT_SEL_TO);
    // A short INQUIRY: data underrun.
    EXPECT_EQ(exec(b, 0, 2, {0x12, 0, 0, 0, 96, 0}, inquiry, 96), SS_ERR);
    // Only 36 of the 96 bytes arrive and no residual count was asked for, so the shortfall is an
    // error.
    EXPECT_EQ(b.srb.SRB_HaStat, HASTAT_DO_DU);
    // Nothing at target 3.
    EXPECT_EQ(exec(b, 0, 3, {0x00, 0, 0, 0, 0, 0}, nullptr, 0), SS_NO_DEVICE);

    // Third TEST UNIT READY never completes: the block stays pending and stays the manager's, so it
    // lives as long as the process.
    static ExecBlock hungBlocks[2];
    // One block for each mode: the manager may still hold the one from the earlier run, so the
    // later run must not clear it.
    ExecBlock& hung = hungBlocks[GetParam() ? 1 : 0];
    // exec() gives up after its two seconds and hands back the pending status.
    EXPECT_EQ(exec(hung, 0, 2, {0x00, 0, 0, 0, 0, 0}, nullptr, 0), SS_PENDING);
    // The fourth TEST UNIT READY has no fault attached, so success shows that the hung one does
    // not block the target.
    EXPECT_EQ(exec(b, 0, 2, {0x00, 0, 0, 0, 0, 0}, nullptr, 0), SS_COMP) << "the scanner answers again";
    EXPECT_EQ(std::atomic_ref<BYTE>(hung.srb.SRB_Status).load(), SS_PENDING);
}

INSTANTIATE_TEST_SUITE_P(Modes, AspiProbe, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& mode) {
                             return mode.param ? "Asynchronous" : "Synchronous";
                         });

} // namespace
