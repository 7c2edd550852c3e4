// The one thread of this process that calls the driver library: the library serves one calling
// thread per process and its access lock belongs to the thread that took it, so every call from
// any frontend thread is handed over here.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

namespace tovarin::sane {

class DriverThread {
public:
    DriverThread();
    // Runs the tasks still queued, then ends the thread.
    ~DriverThread();
    DriverThread(const DriverThread&) = delete;
    DriverThread& operator=(const DriverThread&) = delete;

    // Queues `task` and returns at once.
    void post(std::function<void()> task);

    // Runs `fn` on the driver thread and returns its result; called on the driver thread itself it
    // runs at once.
    template <typename Fn> auto call(Fn fn) -> std::invoke_result_t<Fn>
    {
        using Result = std::invoke_result_t<Fn>;
        if (onThread())
            return fn();
        std::packaged_task<Result()> task(std::move(fn));
        std::future<Result> done = task.get_future();
        post([&task] { task(); });
        return done.get();
    }

    [[nodiscard]] bool onThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace tovarin::sane
