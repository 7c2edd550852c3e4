// In-process ASPI manager for the updater's tests.
#include "fake_aspi.h"

#include <sys/eventfd.h>

#include <atomic>
#include <chrono>
#include <cstring>

namespace tovarin::updater::testing {

namespace {
// Plays the ASPI manager inside the test process: two plain functions forward the entry points to
// a single shared object. A request is sorted by its first byte; device queries and aborts are
// answered at once, while SCSI commands are left hanging or executed on the caller's thread or a
// worker, depending on switches the tests set beforehand. Execution records the command and
// emulates the flash. A mutex guards the records, and workers must be joined before the state is
// reset.
DWORD fakeSupportInfo() { return FakeAspi::instance().getSupportInfo(); }
DWORD fakeSend(LPSRB srb) { return FakeAspi::instance().send(srb); }
} // namespace

FakeAspi& FakeAspi::instance() {
    static FakeAspi fake;
    return fake;
}

AspiEntryPoints FakeAspi::entryPoints() { return {&fakeSupportInfo, &fakeSend}; }

void FakeAspi::settle() {
    // The caller must not hold mutex_, because a worker needs it to finish execute().
    for (auto& t : pending_) t.join();
    pending_.clear();
}

void FakeAspi::reset() {
    // Comes before the lock, as joining under it would deadlock with a worker; it also keeps a
    // late command out of the cleared lists.
    settle();
    std::lock_guard lock(mutex_);
    supportInfo = 0x0101;
    completion = Completion::Sync;
    failingInquiries = 0;
    hangingInquiries = 0;
    submittedInquiries_ = 0;
    failingSend = 0;
    failFlashInfo = false;
    hangingSend = 0;
    // No read position equals -1, so nothing is corrupted by default.
    corruptReadBackAt = -1;
    submittedSends_ = 0;
    readCursor_ = 0;
    commands.clear();
    deviceTypeQueries.clear();
    flash.clear();
    devices_.clear();
    sends_ = 0;
    inquiries_ = 0;
    setIdentity("TR5200D", "1.34");
}

void FakeAspi::addDevice(std::uint8_t adapter, std::uint8_t target, std::uint8_t type) {
    // Adding the same address again replaces its type.
    devices_[{adapter, target}] = type;
}

void FakeAspi::setIdentity(std::string_view product, std::string_view revision) {
    inquiry_.fill(0);
    inquiry_[0] = 6;
    // Blanks bytes 8 to 35: 8 for the vendor, 16 for the product and 4 for the revision. TR5200D
    // fills bytes 16 to 22 and leaves spaces up to 31; longer texts are cut to their field.
    std::memset(inquiry_.data() + 8, ' ', 28);
    std::memcpy(inquiry_.data() + 8, "TOVARIN", 7);
    std::memcpy(inquiry_.data() + 16, product.data(), std::min<std::size_t>(product.size(), 16));
    std::memcpy(inquiry_.data() + 32, revision.data(), std::min<std::size_t>(revision.size(), 4));
}

std::uint32_t FakeAspi::getSupportInfo() { return supportInfo; }

std::uint32_t FakeAspi::send(void* srb) {
    auto* header = static_cast<BYTE*>(srb);
    if (header[0] == SC_GET_DEV_TYPE) {
        auto* block = static_cast<SRB_GDEVBlock*>(srb);
        std::lock_guard lock(mutex_);
        deviceTypeQueries.emplace_back(block->SRB_HaId, block->SRB_Target);
        const auto it = devices_.find({block->SRB_HaId, block->SRB_Target});
        block->SRB_Status = it == devices_.end() ? SS_NO_DEVICE : SS_COMP;
        block->SRB_DeviceType = it == devices_.end() ? DTYPE_UNKNOWN : it->second;
        return block->SRB_Status;
    }
    if (header[0] == SC_ABORT_SRB) {
        // Only a request the fake keeps hanging is still waiting; it ends as aborted.
        auto* abort = static_cast<SRB_Abort*>(srb);
        auto* target = static_cast<SRB_ExecSCSICmd*>(abort->SRB_ToAbort);
        if (target != nullptr && std::atomic_ref<BYTE>(target->SRB_Status).load() == SS_PENDING)
            std::atomic_ref<BYTE>(target->SRB_Status).store(SS_ABORTED, std::memory_order_release);
        // The abort itself succeeds even when its target is null or has already finished.
        abort->SRB_Status = SS_COMP;
        return SS_COMP;
    }
    auto* cmd = static_cast<SRB_ExecSCSICmd*>(srb);
    cmd->SRB_Status = SS_PENDING;
    if (cmd->CDBByte[0] == 0x12 && hangingInquiries != 0) {
        std::lock_guard lock(mutex_);
        // This switch is a count: with 2, the first two inquiries stay pending and the third is
        // carried out.
        if (++submittedInquiries_ <= hangingInquiries) {
            RecordedCommand rec;
            rec.cdb.assign(cmd->CDBByte, cmd->CDBByte + cmd->SRB_CDBLen);
            commands.push_back(rec);
            return SS_PENDING;
        }
    }
    if (cmd->CDBByte[0] == 0x2A && hangingSend != 0) {
        std::lock_guard lock(mutex_);
        // This one is a position: with 3, only the third write hangs, and those before and after
        // it go on.
        if (++submittedSends_ == hangingSend) {
            RecordedCommand rec;
            rec.cdb.assign(cmd->CDBByte, cmd->CDBByte + cmd->SRB_CDBLen);
            commands.push_back(rec);
            return SS_PENDING;
        }
    }
    switch (completion) {
    case Completion::Sync: {
        const std::uint8_t status = execute(*cmd);
        cmd->SRB_Status = status;
        return status;
    }
    case Completion::Async:
        // The block and its buffer must stay alive until the worker has finished, since only the
        // pointer is captured.
        pending_.emplace_back([this, cmd] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const std::uint8_t status = execute(*cmd);
            // Stored after execute() has filled the buffer, with release order, so a thread that
            // reads the status with acquire order also sees the data. The event follows, so a
            // woken waiter finds the final status.
            std::atomic_ref<BYTE>(cmd->SRB_Status).store(status, std::memory_order_release);
            if (cmd->SRB_Flags & SRB_EVENT_NOTIFY) eventfd_write(static_cast<int>(reinterpret_cast<std::intptr_t>(cmd->SRB_PostProc)), 1);
        });
        return SS_PENDING;
    case Completion::Never: {
        std::lock_guard lock(mutex_);
        // The blank record keeps the count right, but its command bytes are empty and can't be
        // indexed.
        commands.push_back({});
        return SS_PENDING;
    }
    }
    return SS_ERR;
}

