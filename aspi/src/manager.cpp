// Request handling of the ASPI manager: one channel (device connection and worker) per target.
#include "manager.h"

#include "platform/locations.h"
#include "scsi/socket_endpoint.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>
#include <thread>

namespace tovarin::aspi {

namespace {

using Clock = std::chrono::steady_clock;
using PostProcedure = void (*)(void*);

constexpr const char kManagerId[] = "TOVARIN ASPI32";

// Operation codes whose data direction is fixed, for requests that leave it to the manager.
struct OpcodeDirection {
    BYTE opcode;
    scsi::Direction direction;
};
constexpr OpcodeDirection kOpcodeDirections[] = {
    {0x00, scsi::Direction::None}, // TEST UNIT READY
    {0x03, scsi::Direction::In},   // REQUEST SENSE
    {0x08, scsi::Direction::In},   // READ(6): the scanner's status byte
    {0x0A, scsi::Direction::Out},  // WRITE(6)
    {0x12, scsi::Direction::In},   // INQUIRY
    {0x15, scsi::Direction::Out},  // MODE SELECT(6)
    {0x16, scsi::Direction::None}, // RESERVE UNIT
    {0x17, scsi::Direction::None}, // RELEASE UNIT
    {0x1A, scsi::Direction::In},   // MODE SENSE(6)
    {0x1B, scsi::Direction::Out},  // SCAN: the window list
    {0x1C, scsi::Direction::In},   // RECEIVE DIAGNOSTIC RESULTS
    {0x1D, scsi::Direction::Out},  // SEND DIAGNOSTIC
    {0x24, scsi::Direction::Out},  // SET WINDOW
    {0x25, scsi::Direction::In},   // GET WINDOW
    {0x28, scsi::Direction::In},   // READ(10)
    {0x2A, scsi::Direction::Out},  // SEND(10)
    {0x31, scsi::Direction::None}, // OBJECT POSITION
    {0x34, scsi::Direction::In},   // GET DATA BUFFER STATUS
    {0x3B, scsi::Direction::Out},  // WRITE BUFFER
    {0x3C, scsi::Direction::In},   // READ BUFFER
};

std::chrono::milliseconds envMilliseconds(const char* name, std::chrono::milliseconds fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    if (*end != '\0' || n < 0) return fallback;
    return std::chrono::milliseconds(n);
}

BYTE loadStatus(const BYTE& status) { return std::atomic_ref<const BYTE>(status).load(std::memory_order_acquire); }
void storeStatus(BYTE& status, BYTE value) { std::atomic_ref<BYTE>(status).store(value, std::memory_order_release); }

} // namespace

scsi::Direction directionFor(BYTE flags, BYTE opcode, DWORD bufferLength) {
    if (bufferLength == 0) return scsi::Direction::None;
    const bool in = (flags & SRB_DIR_IN) != 0, out = (flags & SRB_DIR_OUT) != 0;
    if (in && out) return scsi::Direction::None;
    if (in) return scsi::Direction::In;
    if (out) return scsi::Direction::Out;
    for (const auto& entry : kOpcodeDirections)
        if (entry.opcode == opcode) return entry.direction;
    // Unknown commands read: that way no host memory is ever sent to a device by guesswork.
    return scsi::Direction::In;
}

Settings Settings::fromEnvironment() {
    Settings s;
    const char* async = std::getenv("TOVARIN_ASPI_ASYNC");
    s.async = async != nullptr && std::string_view(async) != "" && std::string_view(async) != "0";
    s.asyncDelay = envMilliseconds("TOVARIN_ASPI_ASYNC_DELAY_MS", s.asyncDelay);
    s.timeout = envMilliseconds("TOVARIN_ASPI_TIMEOUT_MS", s.timeout);
    if (const char* v = std::getenv("TOVARIN_ASPI_SG_CLASS_DIR")) s.sgClassDir = v;
    if (const char* v = std::getenv("TOVARIN_ASPI_SG_DEV_DIR")) s.sgDevDir = v;
    s.deviceDir = platform::deviceDir();
    return s;
}

// Everything about one execute request that is read from the block at submission: once the status
// is stored the caller may refill the block, so completion must not read it again.
struct Job {
    SRB_ExecSCSICmd* srb = nullptr;
    std::array<std::uint8_t, 16> cdb{};
    std::uint8_t cdbLength = 0;
    scsi::Direction direction = scsi::Direction::None;
    std::span<std::uint8_t> data;
    BYTE flags = 0;
    BYTE senseLength = 0;
    void* postProc = nullptr;
    std::chrono::milliseconds timeout{0};
    Clock::time_point notBefore;
};

namespace {

void notify(const Job& job) {
    if ((job.flags & SRB_EVENT_NOTIFY) != 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(ASPI_POSTPROC_TO_EVENT(job.postProc), &one, sizeof one);
    } else if ((job.flags & SRB_POSTING) != 0 && job.postProc != nullptr) {
        reinterpret_cast<PostProcedure>(job.postProc)(job.srb);
    }
}

void finish(const Job& job, BYTE status, BYTE hostStatus, BYTE targetStatus) {
    job.srb->SRB_HaStat = hostStatus;
    job.srb->SRB_TargStat = targetStatus;
    storeStatus(job.srb->SRB_Status, status);
    notify(job);
}

// Fills the block from the outcome. A command the target never completed stays pending.
void complete(const Job& job, const scsi::Outcome& o) {
    switch (o.transport) {
    case scsi::Transport::TimedOut: return;
    case scsi::Transport::NoDevice: finish(job, SS_NO_DEVICE, HASTAT_SEL_TO, 0); return;
    case scsi::Transport::Error: finish(job, SS_ERR, HASTAT_BUS_FREE, 0); return;
    case scsi::Transport::Ok: break;
    }
    if (o.status == STATUS_CHKCOND && job.senseLength > 0) {
        // The caller laid out SRB_SenseLen bytes from the sense field on; what the target did not
        // send is cleared so no earlier sense lingers.
        auto* sense = reinterpret_cast<BYTE*>(job.srb) + offsetof(SRB_ExecSCSICmd, SenseArea);
        std::size_t n = std::min<std::size_t>(o.senseLength, job.senseLength);
        std::memcpy(sense, o.sense.data(), n);
        std::memset(sense + n, 0, job.senseLength - n);
    }
    if (o.status != STATUS_GOOD) {
        finish(job, SS_ERR, HASTAT_OK, o.status);
        return;
    }
    if (o.transferred < job.data.size()) {
        if ((job.flags & SRB_ENABLE_RESIDUAL_COUNT) != 0) {
            job.srb->SRB_BufLen = static_cast<DWORD>(job.data.size() - o.transferred);
            finish(job, SS_COMP, HASTAT_OK, STATUS_GOOD);
        } else {
            finish(job, SS_ERR, HASTAT_DO_DU, STATUS_GOOD);
        }
        return;
    }
    finish(job, SS_COMP, HASTAT_OK, STATUS_GOOD);
}

} // namespace

// One target: its endpoint, opened on first use and again after a broken connection, and the
// worker that completes asynchronous requests in order.
class Channel {
public:
    Channel(AdapterInfo adapter, TargetInfo target) : adapter_(std::move(adapter)), target_(std::move(target)) {}
    // A channel for addresses where nothing answers: every request ends in "no device", in the
    // mode (synchronous or not) of any other request.
    Channel() : absent_(true) {}
    ~Channel() { shutdown(); }

