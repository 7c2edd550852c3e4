// Named cross-process mutex, event and counter, each a small block in POSIX shared memory.
#include "platform/named_objects.h"

#include "platform/message_sink.h"
#include "platform/unique_fd.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tovarin::platform {

namespace {

constexpr std::uint32_t readyMagic = 0x54564e31; // written last by the creator

struct MutexBlock {
    std::atomic<std::uint32_t> ready;
    pthread_mutex_t mutex; // robust, process-shared, not recursive: we count ourselves
    std::atomic<std::int32_t> ownerPid;
    std::atomic<std::int32_t> ownerTid;
    std::uint32_t count; // only touched by the owner
};

struct EventBlock {
    std::atomic<std::uint32_t> ready;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    std::uint32_t manualReset;
    std::uint32_t signalled;
};

struct CounterBlock {
    std::atomic<std::int32_t> value; // zero-filled on creation, so it needs no set-up
};

static_assert(std::atomic<std::int32_t>::is_always_lock_free &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "shared counters must not need a process-local lock");

std::string objectName(std::string_view kind, std::string_view name) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "/tovarin-" + std::to_string(::geteuid()) + "-" + std::string(kind) + "-";
    if (name.size() <= 100) {
        for (const char c : name) {
            out.push_back(digits[static_cast<unsigned char>(c) >> 4]);
            out.push_back(digits[static_cast<unsigned char>(c) & 15]);
        }
        return out;
    }
    // Too long for a file name: a 64-bit FNV-1a digest stands for it.
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : name)
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    out.push_back('h');
    for (int shift = 60; shift >= 0; shift -= 4)
        out.push_back(digits[(h >> shift) & 15]);
    return out;
}

// Says that the object at `path` is not ours and cannot be used, naming its owner.
void refuseForeign(const std::string& path, uid_t owner) {
    traceNote("named object " + path + " belongs to user " + std::to_string(owner) + ", not to this user (" +
              std::to_string(::geteuid()) + "); another user has taken its name, so it is not used");
}

// The owner of an existing object we may not open, when it can be seen.
bool foreignOwner(const std::string& path, uid_t& owner) {
    struct stat st {};
    if (::stat(("/dev/shm" + path).c_str(), &st) != 0 || st.st_uid == ::geteuid()) return false;
    owner = st.st_uid;
    return true;
}

// One mapping per object per process, shared by every handle the process opens on it, so a
// robust mutex is always locked and unlocked at the same address.
struct Mapping {
    void* address = nullptr;
    std::size_t size = 0;
    bool (*busy)(void*) = nullptr; // true: must stay mapped (a thread here still holds a lock in it)
    ~Mapping() {
        if (address != nullptr && !(busy != nullptr && busy(address))) ::munmap(address, size);
    }
};

std::mutex cacheMutex;
std::map<std::string, std::weak_ptr<Mapping>>& cache() {
    static std::map<std::string, std::weak_ptr<Mapping>> c;
    return c;
}