// Returns the status instead of storing it, so that send() can publish it once the data is in
// place. Commands are recorded before their outcome is decided, so failed ones are listed too.
std::uint8_t FakeAspi::execute(SRB_ExecSCSICmd& srb) {
    std::lock_guard lock(mutex_);
    RecordedCommand rec;
    rec.cdb.assign(srb.CDBByte, srb.CDBByte + srb.SRB_CDBLen);
    rec.flags = srb.SRB_Flags;
    rec.adapter = srb.SRB_HaId;
    rec.target = srb.SRB_Target;
    rec.senseLength = srb.SRB_SenseLen;
    rec.length = srb.SRB_BufLen;
    rec.eventGiven = (srb.SRB_Flags & SRB_EVENT_NOTIFY) != 0 && srb.SRB_PostProc != nullptr;
    commands.push_back(rec);
    // Writes the whole sense area the block offers, as a manager may.
    std::memset(srb.SenseArea, 0x70, srb.SRB_SenseLen);
    switch (srb.CDBByte[0]) {
    case 0x12:
        if (++inquiries_ <= failingInquiries) return SS_ERR;
        std::memcpy(srb.SRB_BufPointer, inquiry_.data(), std::min<std::size_t>(srb.SRB_BufLen, inquiry_.size()));
        return SS_COMP;
    case 0x28:
        if (srb.CDBByte[2] == 0x6B) { // flash data, from where the last flash information read left it
            // The cursor carries on between commands: two reads of 100 bytes give positions 0 to
            // 99 and 100 to 199. Past the end of the flash, zeros are returned.
            for (std::uint32_t i = 0; i < srb.SRB_BufLen; ++i, ++readCursor_) {
                BYTE b = readCursor_ < flash.size() ? flash[readCursor_] : 0;
                // Flips one bit in the returned copy; the stored flash stays as written.
                if (static_cast<long>(readCursor_) == corruptReadBackAt) b ^= 0x01;
                srb.SRB_BufPointer[i] = b;
            }
            return SS_COMP;
        }
        if (failFlashInfo) return SS_ERR;
        readCursor_ = 0;
        for (std::uint32_t i = 0; i < srb.SRB_BufLen; ++i) srb.SRB_BufPointer[i] = static_cast<BYTE>(i);
        return SS_COMP;
    case 0x2A:
        // Only the write with this number fails, and it adds nothing to the flash; zero never
        // matches because counting starts at 1.
        if (++sends_ == failingSend) return SS_ERR;
        flash.insert(flash.end(), srb.SRB_BufPointer, srb.SRB_BufPointer + srb.SRB_BufLen);
        return SS_COMP;
    default:
        return SS_ERR;
    }
}

} // namespace tovarin::updater::testing