    // Completion (event, post procedure) happens after the device lock is given back, so that a
    // post procedure may send the next request at once.
    void runNow(const Job& job) {
        scsi::Outcome outcome;
        {
            std::lock_guard lock(deviceLock_);
            outcome = run(job);
        }
        complete(job, outcome);
    }

    void enqueue(Job job) {
        std::lock_guard lock(queueLock_);
        if (stopping_) return;
        if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
        queue_.push_back(job);
        wake_.notify_all();
    }

    // Removes a request that has not started; true when it was found.
    bool abort(const void* srb) {
        Job job;
        {
            std::lock_guard lock(queueLock_);
            auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Job& j) { return j.srb == srb; });
            if (it == queue_.end()) return false;
            job = *it;
            queue_.erase(it);
        }
        finish(job, SS_ABORTED, HASTAT_OK, STATUS_GOOD);
        return true;
    }

    void shutdown() {
        {
            std::lock_guard lock(queueLock_);
            stopping_ = true;
            queue_.clear();
            wake_.notify_all();
        }
        {
            std::lock_guard lock(cancelLock_);
            if (cancellable_ != nullptr) cancellable_->cancel();
        }
        if (worker_.joinable()) worker_.join();
    }

private:
    scsi::Outcome run(const Job& job) {
        if (absent_) return scsi::Outcome{scsi::Transport::NoDevice};
        if (!endpoint_) {
            endpoint_ = openTarget(adapter_, target_);
            std::lock_guard lock(cancelLock_);
            cancellable_ = dynamic_cast<scsi::SocketEndpoint*>(endpoint_.get());
        }
        if (!endpoint_) return scsi::Outcome{scsi::Transport::NoDevice};
        endpoint_->setTimeout(job.timeout);
        auto outcome = endpoint_->execute(std::span(job.cdb).first(job.cdbLength), job.direction, job.data);
        if (outcome.transport == scsi::Transport::Error) {
            // The connection broke (a restarted server, say): the next request opens it again.
            std::lock_guard lock(cancelLock_);
            cancellable_ = nullptr;
            endpoint_.reset();
        }
        return outcome;
    }

    void work() {
        std::unique_lock lock(queueLock_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            // Held back a little, so that the caller sees the request pending before it completes.
            auto due = queue_.front().notBefore;
            if (Clock::now() < due) {
                wake_.wait_until(lock, due);
                continue;
            }
            Job job = queue_.front();
            queue_.pop_front();
            lock.unlock();
            runNow(job);
            lock.lock();
        }
    }

    AdapterInfo adapter_;
    TargetInfo target_;
    bool absent_ = false;
    std::mutex deviceLock_;
    std::unique_ptr<scsi::Endpoint> endpoint_;
    std::mutex cancelLock_;
    scsi::SocketEndpoint* cancellable_ = nullptr;
    std::mutex queueLock_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::thread worker_;
};

