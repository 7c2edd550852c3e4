// Scripted device for server tests.
#include "fake_device.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace tovarin::tvemu::testing {

namespace {

// Answers SCSI commands from a fixed script chosen by the operation code, so tests get the same
// outcome on each run. execute() wraps run() with counters and leaves the answer itself to run().
// The counters live in a FakeStats that the fakes of one factory share, while the stored data and
// the time-out belong to one fake. makeFakeDevice() turns a spec into a device type and hands the
// counters on. Nothing here takes a lock, so stored_ relies on the caller sending one command at a
// time.
class FakeDevice final : public scsi::Endpoint {
public:
    FakeDevice(std::uint8_t type, std::shared_ptr<FakeStats> stats) : type_(type), stats_(std::move(stats)) {}

    scsi::Outcome execute(std::span<const std::uint8_t> cdb, scsi::Direction direction,
                          std::span<std::uint8_t> data) override {
        // Raises the maximum to the number now inside execute(). A failed exchange reloads seen,
        // so the loop ends once another thread has stored at least as much: with now 2 and seen 1
        // it writes 2, or stops if 3 got there first.
        int now = ++stats_->executing;
        int seen = stats_->maxExecuting;
        while (now > seen && !stats_->maxExecuting.compare_exchange_weak(seen, now)) {
        }
        ++stats_->commands;
        auto outcome = run(cdb, direction, data);
        --stats_->executing;
        return outcome;
    }
    scsi::Address address() const override { return {}; }
    void setTimeout(std::chrono::milliseconds timeout) override { timeout_ = timeout; }
    std::chrono::milliseconds timeout() const override { return timeout_; }

private:
    scsi::Outcome run(std::span<const std::uint8_t> cdb, scsi::Direction direction, std::span<std::uint8_t> data) {
        scsi::Outcome o;
        switch (cdb[0]) {
        case 0x12: {
            std::array<std::uint8_t, 36> inq{};
            inq[0] = type_;
            std::memcpy(&inq[8], "TOVARIN FAKE            ", 24);
            o.transferred = std::min(data.size(), inq.size());
            std::copy_n(inq.begin(), o.transferred, data.begin());
            return o;
        }
        case 0x2A:
            // Replaces what an earlier send left, so a later 0x28 returns the last data only, cut
            // to the shorter of the two sizes.
            stored_.assign(data.begin(), data.end());
            o.transferred = data.size();
            return o;
        case 0x28:
            o.transferred = std::min(data.size(), stored_.size());
            std::copy_n(stored_.begin(), o.transferred, data.begin());
            return o;
        case kOpCheckCondition:
            o.status = 2;
            o.senseLength = 18;
            o.sense[0] = 0x70;
            o.sense[2] = 0x02;
            o.sense[7] = 10;
            o.sense[12] = 0x04;
            o.sense[13] = 0x01;
            return o;
        // Returns at once with the time-out result; no time passes here.
        case kOpNeverComplete: o.transport = scsi::Transport::TimedOut; return o;
        case kOpHostError: o.transport = scsi::Transport::Error; return o;
        case kOpNoDevice: o.transport = scsi::Transport::NoDevice; return o;
        case kOpShortRead:
            o.transferred = data.size() / 2;
            std::fill_n(data.begin(), o.transferred, 0x5A);
            return o;
        case kOpSlow: std::this_thread::sleep_for(std::chrono::milliseconds(50)); return o;
        default: (void)direction; return o;
        }
    }

    std::uint8_t type_;
    std::shared_ptr<FakeStats> stats_;
    std::vector<std::uint8_t> stored_;
    std::chrono::milliseconds timeout_{60000};
};

} // namespace

std::unique_ptr<scsi::Endpoint> makeFakeDevice(std::string_view spec, std::string& error,
                                               const std::shared_ptr<FakeStats>& stats) {
    std::uint8_t type;
    if (spec == "scanner")
        type = 6;
    else if (spec == "disk")
        type = 0;
    else {
        // "broken" has no branch of its own and ends here like any unknown spec, before created is
        // counted.
        error = "unknown fake \"" + std::string(spec) + "\"";
        return nullptr;
    }
    ++stats->created;
    return std::make_unique<FakeDevice>(type, stats);
}

} // namespace tovarin::tvemu::testing
