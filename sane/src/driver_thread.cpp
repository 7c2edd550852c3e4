// The driver library's calling thread.
#include "driver_thread.h"

#include <csignal>
#include <pthread.h>

namespace tovarin::sane {

DriverThread::DriverThread() : thread_([this] { run(); }) {}

DriverThread::~DriverThread()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void DriverThread::post(std::function<void()> task)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void DriverThread::run()
{
    // The frontend's signals are for its own threads; a write to a pipe whose reader went away
    // fails here with an error instead of a signal.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty())
            return;
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

} // namespace tovarin::sane