Manager::Manager() = default;

Manager::~Manager() {
    for (auto& [key, channel] : channels_) channel->shutdown();
    if (absent_) absent_->shutdown();
}

Manager& Manager::instance() {
    static Manager manager;
    return manager;
}

void Manager::rescan(const Settings& settings) {
    adapters_ = scanScsiGeneric(settings.sgClassDir, settings.sgDevDir);
    auto buses = scanVirtualBuses(settings.deviceDir);
    adapters_.insert(adapters_.end(), std::make_move_iterator(buses.begin()), std::make_move_iterator(buses.end()));
    // The block's adapter field is one byte.
    if (adapters_.size() > 255) adapters_.resize(255);
    scanned_ = true;
}

DWORD Manager::supportInfo() {
    auto settings = Settings::fromEnvironment();
    std::lock_guard lock(lock_);
    rescan(settings);
    if (adapters_.empty()) return DWORD{SS_NO_ADAPTERS} << 8;
    return (DWORD{SS_COMP} << 8) | static_cast<DWORD>(adapters_.size());
}

DWORD Manager::send(void* block) {
    if (block == nullptr) return SS_INVALID_SRB;
    auto* header = static_cast<BYTE*>(block);
    {
        std::lock_guard lock(lock_);
        if (!scanned_) rescan(Settings::fromEnvironment());
    }
    switch (header[0]) {
    case SC_HA_INQUIRY: return hostAdapterInquiry(*static_cast<SRB_HAInquiry*>(block));
    case SC_GET_DEV_TYPE: return deviceType(*static_cast<SRB_GDEVBlock*>(block));
    case SC_EXEC_SCSI_CMD: return execute(*static_cast<SRB_ExecSCSICmd*>(block));
    case SC_ABORT_SRB: return abort(*static_cast<SRB_Abort*>(block));
    default: storeStatus(header[1], SS_INVALID_CMD); return SS_INVALID_CMD;
    }
}

DWORD Manager::hostAdapterInquiry(SRB_HAInquiry& srb) {
    std::lock_guard lock(lock_);
    if (srb.SRB_HaId >= adapters_.size()) {
        storeStatus(srb.SRB_Status, SS_INVALID_HA);
        return SS_INVALID_HA;
    }
    const auto& adapter = adapters_[srb.SRB_HaId];
    srb.HA_Count = static_cast<BYTE>(adapters_.size());
    srb.HA_SCSI_ID = 7;
    std::memset(srb.HA_ManagerId, ' ', sizeof srb.HA_ManagerId);
    std::memcpy(srb.HA_ManagerId, kManagerId, sizeof kManagerId - 1);
    std::string id = (adapter.kind == AdapterInfo::Kind::VirtualBus ? "virtual bus " : "scsi host ") +
                     std::to_string(adapter.number);
    std::memset(srb.HA_Identifier, ' ', sizeof srb.HA_Identifier);
    std::memcpy(srb.HA_Identifier, id.data(), std::min(id.size(), sizeof srb.HA_Identifier));
    std::memset(srb.HA_Unique, 0, sizeof srb.HA_Unique);
    // Unique bytes: 0-1 buffer alignment mask, 3 targets on the bus, 4-7 largest transfer.
    srb.HA_Unique[3] = adapter.maxTargets;
    const DWORD maxTransfer = 0x00FFFFFF;
    std::memcpy(&srb.HA_Unique[4], &maxTransfer, sizeof maxTransfer);
    storeStatus(srb.SRB_Status, SS_COMP);
    return SS_COMP;
}

