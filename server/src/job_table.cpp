// The server's scan jobs by their random identifiers.
#include "job_table.h"

#include <sys/random.h>

#include <cstdio>

namespace tovarin::tvscand {

// Makes job identifiers and keeps the jobs in one vector, oldest first, behind a mutex. Lookups
// walk that vector and hand out shared pointers, so a job dropped from the table lives on while a
// caller still holds it. Old finished jobs are dropped only when the list is asked for.
std::string JobTable::newUuid()
{
    std::uint8_t u[16];
    std::size_t got = 0;
    while (got < sizeof u) {
        const ssize_t n = getrandom(u + got, sizeof u - got, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
    }
    // The version goes into the high half of byte 6 and the variant into the top two bits of byte
    // 8: 0xab becomes 0x4b, and 0xff becomes 0xbf.
    u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x40);
    u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
                  u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return out;
}

bool JobTable::wellFormed(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

void JobTable::add(std::shared_ptr<ScanJob> job)
{
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
}

std::shared_ptr<ScanJob> JobTable::find(std::string_view uuid)
{
    std::lock_guard lock(mutex_);
    for (const auto& j : jobs_) {
        if (j->uuid() == uuid)
            return j;
    }
    return nullptr;
}

std::shared_ptr<ScanJob> JobTable::active()
{
    std::lock_guard lock(mutex_);
    for (const auto& j : jobs_) {
        if (!j->finished())
            return j;
    }
    return nullptr;
}

// The caller must hold mutex_; it is not recursive, so it is not locked again here.
void JobTable::expire()
{
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(jobs_, [&](const std::shared_ptr<ScanJob>& j) { return j->finished() && now - j->finishedAt() > keep_; });
    // Beyond a hundred finished jobs the oldest go at once, whatever their age.
    std::size_t finished = 0;
    for (const auto& j : jobs_)
        finished += j->finished() ? 1 : 0;
    // With 103 finished jobs the three nearest the front go; unfinished ones are stepped over and
    // not counted.
    for (auto it = jobs_.begin(); finished > 100 && it != jobs_.end();) {
        if ((*it)->finished()) {
            it = jobs_.erase(it);
            --finished;
        } else {
            ++it;
        }
    }
}

std::vector<std::shared_ptr<ScanJob>> JobTable::list()
{
    std::lock_guard lock(mutex_);
    expire();
    return {jobs_.rbegin(), jobs_.rend()};
}

} // namespace tovarin::tvscand
