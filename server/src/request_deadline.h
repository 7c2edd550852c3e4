// A whole-request deadline: the idle time-out closes a client that sends nothing, but one that sends
// a byte now and then could hold a connection (and its thread) for ever. A request line, headers and
// body that have not all arrived within the limit get the connection shut down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tovarin::tvscand {

class RequestDeadline {
public:
    explicit RequestDeadline(std::chrono::milliseconds limit);
    ~RequestDeadline();
    RequestDeadline(const RequestDeadline&) = delete;
    RequestDeadline& operator=(const RequestDeadline&) = delete;

    // A connection on socket `fd` was accepted: its first request's clock starts.
    void opened(const void* connection, int fd);
    // Its request has arrived whole: no deadline while it is answered.
    void arrived(const void* connection);
    // Its answer is sent; on a kept-alive connection the next request's clock starts.
    void answered(const void* connection);
    // Called before the socket is closed, so the socket is never shut down after its number is reused.
    void closed(const void* connection);

private:
    struct Clock {
        int fd;
        std::chrono::steady_clock::time_point since;
        bool waiting; // for a whole request
    };
    void watch();

    const std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<const void*, Clock> clocks_;
    bool stopping_ = false;
    std::thread watcher_;
};

} // namespace tovarin::tvscand
