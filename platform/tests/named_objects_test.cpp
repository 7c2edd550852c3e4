// Tests of the named mutex, event and counter across threads and real processes.
#include "platform/message_sink.h"
#include "platform/named_objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tovarin::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A fresh name per test and process, removed again at the end.
std::string uniqueName(const char* what) {
    // The process id keeps test runs that overlap from sharing objects. Children have to use the
    // string built before the fork, since calling this again in a child would give another name.
    return std::string("test ") + what + " " + std::to_string(::getpid());
}

// Unlinks the name for all three kinds, whichever the test created. Tests declare it before their
// handles, so it is destroyed after them. Forked children leave through _exit, which runs no
// destructors, so a child cannot remove the names while the parent still uses them.
struct NameGuard {
    std::string name;
    ~NameGuard() {
        NamedMutex::unlink(name);
        NamedEvent::unlink(name);
        SharedCounter::unlink(name);
    }
};

// Memory shared with forked children, for results and handshakes.
template <typename T> T* sharedAnon() {
    // A shared anonymous mapping stays the same memory in parent and child after a fork, where
    // ordinary variables become separate copies. It must be mapped before forking, and the caller
    // unmaps it.
    void* p = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) T();
}

// Folds both ways of ending into one number: the exit code, or 128 plus the signal, so a child
// killed by SIGKILL (9) gives 137. A failed waitpid gives -1. The children exit with a different
// code for each step, so a failed comparison tells which step went wrong.
int waitChild(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(NamedMutex, CreateOpenAndRecursionPerThread) {
    NameGuard g{uniqueName("mutex basic")};
    // Opening does not create: a name nobody has made gives a null handle.
    EXPECT_EQ(NamedMutex::open(g.name), nullptr);
    bool created = false;
    auto m = NamedMutex::create(g.name, &created);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(created);
    // The second create attaches to the existing object and must write false into the flag, which
    // still holds true from the first call.
    auto again = NamedMutex::create(g.name, &created);
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(created);
    auto opened = NamedMutex::open(g.name);
    ASSERT_NE(opened, nullptr);

    EXPECT_FALSE(m->release()); // not owned
    ASSERT_EQ(m->wait(0ms), WaitResult::Signalled);
    ASSERT_EQ(opened->wait(0ms), WaitResult::Signalled); // same thread, another handle: count 2
    ASSERT_EQ(m->wait(10ms), WaitResult::Signalled);     // count 3

    // Handshake between the two threads: 1 means the other thread's first wait has ended, 2 means
    // two of the three levels are released. The plain result variables are written before the step
    // is stored and read after it is seen, which orders the accesses.
    std::atomic<int> step{0};
    WaitResult otherResult = WaitResult::Error;
    bool otherRelease = true;
    std::thread other([&] {
        otherRelease = m->release(); // another thread does not own it
        otherResult = m->wait(50ms);
        step = 1;
        while (step != 2)
            std::this_thread::sleep_for(1ms);
        otherResult = m->wait(2000ms);
        if (otherResult == WaitResult::Signalled) otherRelease = m->release();
    });
    while (step != 1)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(otherRelease);
    EXPECT_EQ(otherResult, WaitResult::TimedOut);
    EXPECT_TRUE(m->release());
    EXPECT_TRUE(opened->release());
    // Starts the other thread's second wait while one level is still held. The pause gives a mutex
    // that was freed too early the time to show itself as a changed result.
    step = 2;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(otherResult, WaitResult::TimedOut); // still owned once
    // The third release frees the mutex, though it goes through a handle that never waited: the
    // count belongs to the thread and the object, not to the handle. The release after it must
    // fail, whether or not the other thread has taken over by then.
    EXPECT_TRUE(again->release());
    EXPECT_FALSE(m->release());
    other.join();
    EXPECT_EQ(otherResult, WaitResult::Signalled);
    EXPECT_TRUE(otherRelease);
}

TEST(NamedMutex, ThreadEndingWhileOwningLeavesItAbandoned) {
    NameGuard g{uniqueName("mutex thread death")};
    auto m = NamedMutex::create(g.name);
    ASSERT_NE(m, nullptr);
    // The join makes sure the owner has ended, without a release, before the next wait starts.
    std::thread([&] { ASSERT_EQ(m->wait(0ms), WaitResult::Signalled); }).join();
    // Abandoned still hands over ownership, so the caller has to release as after Signalled. It is
    // reported once; after that release the next wait gives plain Signalled.
    EXPECT_EQ(m->wait(1000ms), WaitResult::Abandoned);
    EXPECT_TRUE(m->release()); // the caller owned it, count 1
    EXPECT_FALSE(m->release());
    EXPECT_EQ(m->wait(0ms), WaitResult::Signalled);
    EXPECT_TRUE(m->release());
}

TEST(NamedMutex, OtherProcessWaitsTimesOutAndThenGetsIt) {
    NameGuard g{uniqueName("mutex processes")};
    auto m = NamedMutex::create(g.name);
    ASSERT_NE(m, nullptr);
    // Taken before the fork, so the mutex is already held when the child begins.
    ASSERT_EQ(m->wait(0ms), WaitResult::Signalled);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves by _exit in every branch, so it does not run on into the rest of the test
    // or print the parent's buffered output again.
    if (child == 0) {
        auto mine = NamedMutex::open(g.name);
        if (!mine) ::_exit(10);
        if (mine->release()) ::_exit(11); // the parent's ownership is not ours
        const auto start = Clock::now();
        if (mine->wait(100ms) != WaitResult::TimedOut) ::_exit(12);
        // Checks that the wait really lasted; 90 ms instead of 100 leaves some slack for timer
        // rounding.
        if (Clock::now() - start < 90ms) ::_exit(13);
        if (mine->wait(5000ms) != WaitResult::Signalled) ::_exit(14);
        ::_exit(mine->release() ? 0 : 15);
    }
    // Longer than the child's 100 ms wait, so that wait runs out while the mutex is still held.
    // The release then falls into the child's second wait of up to 5 seconds.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(m->release());
    EXPECT_EQ(waitChild(child), 0);
}

TEST(NamedMutex, HolderKilledLetsTheWaiterInWithAbandoned) {
    NameGuard g{uniqueName("mutex killed holder")};
    auto m = NamedMutex::create(g.name);
    ASSERT_NE(m, nullptr);
    // The holder writes one byte once it owns the mutex, and the parent blocks in read until then,
    // so no sleep has to guess when the lock is taken.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        auto mine = NamedMutex::open(g.name);
        // Waits twice to own the mutex at level 2; the checks after the kill show that neither
        // level is inherited.
        const char ok =
            mine && mine->wait(0ms) == WaitResult::Signalled && mine->wait(0ms) == WaitResult::Signalled
                ? 'y'
                : 'n';
        (void)!::write(ready[1], &ok, 1);
        for (;;)
            ::pause();
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    EXPECT_EQ(m->wait(50ms), WaitResult::TimedOut);

    // Kills from a second thread, so that the main thread is normally already blocked in its wait
    // when the holder dies. This tests that a sleeping waiter is woken, not only that a later wait
    // notices the death.
    std::thread killer([&] {
        std::this_thread::sleep_for(200ms);
        ::kill(holder, SIGKILL);
    });
    const auto start = Clock::now();
    EXPECT_EQ(m->wait(5000ms), WaitResult::Abandoned);
    // The kill comes after about 200 ms and the wait could last 5 seconds, so a result within 3
    // seconds means the death ended the wait and not the timeout.
    EXPECT_LT(Clock::now() - start, 3000ms);
    killer.join();
    // The holder is reaped only here. During the wait above it was still a zombie whose process id
    // existed, so looking for the id alone would not have shown its death.
    EXPECT_EQ(waitChild(holder), 128 + SIGKILL);
    // The dead holder's two levels do not carry over: one release frees it.
    EXPECT_TRUE(m->release());
    EXPECT_FALSE(m->release());
    EXPECT_EQ(m->wait(0ms), WaitResult::Signalled);
    EXPECT_TRUE(m->release());
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(NamedMutex, ProcessesRacingToCreateAndLockStayExclusive) {
    NameGuard g{uniqueName("mutex race")};
    struct Shared {
        std::atomic<int> go{0};
        std::atomic<int> creators{0};
        int plainCounter = 0; // changed only under the named mutex
    };
    Shared* shared = sharedAnon<Shared>();
    ASSERT_NE(shared, nullptr);
    constexpr int processes = 4, rounds = 300;
    pid_t kids[processes];
    for (auto& kid : kids) {
        kid = ::fork();
        ASSERT_GE(kid, 0);
        if (kid == 0) {
            // Spins instead of sleeping, so that all children reach create as close together as
            // possible once the parent sets the flag.
            while (shared->go == 0) {
            }
            bool created = false;
            auto m = NamedMutex::create(g.name, &created);
            if (!m) ::_exit(20);
            // Exactly one process may be told that it created the object; the others must attach
            // to it, even if they arrive while it is still being set up.
            if (created) ++shared->creators;
            for (int i = 0; i < rounds; ++i) {
                if (m->wait(10000ms) != WaitResult::Signalled) ::_exit(21);
                // Splits the increment into a read and a later write on purpose, with a yield
                // between them in every seventh round. If two processes were inside at once, one
                // would store a stale value and the total would fall short of 4 * 300 = 1200.
                const int seen = shared->plainCounter;
                if (i % 7 == 0) std::this_thread::yield();
                shared->plainCounter = seen + 1;
                if (!m->release()) ::_exit(22);
            }
            ::_exit(0);
        }
    }
    shared->go = 1;
    for (pid_t kid : kids)
        EXPECT_EQ(waitChild(kid), 0);
    EXPECT_EQ(shared->creators.load(), 1);
    EXPECT_EQ(shared->plainCounter, processes * rounds);
    ::munmap(shared, sizeof(Shared));
}

TEST(NamedEvent, AutoAndManualReset) {
    NameGuard g{uniqueName("event")};
    bool created = false;
    // The two settings are manual reset, then initial state: this event resets itself and starts
    // signalled.
    auto autoEvent = NamedEvent::create(g.name, false, true, &created);
    ASSERT_NE(autoEvent, nullptr);
    EXPECT_TRUE(created);
    EXPECT_EQ(autoEvent->wait(0ms), WaitResult::Signalled); // initially signalled
    EXPECT_EQ(autoEvent->wait(30ms), WaitResult::TimedOut); // reset by the wait
    autoEvent->set();
    // Asks for a manual, unsignalled event but gets the existing one. The wait through this handle
    // consumes the signal set above and the next wait through the first handle times out, which
    // proves that both share one object and that it still resets itself.
    auto same = NamedEvent::create(g.name, true, false, &created); // existing: settings ignored
    ASSERT_NE(same, nullptr);
    EXPECT_FALSE(created);
    EXPECT_EQ(same->wait(0ms), WaitResult::Signalled);
    EXPECT_EQ(autoEvent->wait(0ms), WaitResult::TimedOut);
    // A reset cancels a signal that no wait has consumed yet.
    autoEvent->set();
    autoEvent->reset();
    EXPECT_EQ(autoEvent->wait(0ms), WaitResult::TimedOut);

    NameGuard g2{uniqueName("manual event")};
    EXPECT_EQ(NamedEvent::open(g2.name), nullptr);
    auto manual = NamedEvent::create(g2.name, true, false);
    ASSERT_NE(manual, nullptr);
    EXPECT_EQ(manual->wait(20ms), WaitResult::TimedOut);
    manual->set();
    EXPECT_EQ(manual->wait(0ms), WaitResult::Signalled);
    EXPECT_EQ(manual->wait(0ms), WaitResult::Signalled); // stays set
    manual->reset();
    EXPECT_EQ(manual->wait(0ms), WaitResult::TimedOut);
}

TEST(NamedObjects, UnlimitedAndNegativeWaits) {
    NameGuard g{uniqueName("unlimited")};
    auto m = NamedMutex::create(g.name);
    auto ev = NamedEvent::create(g.name, false, false);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(ev, nullptr);
    // Adding this value to the current time would overflow, so it has to be handled as a wait
    // without limit rather than as a deadline.
    ASSERT_EQ(m->wait(std::chrono::milliseconds::max()), WaitResult::Signalled);
    WaitResult other = WaitResult::Error;
    // Has to run on another thread, because the owner would simply be let in again by recursion.
    std::thread([&] { other = m->wait(-5ms); }).join(); // negative: no wait at all
    EXPECT_EQ(other, WaitResult::TimedOut);
    EXPECT_TRUE(m->release());

    std::thread setter([&] {
        std::this_thread::sleep_for(50ms);
        ev->set();
    });
    EXPECT_EQ(ev->wait(std::chrono::milliseconds::max()), WaitResult::Signalled);
    setter.join();
}

TEST(NamedEvent, SetInOneProcessWakesAWaiterInAnother) {
    NameGuard g{uniqueName("event processes")};
    auto ev = NamedEvent::create(g.name, false, false);
    ASSERT_NE(ev, nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto mine = NamedEvent::open(g.name);
        if (!mine) ::_exit(30);
        ::_exit(mine->wait(5000ms) == WaitResult::Signalled ? 0 : 31);
    }
    // Gives the child time to block. If it is slower than that, the result is the same, since the
    // signal stays set until a wait consumes it.
    std::this_thread::sleep_for(100ms);
    ev->set();
    EXPECT_EQ(waitChild(child), 0);
    EXPECT_EQ(ev->wait(0ms), WaitResult::TimedOut); // the child took the automatic reset
}

TEST(SharedCounter, ChangesAtomicallyAcrossProcesses) {
    NameGuard g{uniqueName("counter")};
    // A counter has no separate create: open makes it with the value 0 if the name is new and
    // attaches to it otherwise, as the second handle below shows.
    auto c = SharedCounter::open(g.name);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->value(), 0);
    EXPECT_EQ(c->increment(), 1);
    auto second = SharedCounter::open(g.name);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->value(), 1);
    EXPECT_EQ(second->decrement(), 0);

    constexpr int processes = 4, rounds = 20000;
    pid_t kids[processes];
    for (auto& kid : kids) {
        kid = ::fork();
        ASSERT_GE(kid, 0);
        if (kid == 0) {
            auto mine = SharedCounter::open(g.name);
            if (!mine) ::_exit(40);
            // Each round adds exactly 1, as the extra decrement and increment of the even rounds
            // cancel out. They mix both directions under load, and the four processes must end at
            // 4 * 20000 = 80000.
            for (int i = 0; i < rounds; ++i) {
                mine->increment();
                if (i % 2 == 0) {
                    mine->decrement();
                    mine->increment();
                }
            }
            ::_exit(0);
        }
    }
    for (pid_t kid : kids)
        EXPECT_EQ(waitChild(kid), 0);
    EXPECT_EQ(c->value(), processes * rounds);
}

