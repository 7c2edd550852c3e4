// An in-process ASPI manager for the link tests.
#include "fake_aspi.h"

#include "link/transport.h"

#include <atomic>
#include <cstring>
#include <unistd.h>

namespace tovarin::link::testing {
namespace {

// The ASPI entry points are plain functions without a context argument, so they reach the object
// through this pointer. Only one FakeAspi can be in use at a time.
FakeAspi* current = nullptr;

// The direction is derived from the opcode because the request flags cannot supply it: on the NT
// family the driver leaves them at 0. Opcodes not listed count as data-out.
scsi::Direction directionOf(std::uint8_t opcode, DWORD length) {
    if (length == 0) return scsi::Direction::None;
    switch (opcode) {
    case 0x03:
    case 0x08:
    case 0x12:
    case 0x28: return scsi::Direction::In;
    default: return scsi::Direction::Out;
    }
}

} // namespace

FakeAspi::FakeAspi() { current = this; }

FakeAspi::~FakeAspi() {
    // Workers use the object and its devices, so they have to finish before it goes away.
    for (auto& w : workers_) w.join();
    current = nullptr;
}

int FakeAspi::install() { return InstallAspiEntryPoints(&FakeAspi::getSupportInfo, &FakeAspi::sendCommand); }

DWORD FakeAspi::getSupportInfo() { return current->supportInfo; }

DWORD FakeAspi::sendCommand(LPSRB raw) {
    auto* srb = static_cast<SRB_ExecSCSICmd*>(raw);
    FakeAspi& self = *current;
    SubmittedRequest s;
    s.block = srb;
    s.flags = srb->SRB_Flags;
    s.haId = srb->SRB_HaId;
    s.target = srb->SRB_Target;
    s.bufLen = srb->SRB_BufLen;
    s.senseLen = srb->SRB_SenseLen;
    s.cdbLen = srb->SRB_CDBLen;
    s.postProc = srb->SRB_PostProc;
    // The fields are copied before anything completes, so the record shows the request as
    // submitted even if the driver reuses the block later.
    s.cdb.assign(srb->CDBByte, srb->CDBByte + srb->SRB_CDBLen);
    self.submitted.push_back(s);
    switch (self.completion) {
    case Completion::Immediate: self.complete(srb); break;
    case Completion::Later:
        // The worker keeps only the block's address, so the driver must leave the block alive
        // until the delay has passed.
        self.workers_.emplace_back([&self, srb] {
            std::this_thread::sleep_for(self.delay);
            self.complete(srb);
        });
        break;
    case Completion::Never: {
        std::lock_guard lock(self.mutex_);
        self.held_.push_back(srb);
        break;
    }
    }
    // A worker may be storing the status at this moment, hence the atomic read. A request
    // completed immediately returns its final status here.
    return std::atomic_ref<BYTE>(srb->SRB_Status).load();
}

void FakeAspi::completeHeld() {
    std::vector<SRB_ExecSCSICmd*> held;
    {
        std::lock_guard lock(mutex_);
        // The list is taken under the lock and completed outside it, and a second call finds
        // nothing left to complete.
        held.swap(held_);
    }
    for (auto* srb : held) complete(srb);
}

void FakeAspi::execute(SRB_ExecSCSICmd* srb) {
    if (verdict) {
        verdict(*srb);
        return;
    }
    auto it = devices.find({srb->SRB_HaId, srb->SRB_Target});
    if (it == devices.end()) {
        srb->SRB_HaStat = HASTAT_SEL_TO;
        // The status is stored last, with release order, so that a driver polling it finds the
        // other result fields already filled in.
        std::atomic_ref<BYTE>(srb->SRB_Status).store(SS_NO_DEVICE, std::memory_order_release);
        return;
    }
    const std::span<const std::uint8_t> cdb(srb->CDBByte, srb->SRB_CDBLen);
    const std::span<std::uint8_t> data(srb->SRB_BufPointer, srb->SRB_BufLen);
    const scsi::Outcome out = it->second->execute(cdb, directionOf(cdb[0], srb->SRB_BufLen), data);
    BYTE status = SS_COMP;
    if (out.transport == scsi::Transport::NoDevice) {
        status = SS_NO_DEVICE;
    } else if (!out.good()) {
        status = SS_ERR;
        srb->SRB_TargStat = out.status;
        // Copies the smaller of the two sizes: 18 sense bytes into a 22-byte area copies 18.
        std::memcpy(srb->SenseArea, out.sense.data(), std::min<std::size_t>(out.senseLength, srb->SRB_SenseLen));
    }
    std::atomic_ref<BYTE>(srb->SRB_Status).store(status, std::memory_order_release);
}

void FakeAspi::complete(SRB_ExecSCSICmd* srb) {
    // Both values are read before execute(), because once the status is published the driver may
    // already be reusing the block.
    void* post = srb->SRB_PostProc;
    const bool notify = (srb->SRB_Flags & SRB_EVENT_NOTIFY) != 0;
    execute(srb);
    if (notify) {
        // An eventfd accepts writes of exactly 8 bytes, hence the 64-bit value.
        const std::uint64_t one = 1;
        const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(post));
        [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
    }
}

} // namespace tovarin::link::testing