timespec deadlineAfter(std::chrono::milliseconds timeout) {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const auto ms = std::max<std::int64_t>(0, timeout.count());
    ts.tv_sec += static_cast<time_t>(ms / 1000);
    ts.tv_nsec += static_cast<long>((ms % 1000) * 1000000);
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

bool isInfinite(std::chrono::milliseconds timeout) {
    return timeout == std::chrono::milliseconds::max();
}

bool initRobustMutex(pthread_mutex_t* m) {
    pthread_mutexattr_t attr;
    if (::pthread_mutexattr_init(&attr) != 0) return false;
    const bool ok = ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
                    ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                    ::pthread_mutex_init(m, &attr) == 0;
    ::pthread_mutexattr_destroy(&attr);
    return ok;
}

// Maps the named block, creating and initialising it when `create` and it is missing. Creation
// is race-free: only the process whose O_EXCL open succeeds initialises; the others wait for the
// ready mark. `init` returns false when the block cannot be set up.
template <typename Block>
std::shared_ptr<Mapping> mapBlockAt(const std::string& path, bool create,
                                    const std::function<bool(Block*)>& init, bool* created,
                                    bool (*busy)(void*), bool& foreign) {
    foreign = false;
    if (created != nullptr) *created = false;
    if (auto existing = cache()[path].lock()) return existing;

    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd fd;
        bool mine = false;
        if (create) {
            fd.reset(::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            mine = fd.isValid();
            if (!fd && errno != EEXIST) return nullptr;
        }
        if (!fd) fd.reset(::shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == ENOENT && create) continue; // unlinked between the two opens
            if (uid_t owner = 0; errno == EACCES && foreignOwner(path, owner)) {
                refuseForeign(path, owner);
                foreign = true;
            } else if (errno == ELOOP || errno == EISDIR || errno == ENOTDIR || errno == EACCES) {
                // A link or a folder in the name's place: somebody else's doing, never ours.
                traceNote("named object " + path + " is taken by something that is not a shared object (" +
                          std::strerror(errno) + "); it is not used");
                foreign = true;
            }
            return nullptr;
        }
        // The name carries our uid, but anyone may make a shared-memory object of any name: only an
        // object of our own is used, and one of another user is reported as exactly that.
        struct stat owned {};
        if (::fstat(fd.get(), &owned) != 0) return nullptr;
        if (owned.st_uid != ::geteuid() || !S_ISREG(owned.st_mode)) {
            refuseForeign(path, owned.st_uid);
            foreign = true;
            return nullptr;
        }
        if (mine && ::ftruncate(fd.get(), sizeof(Block)) != 0) {
            ::shm_unlink(path.c_str());
            return nullptr;
        }
        // An opener may arrive before the creator has sized and initialised the block.
        bool ready = false;
        auto mapping = std::make_shared<Mapping>();
        mapping->size = sizeof(Block);
        mapping->busy = busy;
        for (int waited = 0; waited < 2000 && !ready; ++waited) {
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0) return nullptr;
            if (static_cast<std::size_t>(st.st_size) >= sizeof(Block)) {
                if (mapping->address == nullptr) {
                    void* a = ::mmap(nullptr, sizeof(Block), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
                    if (a == MAP_FAILED) return nullptr;
                    mapping->address = a;
                }
                auto* block = static_cast<Block*>(mapping->address);
                if (mine) {
                    if (init && !init(block)) {
                        ::shm_unlink(path.c_str());
                        return nullptr;
                    }
                    if constexpr (requires { block->ready; })
                        block->ready.store(readyMagic, std::memory_order_release);
                    if (created != nullptr) *created = true;
                    ready = true;
                    break;
                }
                if constexpr (requires { block->ready; })
                    ready = block->ready.load(std::memory_order_acquire) == readyMagic;
                else
                    ready = true;
            }
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (ready) {
            cache()[path] = mapping;
            return mapping;
        }
        // The creator died before finishing; start over once with a fresh object.
        if (!create) return nullptr;
        ::shm_unlink(path.c_str());
    }
    return nullptr;
}

// Another user may take the name of one of this user's objects first (anyone may create any name in
// shared memory). Such a name is passed over for the next of a few fallback names, which every
// process of this user tries in the same order, so they still meet on one object.
constexpr int kFallbackNames = 8;
std::string candidateName(const std::string& path, int n) {
    return n == 0 ? path : path + "-" + std::to_string(n);
}

template <typename Block>
std::shared_ptr<Mapping> mapBlock(const std::string& path, bool create, const std::function<bool(Block*)>& init,
                                  bool* created, bool (*busy)(void*) = nullptr) {
    std::lock_guard lock(cacheMutex);
    for (int n = 0; n < kFallbackNames; ++n) {
        bool foreign = false;
        auto mapping = mapBlockAt<Block>(candidateName(path, n), create, init, created, busy, foreign);
        if (mapping || !foreign) return mapping;
    }
    return nullptr;
}

void unlinkObject(const std::string& path) {
    std::lock_guard lock(cacheMutex);
    for (int n = 0; n < kFallbackNames; ++n) {
        const std::string name = candidateName(path, n);
        cache().erase(name);
        struct stat st {};
        if (n == 0 || (::stat(("/dev/shm" + name).c_str(), &st) == 0 && st.st_uid == ::geteuid()))
            ::shm_unlink(name.c_str());
    }
}

// Locks a robust mutex; a dead owner's lock is taken over and made usable again.
int lockRobust(pthread_mutex_t* m, const timespec* deadline, bool& ownerDied) {
    const int rc = deadline != nullptr ? ::pthread_mutex_clocklock(m, CLOCK_MONOTONIC, deadline)
                                       : ::pthread_mutex_lock(m);
    ownerDied = rc == EOWNERDEAD;
    if (ownerDied) return ::pthread_mutex_consistent(m);
    return rc;
}

bool initMutexBlock(MutexBlock* b) {
    b->ownerPid.store(0);
    b->ownerTid.store(0);
    b->count = 0;
    return initRobustMutex(&b->mutex);
}

bool mutexBusy(void* address) {
    return static_cast<MutexBlock*>(address)->ownerPid.load() == static_cast<std::int32_t>(::getpid());
}

} // namespace