TEST(NamedObjects, NamesAreFreeTextAndKindsAreSeparate) {
    // Longer than the 255 bytes Linux allows for one file name, and the other name contains
    // slashes, which a shared-memory name cannot hold inside. Both must work, so names cannot be
    // passed to the system unchanged.
    const std::string longName(300, 'n');
    NameGuard g{uniqueName("Scanner lock with spaces/and slashes")};
    NameGuard g2{longName + std::to_string(::getpid())};
    auto c1 = SharedCounter::open(g.name);
    auto c2 = SharedCounter::open(g2.name);
    ASSERT_NE(c1, nullptr);
    ASSERT_NE(c2, nullptr);
    c1->increment();
    // The first counter was raised to 1, so a 0 here shows that the two names did not end up as
    // one object.
    EXPECT_EQ(c2->value(), 0);
    // A mutex of the same name is another object.
    bool created = false;
    ASSERT_NE(NamedMutex::create(g.name, &created), nullptr);
    EXPECT_TRUE(created);
    EXPECT_EQ(NamedEvent::open(g.name), nullptr);
}

// The shared-memory name of an object of `uid`, as the header documents it.
std::string shmName(uid_t uid, const char* kind, const std::string& name) {
    // Repeats the naming rule of the implementation, so a change there must be made here too. Each
    // byte becomes two hex digits, high half first: "a b" turns into 612062. The unsigned cast
    // keeps bytes above 127 from giving a negative index.
    static const char digits[] = "0123456789abcdef";
    std::string out = "/tovarin-" + std::to_string(uid) + "-" + kind + "-";
    for (const char c : name) {
        out.push_back(digits[static_cast<unsigned char>(c) >> 4]);
        out.push_back(digits[static_cast<unsigned char>(c) & 15]);
    }
    return out;
}

