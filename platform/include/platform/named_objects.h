// Named cross-process objects: recursive robust mutex, event and shared counter.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tovarin::platform {

enum class WaitResult { Signalled, TimedOut, Abandoned, Error };

// Names are free text (they may contain spaces); each maps to a POSIX shared-memory object private
// to the user ("/tovarin-<uid>-<kind>-<hex of name>", mode 0600). Only an object of the calling
// user's own is used: when another user has made one of that name, create and open return nullptr
// and traceNote() says who owns it. Objects live while any process maps them;
// the last close of the last holder does not unlink, so a name can be reopened later; unlinkAll
// is for tests. A wait of std::chrono::milliseconds::max() has no time limit (INFINITE); a
// negative one counts as 0.

class NamedMutex {
public:
    // Opens the mutex, creating it when missing. `created` tells whether this call created it
    // (CreateMutex with ERROR_ALREADY_EXISTS). Returns nullptr on a system error.
    static std::unique_ptr<NamedMutex> create(std::string_view name, bool* created = nullptr);
    // Opens an existing mutex only; nullptr when it does not exist.
    static std::unique_ptr<NamedMutex> open(std::string_view name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Recursive: ownership is counted per thread. Abandoned means the previous owner died holding
    // it; the caller owns the mutex then (count 1), exactly as after Signalled.
    [[nodiscard]] WaitResult wait(std::chrono::milliseconds timeout);
    // Gives one level of ownership back; false when the calling thread does not own it.
    bool release();

    static void unlink(std::string_view name);

    struct Impl;

private:
    explicit NamedMutex(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A manual- or auto-reset event, as CreateEvent.
class NamedEvent {
public:
    static std::unique_ptr<NamedEvent> create(std::string_view name, bool manualReset, bool initialState,
                                              bool* created = nullptr);
    static std::unique_ptr<NamedEvent> open(std::string_view name);
    ~NamedEvent();
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    void set();
    void reset();
    [[nodiscard]] WaitResult wait(std::chrono::milliseconds timeout);

    static void unlink(std::string_view name);

    struct Impl;

private:
    explicit NamedEvent(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A 32-bit counter in memory shared by every process that opens the same name, changed only
// atomically (the data section shared by all processes that load a library).
class SharedCounter {
public:
    static std::unique_ptr<SharedCounter> open(std::string_view name);
    ~SharedCounter();
    SharedCounter(const SharedCounter&) = delete;
    SharedCounter& operator=(const SharedCounter&) = delete;

    std::int32_t increment(); // returns the new value
    std::int32_t decrement(); // returns the new value
    [[nodiscard]] std::int32_t value() const;

    static void unlink(std::string_view name);

    struct Impl;

private:
    explicit SharedCounter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A few 64-bit words in memory shared by every process that opens the same name, zero when first
// made; for small records that several processes read and change under a lock of their own.
class SharedRecord {
public:
    static constexpr int kWords = 4;
    static std::unique_ptr<SharedRecord> open(std::string_view name);
    ~SharedRecord();
    SharedRecord(const SharedRecord&) = delete;
    SharedRecord& operator=(const SharedRecord&) = delete;

    [[nodiscard]] std::int64_t load(int word) const;
    void store(int word, std::int64_t value);

    static void unlink(std::string_view name);

    struct Impl;

private:
    explicit SharedRecord(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A mark that many processes may hold together (shared) or one alone (exclusive), given up when
// the holder drops it or ends in any way (a file lock on a shared-memory object of the name).
class UseMark {
public:
    enum class Mode { Shared, Exclusive };
    enum class Outcome { Taken, HeldByOthers, Error };
    // Never waits: HeldByOthers when a conflicting mark is held.
    static std::unique_ptr<UseMark> take(std::string_view name, Mode mode, Outcome* outcome = nullptr);
    ~UseMark();
    UseMark(const UseMark&) = delete;
    UseMark& operator=(const UseMark&) = delete;

    static void unlink(std::string_view name);

    struct Impl;

private:
    explicit UseMark(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace tovarin::platform
