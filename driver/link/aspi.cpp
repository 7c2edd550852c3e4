// ASPI manager transport: loading the manager, submitting one request and judging its completion.
#include "link/state.h"
#include "link/stop.h"
#include "link/trace.h"
#include "link/transport.h"

#include "platform/locations.h"
#include "platform/os_version.h"
#include "platform/shared_library.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tovarin::link {
namespace {

constexpr std::array<int, 8> kTargetTable{0, 1, 2, 3, 4, 5, 6, 0};

std::uint8_t loadStatus(SRB_ExecSCSICmd& srb) {
    return std::atomic_ref<std::uint8_t>(srb.SRB_Status).load(std::memory_order_acquire);
}

void drainEvent(int fd) {
    std::uint64_t value = 0;
    while (::read(fd, &value, sizeof value) == sizeof value) {
    }
}

// Runs the support-information check on freshly resolved entry points; on success they become the manager.
int acceptManager(std::unique_ptr<platform::SharedLibrary> library, GetASPI32SupportInfo_t getInfo,
                  SendASPI32Command_t send) {
    const DWORD info = getInfo();
    if (((info >> 8) & 0xFF) != SS_COMP) {
        DebugLog("GetASPI32SupportInfo status", static_cast<long>((info >> 8) & 0xFF), 1);
        g.gErrorCode = kErrManagerSupport;
        return 0;
    }
    g.gAdapterCount = static_cast<std::uint16_t>(std::min<DWORD>(info & 0xFF, kMaxAdapters));
    g.aspi.library = std::move(library);
    g.aspi.getSupportInfo = getInfo;
    g.aspi.sendCommand = send;
    return 1;
}

// Makes sure the live request exists and its bounce buffer holds `length` bytes.
AspiRequest* liveRequest(std::uint32_t length) {
    if (!g.gAspiSrb) g.gAspiSrb = std::make_unique<AspiRequest>();
    AspiRequest& r = *g.gAspiSrb;
    if (length > r.bounceSize) {
        std::unique_ptr<std::uint8_t[]> bigger(new (std::nothrow) std::uint8_t[length]);
        if (!bigger) return nullptr;
        r.bounce = std::move(bigger);
        r.bounceSize = length;
    }
    return &r;
}

// Waits for the request to leave the pending state. True when it completed; false when it is
// still pending after the wait's limit or a stop from another thread.
bool waitForCompletion(AspiRequest& r, std::uint32_t timeoutMs) {
    SRB_ExecSCSICmd& srb = r.srb;
    if (g.gPlatform == 2) {
        // The manager owns no event here: watch the status byte, bounded by 12000 ms whatever the
        // command's time-out is.
        const std::uint32_t start = platform::tickCount();
        while (loadStatus(srb) == SS_PENDING) {
            if (platform::tickCount() - start >= kNtPollLimitMs || StopRequested()) return false;
            std::this_thread::yield();
        }
        return true;
    }
    const std::uint32_t start = platform::tickCount();
    const int stopFd = StopWakeFd();
    while (loadStatus(srb) == SS_PENDING && !StopRequested()) {
        const std::uint32_t elapsed = platform::tickCount() - start;
        if (elapsed >= timeoutMs) break;
        pollfd p[2] = {{r.eventFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int n = ::poll(p, stopFd >= 0 ? 2 : 1, static_cast<int>(timeoutMs - elapsed));
        if (n < 0 && errno != EINTR) break;
        if (n > 0 && (p[0].revents & POLLIN) != 0) drainEvent(r.eventFd);
    }
    if (loadStatus(srb) == SS_PENDING) return false; // keep the event: the manager may still signal it
    drainEvent(r.eventFd);
    ::close(r.eventFd);
    r.eventFd = -1;
    return true;
}

void saveSense(const std::uint8_t* sense) {
    g.SenseKey = sense[2] & 0x0F;
    g.SenseCode = sense[12];
    g.SenseState = sense[13];
    DebugLog("SenseKey", g.SenseKey, 1);
    DebugLog("SenseCode", g.SenseCode, 1);
    DebugLog("SenseState", g.SenseState, 1);
}

} // namespace

int TargetIdOfIndex(std::int32_t targetIndex) {
    if (targetIndex < 0 || targetIndex >= static_cast<std::int32_t>(kTargetTable.size())) return -1;
    return kTargetTable[static_cast<std::size_t>(targetIndex)];
}

int LoadAspiManager() {
    UnloadAspiManager();
    auto library = std::make_unique<platform::SharedLibrary>();
    if (!library->load(platform::systemDir() / kAspiLibraryName)) {
        DebugLog("Load ASPI manager failed");
        g.gErrorCode = kErrManagerLoad;
        return 0;
    }
    auto getInfo = library->resolveAs<GetASPI32SupportInfo_t>("GetASPI32SupportInfo");
    auto send = library->resolveAs<SendASPI32Command_t>("SendASPI32Command");
    if (getInfo == nullptr || send == nullptr) {
        DebugLog("ASPI entry point missing");
        g.gErrorCode = kErrManagerLoad;
        return 0;
    }
    return acceptManager(std::move(library), getInfo, send);
}

int InstallAspiEntryPoints(GetASPI32SupportInfo_t getInfo, SendASPI32Command_t send) {
    UnloadAspiManager();
    if (getInfo == nullptr || send == nullptr) {
        g.gErrorCode = kErrManagerLoad;
        return 0;
    }
    return acceptManager(nullptr, getInfo, send);
}

void UnloadAspiManager() {
    g.aspi.getSupportInfo = nullptr;
    g.aspi.sendCommand = nullptr;
    g.aspi.library.reset();
    // With the manager gone nobody can complete the abandoned requests any more.
    g.abandoned.clear();
    g.gAspiSrb.reset();
}

int ExecAspi(const AspiCommand& c) {
    const int targetId = TargetIdOfIndex(c.targetIndex);
    if (StopRequested()) {
        g.gErrorCode = kErrStopped;
        return 0;
    }
    if (!g.aspi.loaded() || targetId < 0) {
        g.gErrorCode = kErrNoScanner;
        return 0;
    }
    AspiRequest* request = liveRequest(c.length);
    if (request == nullptr) {
        g.gErrorCode = kErrNoMemory;
        return 0;
    }
    AspiRequest& r = *request;
    const bool nt = g.gPlatform == 2;
    if (!nt && r.eventFd < 0) {
        r.eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (r.eventFd < 0) return 0;
    }

    SRB_ExecSCSICmd& srb = r.srb;
    std::memset(&srb, 0, sizeof srb);
    std::memset(r.senseTail, 0, sizeof r.senseTail);
    srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
    srb.SRB_HaId = c.adapter;
    srb.SRB_Flags = nt ? 0 : (c.rule == AspiRule::Read ? SRB_EVENT_NOTIFY | SRB_DIR_IN : SRB_EVENT_NOTIFY);
    srb.SRB_Target = static_cast<BYTE>(targetId);
    srb.SRB_Lun = 0;
    srb.SRB_BufLen = c.length;
    srb.SRB_BufPointer = c.length > 0 ? r.bounce.get() : nullptr;
    srb.SRB_SenseLen = static_cast<BYTE>(kSenseLength);
    srb.SRB_CDBLen = static_cast<BYTE>(c.cdb.size());
    // The completion event travels as an eventfd descriptor in the post-procedure field.
    srb.SRB_PostProc = nt ? nullptr : reinterpret_cast<void*>(static_cast<std::intptr_t>(r.eventFd));
    std::memcpy(srb.CDBByte, c.cdb.data(), std::min(c.cdb.size(), sizeof srb.CDBByte));
    // The bounce starts as the caller's buffer, so bytes the device does not write stay as they were.
    if (c.length > 0 && c.data != nullptr) std::memcpy(r.bounce.get(), c.data, c.length);
    if (!nt) drainEvent(r.eventFd);

    g.aspi.sendCommand(&srb);

    if (!waitForCompletion(r, c.timeoutMs)) {
        // The manager still owns the block and its buffers: leave them to it and start afresh.
        DebugLog("ASPI request still pending, abandoned", static_cast<long>(c.cdb[0]), 1);
        g.abandoned.push_back(std::move(g.gAspiSrb));
        g.gErrorCode = StopRequested() ? kErrStopped : kErrNoScanner;
        return 0;
    }
    if (c.direction == scsi::Direction::In && c.length > 0 && c.data != nullptr)
        std::memcpy(c.data, r.bounce.get(), c.length);

    const std::uint8_t status = srb.SRB_Status;
    const std::uint8_t ha = srb.SRB_HaStat;
    const std::uint8_t targ = srb.SRB_TargStat;

    switch (c.rule) {
    case AspiRule::Scan:
        if ((ha == HASTAT_OK || ha == HASTAT_DO_DU) && targ == STATUS_GOOD) return 1;
        if (status == SS_NO_DEVICE) {
            g.gErrorCode = kErrNoScanner;
            return 0;
        }
        if (targ == STATUS_CHKCOND) {
            saveSense(r.sense());
            return g.SenseKey == 6 ? 1 : 0;
        }
        return 0;
    case AspiRule::Plain:
    case AspiRule::Read:
        if (status == SS_COMP || (ha == HASTAT_OK && targ == STATUS_GOOD)) return 1;
        if (status == SS_NO_DEVICE) {
            g.gErrorCode = kErrNoScanner;
            return 0;
        }
        if (c.rule == AspiRule::Read && ha == HASTAT_DO_DU) {
            if (!c.wholeTransfer) return 1;
            // Image data that did not fill the request would be delivered as a page with a hole.
            DebugLog("Image data transfer short or long, data type", c.dataType, 1);
            g.SenseKey = g.SenseCode = g.SenseState = 0;
            g.gErrorCode = kErrReadPipeline;
            return 0;
        }
        if (targ == STATUS_CHKCOND) saveSense(r.sense());
        if (c.rule == AspiRule::Read) DebugLog("Error on Read command, data type", c.dataType, 1);
        return 0;
    }
    return 0;
}

} // namespace tovarin::link