// Runs `body` in a child process under `uid`; its exit code.
int runAs(uid_t uid, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The group has to change first, because after setuid the process has no right left to
        // change it. Code 90 marks a failed switch, apart from the codes the body returns.
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(90);
        ::_exit(body());
    }
    return waitChild(pid);
}

// The object is reported as the other user's, and a private fallback name serves instead, so the
// other user can neither deny nor capture ours.
TEST(NamedObjects, AnObjectAnotherUserMadeUnderOurNameIsReportedAndPassedOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    constexpr uid_t intruder = 65534;
    constexpr uid_t victim = 65533; // an unprivileged owner, who cannot open the intruder's 0600 object
    struct Case {
        const char* what;
        uid_t user;
        mode_t mode;
    };
    // The two cases meet the foreign object differently. Root can open it, so only a check of the
    // owner tells it apart; the ordinary user already fails to open it.
    const Case cases[] = {{"root, object open to all", 0, 0666}, {"user, object closed to others", victim, 0600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built once in the parent, so the intruder and the victim, running in different
        // processes, agree on the name. The user id keeps the two cases apart.
        const std::string name = uniqueName("taken") + "-" + std::to_string(c.user);
        std::vector<std::string> taken;
        for (const char* kind : {"mutex", "event", "counter"})
            taken.push_back(shmName(c.user, kind, name));
        ASSERT_EQ(runAs(intruder,
                        [&] {
                            for (const auto& path : taken) {
                                // O_EXCL makes sure that the intruder really is the owner. The
                                // explicit fchmod is needed because the umask would otherwise take
                                // bits away from 0666.
                                const int fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, c.mode);
                                if (fd < 0 || ::fchmod(fd, c.mode) != 0 || ::ftruncate(fd, 4096) != 0) return 1;
                            }
                            return 0;
                        }),
                  0);
        // Returns an exit code, 0 for success, because it runs in a child for the second case and
        // gtest failures recorded in a child would not reach the parent.
        const auto victimSees = [&] {
            std::vector<std::string> notes;
            // The sink refers to the local list, so the previous one must be put back before the
            // list goes out of scope.
            auto previous = setTraceSink([&](std::string_view text) { notes.emplace_back(text); });
            auto mutex = NamedMutex::create(name);
            auto event = NamedEvent::create(name, false, true);
            auto counter = SharedCounter::open(name);
            setTraceSink(previous);
            int reported = 0;
            for (const auto& note : notes)
                reported += note.find("belongs to user 65534, not to this user") != std::string::npos;
            // The fallbacks are the victim's own and shared by its processes like the first names.
            const bool served = mutex && event && counter && counter->increment() == 1 &&
                                SharedCounter::open(name)->value() == 1 && NamedMutex::open(name) != nullptr;
            // Removed here, while still running as the user who made them.
            NamedMutex::unlink(name);
            NamedEvent::unlink(name);
            SharedCounter::unlink(name);
            return served && reported >= 3 ? 0 : 1;
        };
        // The test already runs as root, so the root case needs no child process.
        EXPECT_EQ(c.user == 0 ? victimSees() : runAs(c.user, victimSees), 0);
        for (const auto& path : taken)
            ::shm_unlink(path.c_str());
    }
}

} // namespace
} // namespace tovarin::platform