// ---- NamedMutex -------------------------------------------------------------------------------

struct NamedMutex::Impl {
    std::shared_ptr<Mapping> mapping;
    MutexBlock* block() const { return static_cast<MutexBlock*>(mapping->address); }
};

NamedMutex::NamedMutex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedMutex::~NamedMutex() = default;

std::unique_ptr<NamedMutex> NamedMutex::create(std::string_view name, bool* created) {
    auto mapping = mapBlock<MutexBlock>(objectName("mutex", name), true, initMutexBlock, created, mutexBusy);
    if (!mapping) return nullptr;
    return std::unique_ptr<NamedMutex>(new NamedMutex(std::make_unique<Impl>(Impl{std::move(mapping)})));
}

std::unique_ptr<NamedMutex> NamedMutex::open(std::string_view name) {
    auto mapping = mapBlock<MutexBlock>(objectName("mutex", name), false, {}, nullptr, mutexBusy);
    if (!mapping) return nullptr;
    return std::unique_ptr<NamedMutex>(new NamedMutex(std::make_unique<Impl>(Impl{std::move(mapping)})));
}

WaitResult NamedMutex::wait(std::chrono::milliseconds timeout) {
    MutexBlock* b = impl_->block();
    const auto pid = static_cast<std::int32_t>(::getpid());
    const auto tid = static_cast<std::int32_t>(::gettid());
    // Only this thread can have stored its own id, so an unlocked read is safe here.
    if (b->ownerTid.load() == tid && b->ownerPid.load() == pid) {
        ++b->count;
        return WaitResult::Signalled;
    }
    const timespec deadline = deadlineAfter(timeout);
    bool ownerDied = false;
    const int rc = lockRobust(&b->mutex, isInfinite(timeout) ? nullptr : &deadline, ownerDied);
    if (rc == ETIMEDOUT) return WaitResult::TimedOut;
    if (rc != 0) return WaitResult::Error;
    b->count = 1;
    b->ownerPid.store(pid);
    b->ownerTid.store(tid);
    return ownerDied ? WaitResult::Abandoned : WaitResult::Signalled;
}

bool NamedMutex::release() {
    MutexBlock* b = impl_->block();
    if (b->ownerTid.load() != static_cast<std::int32_t>(::gettid()) ||
        b->ownerPid.load() != static_cast<std::int32_t>(::getpid()))
        return false;
    if (--b->count > 0) return true;
    b->ownerTid.store(0);
    b->ownerPid.store(0);
    return ::pthread_mutex_unlock(&b->mutex) == 0;
}