DWORD Manager::deviceType(SRB_GDEVBlock& srb) {
    std::lock_guard lock(lock_);
    if (srb.SRB_HaId >= adapters_.size()) {
        storeStatus(srb.SRB_Status, SS_INVALID_HA);
        return SS_INVALID_HA;
    }
    for (const auto& t : adapters_[srb.SRB_HaId].targets)
        if (t.target == srb.SRB_Target && t.lun == srb.SRB_Lun) {
            srb.SRB_DeviceType = t.deviceType;
            storeStatus(srb.SRB_Status, SS_COMP);
            return SS_COMP;
        }
    srb.SRB_DeviceType = DTYPE_UNKNOWN;
    storeStatus(srb.SRB_Status, SS_NO_DEVICE);
    return SS_NO_DEVICE;
}

std::shared_ptr<Channel> Manager::channelFor(const AdapterInfo& adapter, const TargetInfo& target) {
    std::string key = adapter.key() + ":" + std::to_string(target.target) + ":" + std::to_string(target.lun);
    auto& channel = channels_[key];
    if (!channel) channel = std::make_shared<Channel>(adapter, target);
    return channel;
}

DWORD Manager::execute(SRB_ExecSCSICmd& srb) {
    const auto settings = Settings::fromEnvironment();
    srb.SRB_HaStat = 0;
    srb.SRB_TargStat = 0;
    auto reject = [&](BYTE status) {
        storeStatus(srb.SRB_Status, status);
        return DWORD{status};
    };
    const bool badNotify = (srb.SRB_Flags & SRB_EVENT_NOTIFY) != 0 && (srb.SRB_Flags & SRB_POSTING) != 0;
    if (srb.SRB_CDBLen == 0 || srb.SRB_CDBLen > sizeof srb.CDBByte || badNotify ||
        (srb.SRB_BufLen > 0 && srb.SRB_BufPointer == nullptr))
        return reject(SS_INVALID_SRB);

    Job job;
    job.srb = &srb;
    job.cdbLength = srb.SRB_CDBLen;
    std::copy_n(srb.CDBByte, srb.SRB_CDBLen, job.cdb.begin());
    job.direction = directionFor(srb.SRB_Flags, srb.CDBByte[0], srb.SRB_BufLen);
    if (job.direction != scsi::Direction::None) job.data = std::span(srb.SRB_BufPointer, srb.SRB_BufLen);
    job.flags = srb.SRB_Flags;
    job.senseLength = srb.SRB_SenseLen;
    job.postProc = srb.SRB_PostProc;
    job.timeout = settings.timeout;
    job.notBefore = Clock::now() + settings.asyncDelay;

    std::shared_ptr<Channel> channel;
    {
        std::lock_guard lock(lock_);
        if (srb.SRB_HaId >= adapters_.size()) return reject(SS_INVALID_HA);
        const auto& adapter = adapters_[srb.SRB_HaId];
        for (const auto& t : adapter.targets)
            if (t.target == srb.SRB_Target && t.lun == srb.SRB_Lun) channel = channelFor(adapter, t);
    }
    if (!channel) {
        std::lock_guard lock(lock_);
        if (!absent_) absent_ = std::make_shared<Channel>();
        channel = absent_;
    }
    storeStatus(srb.SRB_Status, SS_PENDING);
    if (settings.async) {
        channel->enqueue(job);
        return SS_PENDING;
    }
    channel->runNow(job);
    return loadStatus(srb.SRB_Status);
}

DWORD Manager::abort(SRB_Abort& srb) {
    std::vector<std::shared_ptr<Channel>> channels;
    {
        std::lock_guard lock(lock_);
        if (srb.SRB_HaId >= adapters_.size()) {
            storeStatus(srb.SRB_Status, SS_INVALID_HA);
            return SS_INVALID_HA;
        }
        for (auto& [key, channel] : channels_) channels.push_back(channel);
        if (absent_) channels.push_back(absent_);
    }
    for (auto& channel : channels)
        if (srb.SRB_ToAbort != nullptr && channel->abort(srb.SRB_ToAbort)) {
            storeStatus(srb.SRB_Status, SS_COMP);
            return SS_COMP;
        }
    storeStatus(srb.SRB_Status, SS_ABORT_FAIL);
    return SS_ABORT_FAIL;
}

} // namespace tovarin::aspi
