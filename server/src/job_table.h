// The server's scan jobs by their random identifiers; finished ones are kept for a while.
#pragma once

#include "scan_job.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tovarin::tvscand {

class JobTable {
public:
    explicit JobTable(std::chrono::seconds keep) : keep_(keep) {}

    // A new random (version 4) UUID from the kernel's generator.
    static std::string newUuid();
    // Whether `text` has the form of a UUID (lower-case hexadecimal), so that it may name a job.
    static bool wellFormed(std::string_view text);

    void add(std::shared_ptr<ScanJob> job);
    [[nodiscard]] std::shared_ptr<ScanJob> find(std::string_view uuid);
    // The job still running, if any.
    [[nodiscard]] std::shared_ptr<ScanJob> active();
    // Every job listed, newest first; drops finished jobs older than the keeping time first.
    [[nodiscard]] std::vector<std::shared_ptr<ScanJob>> list();

private:
    void expire();
    const std::chrono::seconds keep_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<ScanJob>> jobs_; // oldest first
};

} // namespace tovarin::tvscand