void NamedMutex::unlink(std::string_view name) {
    unlinkObject(objectName("mutex", name));
}

// ---- NamedEvent -------------------------------------------------------------------------------

struct NamedEvent::Impl {
    std::shared_ptr<Mapping> mapping;
    EventBlock* block() const { return static_cast<EventBlock*>(mapping->address); }
};

NamedEvent::NamedEvent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedEvent::~NamedEvent() = default;

namespace {
bool initEventBlock(EventBlock* b, bool manualReset, bool initialState) {
    b->manualReset = manualReset ? 1 : 0;
    b->signalled = initialState ? 1 : 0;
    if (!initRobustMutex(&b->mutex)) return false;
    pthread_condattr_t attr;
    if (::pthread_condattr_init(&attr) != 0) return false;
    const bool ok = ::pthread_condattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
                    ::pthread_cond_init(&b->cond, &attr) == 0;
    ::pthread_condattr_destroy(&attr);
    return ok;
}
} // namespace

std::unique_ptr<NamedEvent> NamedEvent::create(std::string_view name, bool manualReset, bool initialState,
                                               bool* created) {
    // The settings only apply when this call creates the event, as with the Win32 call.
    auto mapping = mapBlock<EventBlock>(
        objectName("event", name), true,
        [&](EventBlock* b) { return initEventBlock(b, manualReset, initialState); }, created);
    if (!mapping) return nullptr;
    return std::unique_ptr<NamedEvent>(new NamedEvent(std::make_unique<Impl>(Impl{std::move(mapping)})));
}

std::unique_ptr<NamedEvent> NamedEvent::open(std::string_view name) {
    auto mapping = mapBlock<EventBlock>(objectName("event", name), false, {}, nullptr);
    if (!mapping) return nullptr;
    return std::unique_ptr<NamedEvent>(new NamedEvent(std::make_unique<Impl>(Impl{std::move(mapping)})));
}

void NamedEvent::set() {
    EventBlock* b = impl_->block();
    bool died = false;
    if (lockRobust(&b->mutex, nullptr, died) != 0) return;
    b->signalled = 1;
    // Every waiter rechecks; for an automatic reset the first to run takes the signal.
    ::pthread_cond_broadcast(&b->cond);
    ::pthread_mutex_unlock(&b->mutex);
}

void NamedEvent::reset() {
    EventBlock* b = impl_->block();
    bool died = false;
    if (lockRobust(&b->mutex, nullptr, died) != 0) return;
    b->signalled = 0;
    ::pthread_mutex_unlock(&b->mutex);
}

WaitResult NamedEvent::wait(std::chrono::milliseconds timeout) {
    EventBlock* b = impl_->block();
    const timespec deadline = deadlineAfter(timeout);
    const bool infinite = isInfinite(timeout);
    bool died = false;
    if (lockRobust(&b->mutex, infinite ? nullptr : &deadline, died) != 0) return WaitResult::TimedOut;
    while (b->signalled == 0) {
        int rc = infinite ? ::pthread_cond_wait(&b->cond, &b->mutex)
                          : ::pthread_cond_clockwait(&b->cond, &b->mutex, CLOCK_MONOTONIC, &deadline);
        if (rc == EOWNERDEAD) rc = ::pthread_mutex_consistent(&b->mutex);
        if (rc == ETIMEDOUT && b->signalled == 0) {
            ::pthread_mutex_unlock(&b->mutex);
            return WaitResult::TimedOut;
        }
        if (rc != 0 && rc != ETIMEDOUT) {
            ::pthread_mutex_unlock(&b->mutex);
            return WaitResult::Error;
        }
    }
    if (b->manualReset == 0) b->signalled = 0;
    ::pthread_mutex_unlock(&b->mutex);
    return WaitResult::Signalled;
}

void NamedEvent::unlink(std::string_view name) {
    unlinkObject(objectName("event", name));
}

// ---- SharedCounter ----------------------------------------------------------------------------

