// ASPI channel: request blocks, completion by eventfd or by polling, bounded by a time-out.
#include "updater/aspi_channel.h"

#include "platform/locations.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace tovarin::updater {

#pragma pack(push, 1)
struct ExecBlock {
    SRB_ExecSCSICmd srb;
    // The manager fills up to SRB_SenseLen sense bytes from the block's sense field on.
    BYTE senseTail[kSenseLength - sizeof(SRB_ExecSCSICmd::SenseArea)];
};
#pragma pack(pop)

struct AspiChannel::Request {
    ExecBlock block{};
    std::vector<std::uint8_t> data;
};

namespace {

std::uint8_t statusOf(const SRB_ExecSCSICmd& srb) {
    // The manager's thread writes the status when it completes the request.
    return std::atomic_ref<const BYTE>(srb.SRB_Status).load(std::memory_order_acquire);
}

void drainEvent(int fd) {
    eventfd_t value = 0;
    while (eventfd_read(fd, &value) == 0) {
    }
}

} // namespace

namespace {

// Requests (with the event they signal) that the manager may still complete after their channel
// went: kept for the life of the process, so a late completion never writes into freed memory or
// signals a descriptor number that has been reused.
struct Orphans {
    std::mutex lock;
    std::vector<std::unique_ptr<AspiChannel::Request>> requests;
    std::vector<platform::UniqueFd> events;
};

Orphans& orphans() {
    static Orphans* kept = new Orphans; // never destroyed: a manager thread may outlive static destruction
    return *kept;
}

} // namespace

AspiChannel::AspiChannel() = default;
AspiChannel::AspiChannel(const AspiEntryPoints& manager) : provided_(manager) {}

AspiChannel::~AspiChannel() {
    if (abandoned_.empty()) return;
    // Requests the manager has not started yet are taken back.
    if (entry_.sendCommand != nullptr) {
        for (const auto& request : abandoned_) {
            if (statusOf(request->block.srb) != SS_PENDING) continue;
            SRB_Abort abort{};
            abort.SRB_Cmd = SC_ABORT_SRB;
            abort.SRB_HaId = request->block.srb.SRB_HaId;
            abort.SRB_ToAbort = &request->block.srb;
            entry_.sendCommand(&abort);
        }
    }
    // Unloading our manager library ends the manager, whose workers finish every request they
    // started first. A request still pending afterwards may yet be completed (a manager provided
    // by the caller, or a library that someone else keeps loaded): it stays with its event.
    entry_ = {};
    library_.unload();
    bool keepEvent = false;
    Orphans& kept = orphans();
    std::lock_guard lock(kept.lock);
    for (auto& request : abandoned_) {
        if (statusOf(request->block.srb) == SS_PENDING) {
            kept.requests.push_back(std::move(request));
            keepEvent = true;
        }
    }
    abandoned_.clear();
    if (keepEvent && event_.isValid()) kept.events.push_back(std::move(event_));
}

std::uint32_t AspiChannel::AspiOpen() {
    if (provided_.getSupportInfo != nullptr && provided_.sendCommand != nullptr) {
        entry_ = provided_;
        return entry_.getSupportInfo();
    }
    if (!library_.load(platform::systemDir() / "libwnaspi32.so")) return kAspiUnusable;
    AspiEntryPoints entry;
    entry.getSupportInfo = library_.resolveAs<GetASPI32SupportInfo_t>("GetASPI32SupportInfo");
    entry.sendCommand = library_.resolveAs<SendASPI32Command_t>("SendASPI32Command");
    if (entry.getSupportInfo == nullptr || entry.sendCommand == nullptr) {
        library_.unload();
        return kAspiUnusable;
    }
    entry_ = entry;
    return entry_.getSupportInfo();
}

DeviceTypeReply AspiChannel::GetDeviceType(std::uint8_t adapter, std::uint8_t target) {
    if (entry_.sendCommand == nullptr) return {};
    SRB_GDEVBlock block{};
    block.SRB_Cmd = SC_GET_DEV_TYPE;
    block.SRB_HaId = adapter;
    block.SRB_Target = target;
    block.SRB_Lun = 0;
    entry_.sendCommand(&block);
    return {block.SRB_Status, block.SRB_DeviceType};
}