struct SharedCounter::Impl {
    std::shared_ptr<Mapping> mapping;
    std::atomic<std::int32_t>& value() const { return static_cast<CounterBlock*>(mapping->address)->value; }
};

SharedCounter::SharedCounter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SharedCounter::~SharedCounter() = default;

std::unique_ptr<SharedCounter> SharedCounter::open(std::string_view name) {
    auto mapping = mapBlock<CounterBlock>(objectName("counter", name), true, {}, nullptr);
    if (!mapping) return nullptr;
    return std::unique_ptr<SharedCounter>(
        new SharedCounter(std::make_unique<Impl>(Impl{std::move(mapping)})));
}

std::int32_t SharedCounter::increment() {
    return impl_->value().fetch_add(1) + 1;
}
std::int32_t SharedCounter::decrement() {
    return impl_->value().fetch_sub(1) - 1;
}
std::int32_t SharedCounter::value() const {
    return impl_->value().load();
}

void SharedCounter::unlink(std::string_view name) {
    unlinkObject(objectName("counter", name));
}

// ---- SharedRecord -----------------------------------------------------------------------------

namespace {
struct RecordBlock {
    std::atomic<std::int64_t> words[SharedRecord::kWords]; // zero-filled on creation
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free, "shared records must not need a process-local lock");
} // namespace

struct SharedRecord::Impl {
    std::shared_ptr<Mapping> mapping;
    std::atomic<std::int64_t>& word(int i) const { return static_cast<RecordBlock*>(mapping->address)->words[i]; }
};

SharedRecord::SharedRecord(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SharedRecord::~SharedRecord() = default;

std::unique_ptr<SharedRecord> SharedRecord::open(std::string_view name) {
    auto mapping = mapBlock<RecordBlock>(objectName("record", name), true, {}, nullptr);
    if (!mapping) return nullptr;
    return std::unique_ptr<SharedRecord>(new SharedRecord(std::make_unique<Impl>(Impl{std::move(mapping)})));
}

std::int64_t SharedRecord::load(int word) const {
    return impl_->word(word).load();
}
void SharedRecord::store(int word, std::int64_t value) {
    impl_->word(word).store(value);
}

void SharedRecord::unlink(std::string_view name) {
    unlinkObject(objectName("record", name));
}

// ---- UseMark ----------------------------------------------------------------------------------

struct UseMark::Impl {
    UniqueFd fd;
};

UseMark::UseMark(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UseMark::~UseMark() = default;

std::unique_ptr<UseMark> UseMark::take(std::string_view name, Mode mode, Outcome* outcome) {
    Outcome ignored{};
    Outcome& result = outcome != nullptr ? *outcome : ignored;
    result = Outcome::Error;
    UniqueFd fd;
    for (int n = 0; n < kFallbackNames && !fd; ++n) {
        const std::string path = candidateName(objectName("mark", name), n);
        fd.reset(::shm_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!fd) {
            if (uid_t owner = 0; errno == EACCES && foreignOwner(path, owner)) {
                refuseForeign(path, owner);
                continue;
            }
            if (errno == ELOOP || errno == EISDIR || errno == ENOTDIR || errno == EACCES) continue;
            return nullptr;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return nullptr;
        if (st.st_uid != ::geteuid() || !S_ISREG(st.st_mode)) {
            refuseForeign(path, st.st_uid);
            fd.reset();
        }
    }
    if (!fd) return nullptr;
    const int how = (mode == Mode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    int rc = 0;
    do {
        rc = ::flock(fd.get(), how);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EWOULDBLOCK) result = Outcome::HeldByOthers;
        return nullptr;
    }
    result = Outcome::Taken;
    return std::unique_ptr<UseMark>(new UseMark(std::make_unique<Impl>(Impl{std::move(fd)})));
}

void UseMark::unlink(std::string_view name) {
    unlinkObject(objectName("mark", name));
}

} // namespace tovarin::platform