void AspiChannel::select(std::uint8_t adapter, std::uint8_t target) {
    adapter_ = adapter;
    target_ = target;
}

bool AspiChannel::createCompletionEvent() {
    if (event_.isValid()) return true;
    event_ = platform::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return event_.isValid();
}

int AspiChannel::ExecScsi(std::span<const std::uint8_t> cdb, void* buffer, std::uint32_t length,
                          std::uint8_t direction) {
    if (entry_.sendCommand == nullptr || cdb.size() > sizeof(SRB_ExecSCSICmd::CDBByte)) return 1;
    if (length > 0 && buffer == nullptr) return 1;

    auto request = std::make_unique<Request>();
    request->data.resize(length);
    if (direction == kDataOut && length > 0) std::memcpy(request->data.data(), buffer, length);

    SRB_ExecSCSICmd& srb = request->block.srb;
    srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
    srb.SRB_HaId = adapter_;
    srb.SRB_Flags = direction;
    srb.SRB_Target = target_;
    srb.SRB_Lun = 0;
    srb.SRB_BufLen = length;
    srb.SRB_BufPointer = request->data.data();
    srb.SRB_SenseLen = kSenseLength;
    srb.SRB_CDBLen = static_cast<BYTE>(cdb.size());
    std::memcpy(srb.CDBByte, cdb.data(), cdb.size());
    if (event_.isValid()) {
        srb.SRB_Flags |= SRB_EVENT_NOTIFY;
        // As ASPI_EVENT_TO_POSTPROC, without the C casts.
        srb.SRB_PostProc = reinterpret_cast<void*>(static_cast<std::intptr_t>(event_.get()));
        drainEvent(event_.get());
    }

    const DWORD submitted = entry_.sendCommand(&srb);
    if (submitted == SS_PENDING && !waitForCompletion(*request)) {
        abandoned_.push_back(std::move(request));
        return 1;
    }
    if (statusOf(srb) != SS_COMP) return 1;
    if (direction == kDataIn && length > 0) std::memcpy(buffer, request->data.data(), length);
    return 0;
}

bool AspiChannel::waitForCompletion(const Request& request) {
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    const SRB_ExecSCSICmd& srb = request.block.srb;
    while (statusOf(srb) == SS_PENDING) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (event_.isValid()) {
            // A late completion of an abandoned request can also signal: check the status again.
            pollfd pfd{event_.get(), POLLIN, 0};
            const int waitMs = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60000));
            if (poll(&pfd, 1, waitMs) > 0) drainEvent(event_.get());
        } else {
            std::this_thread::sleep_for(std::min(pollInterval_, left + std::chrono::milliseconds(1)));
        }
    }
    return true;
}

int AspiChannel::ScsiInquiry(std::uint8_t* buffer, std::uint8_t allocationLength) {
    const std::array<std::uint8_t, 6> cdb{0x12, 0, 0, 0, allocationLength, 0};
    return ExecScsi(cdb, buffer, allocationLength, kDataIn);
}

namespace {
std::array<std::uint8_t, 10> transferCdb(std::uint8_t opcode, std::uint8_t dataType, std::uint8_t qualifier,
                                         std::uint32_t length) {
    return {opcode,
            0,
            dataType,
            0,
            0,
            qualifier,
            static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length),
            0};
}
} // namespace

int AspiChannel::ReadData(void* buffer, std::uint32_t length, std::uint8_t dataType) {
    return ExecScsi(transferCdb(0x28, dataType, 0, length), buffer, length, kDataIn);
}

int AspiChannel::SendData(const void* buffer, std::uint32_t length, std::uint8_t dataType,
                          std::uint8_t qualifier) {
    // Data out is only read: the channel copies it into its own block first.
    return ExecScsi(transferCdb(0x2A, dataType, qualifier, length), const_cast<void*>(buffer), length, kDataOut);
}

} // namespace tovarin::updater
