// The backend's exported entry points: thin wrappers over the process-wide backend state and the
// one open scanner. Every entry is exported as sane_tovarin_<name> and as sane_<name>.
#include "busy_check.h"
#include "config.h"
#include "driver.h"
#include "driver_thread.h"
#include "session.h"
#include "status.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <atomic>
#include <mutex>
#include <new>
#include <optional>

namespace tovarin::sane {
namespace {

// SANE_DEBUG_TOVARIN=N: 1 errors, 2 what was found and why not, 3 and more every step.
int debugLevel()
{
    static const int level = [] {
        const char* env = std::getenv("SANE_DEBUG_TOVARIN");
        return env != nullptr ? std::atoi(env) : 0;
    }();
    return level;
}

void debug(int level, const std::string& text)
{
    // Silent unless asked, as backends are expected to be.
    if (debugLevel() >= level)
        std::fprintf(stderr, "[tovarin] %s\n", text.c_str());
}

std::filesystem::path ownFolder()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&ownFolder), &info) == 0 || info.dli_fname == nullptr)
        return {};
    std::error_code ec;
    const auto self = std::filesystem::canonical(info.dli_fname, ec);
    return ec ? std::filesystem::path{} : self.parent_path();
}

// The open session as sane_cancel finds it: without a lock, as a signal handler may call it.
std::atomic<Session*> gOpenSession{nullptr};
static_assert(std::atomic<Session*>::is_always_lock_free);

// Where tovarin.conf is looked for after $SANE_CONFIG_DIR: beside the installed backend, then the
// configured folder.
std::vector<std::filesystem::path> configDirs()
{
    std::vector<std::filesystem::path> dirs;
    if (auto installed = installedConfigDir(ownFolder()); !installed.empty())
        dirs.push_back(std::move(installed));
    dirs.emplace_back(TOVARIN_SANE_CONFIG_DIR);
    return dirs;
}

// Everything between sane_init and sane_exit.
class Backend {
public:
    Backend() : config_(loadConfig(configDirs()))
    {
        // Told once a process, whatever the debug level: a line that does nothing is a mistake.
        static std::once_flag told;
        std::call_once(told, [this] {
            for (const auto& line : config_.problems)
                std::fprintf(stderr, "[tovarin] tovarin.conf: line not understood, ignored: %s\n", line.c_str());
        });
        std::vector<std::filesystem::path> candidates;
        if (!config_.library.empty())
            candidates.push_back(config_.library);
        if (const auto here = ownFolder(); !here.empty()) {
            candidates.push_back(here / "libscanlink32.so");
            candidates.push_back(here.parent_path() / "libscanlink32.so"); // installed in <libdir>/sane
        }
        candidates.emplace_back("libscanlink32.so");
        std::string error;
        loaded_ = thread_.call([&] { return driver_.load(candidates, error); });
        if (!loaded_)
            debug(1, "cannot load the driver library: " + error);
    }
    ~Backend()
    {
        gOpenSession.store(nullptr);
        session_.reset();
        // The driver waits for its lock to forget the scanner's address, which the unloading
        // forgets anyway: never wait for another program here.
        if (loaded_ && !anotherProgramHoldsTheScanner())
            thread_.call([this] { driver_.api.TerminateDriver(); });
    }

    SANE_Status devices(const SANE_Device*** list)
    {
        if (list == nullptr)
            return SANE_STATUS_INVAL;
        // While a scanner is open the list made before stands: probing would reinitialise the
        // driver under the open session.
        if (!session_ && loaded_ && anotherProgramHoldsTheScanner()) {
            // The driver would wait seconds for its lock and then find nothing: show what was
            // found before, which opening then answers "busy".
            debug(2, "another program is using the scanner: listing the devices found before");
            if (entries_.empty())
                for (auto& d : lastKnownDevices())
                    entries_.push_back(Entry{d.name, d.vendor, d.model, d.type, {}});
        } else if (!session_) {
            entries_.clear();
            bool busy = false;
            // The scanner the driver's search picks, then those configured at fixed addresses.
            std::vector<std::optional<ScsiAddress>> wanted{std::nullopt};
            wanted.insert(wanted.end(), config_.addresses.begin(), config_.addresses.end());
            for (const auto& at : loaded_ ? wanted : std::vector<std::optional<ScsiAddress>>{}) {
                Probe p = thread_.call([this, &at] { return probeScanner(driver_, at ? &*at : nullptr); });
                if (p.status == SANE_STATUS_GOOD && !tovarin::sane::wanted(config_, p.caps.vendor, p.caps.model))
                    debug(2, p.name + " (" + p.caps.vendor + " " + p.caps.model + ") is not among the configured models");
                else if (p.status == SANE_STATUS_GOOD)
                    entries_.push_back(Entry{std::move(p.name), p.caps.vendor, p.caps.model,
                                             p.caps.flatbed ? "flatbed scanner" : "sheetfed scanner", {}});
                else
                    debug(2, std::string("no scanner") + (at ? " at a configured address" : "") + ": " +
                          statusText(p.status));
                busy = busy || p.status == SANE_STATUS_DEVICE_BUSY;
            }
            if (busy && entries_.empty()) {
                for (auto& d : lastKnownDevices())
                    entries_.push_back(Entry{d.name, d.vendor, d.model, d.type, {}});
            } else if (!busy) {
                std::vector<KnownDevice> known;
                for (const auto& e : entries_)
                    known.push_back(KnownDevice{e.name, e.vendor, e.model, e.type});
                rememberDevices(known);
            }
        }
        pointers_.clear();
        for (auto& e : entries_) {
            e.device = SANE_Device{e.name.c_str(), e.vendor.c_str(), e.model.c_str(), e.type.c_str()};
            pointers_.push_back(&e.device);
        }
        pointers_.push_back(nullptr);
        *list = pointers_.data();
        return SANE_STATUS_GOOD;
    }

    SANE_Status open(const char* name, SANE_Handle* handle)
    {
        if (handle == nullptr)
            return SANE_STATUS_INVAL;
        if (session_)
            return SANE_STATUS_DEVICE_BUSY; // the driver serves one scanner per process
        if (!loaded_)
            return SANE_STATUS_IO_ERROR;
        if (anotherProgramHoldsTheScanner())
            return SANE_STATUS_DEVICE_BUSY; // at once, not after the driver's wait for its lock
        const std::string wanted = name != nullptr ? name : "";
        const std::optional<ScsiAddress> at = addressOf(wanted);
        Probe p = thread_.call([this, &at] { return probeScanner(driver_, at ? &*at : nullptr); });
        if (p.status != SANE_STATUS_GOOD)
            return p.status;
        if (!wanted.empty() && wanted != "tovarin" && wanted != p.name)
            return SANE_STATUS_INVAL;
        if (!tovarin::sane::wanted(config_, p.caps.vendor, p.caps.model))
            return SANE_STATUS_INVAL;
        p.caps.paperLength = defaultPaperLength(config_);
        session_ = std::make_unique<Session>(driver_, thread_, std::move(p.caps), config_.lampWait);
        *handle = session_.get();
        gOpenSession.store(session_.get());
        return SANE_STATUS_GOOD;
    }

    Session* session(SANE_Handle handle) const
    {
        return handle != nullptr && handle == session_.get() ? session_.get() : nullptr;
    }

    void close(SANE_Handle handle)
    {
        if (session(handle) != nullptr) {
            gOpenSession.store(nullptr);
            session_.reset();
        }
    }

private:
    struct Entry {
        std::string name, vendor, model, type;
        SANE_Device device;
    };

    Config config_;
    Driver driver_;
    DriverThread thread_; // declared after the driver: it ends before the library is unloaded
    bool loaded_ = false;
    std::vector<Entry> entries_;
    std::vector<const SANE_Device*> pointers_;
    std::unique_ptr<Session> session_;
};

// A frontend that never calls sane_exit leaves the backend to the process's exit, when statics of
// other files (the named objects the driver's lock lives in) may be gone already: the backend is
// then left to the exit instead of torn down.
class BackendSlot : public std::unique_ptr<Backend> {
  public:
    using std::unique_ptr<Backend>::operator=;
    ~BackendSlot() { static_cast<void>(release()); }
};

std::mutex gMutex; // guards gBackend against init, exit, open and close racing
BackendSlot gBackend;

Session* sessionOf(SANE_Handle handle)
{
    std::lock_guard lock(gMutex);
    return gBackend ? gBackend->session(handle) : nullptr;
}

} // namespace
} // namespace tovarin::sane

using tovarin::sane::gBackend;
using tovarin::sane::gMutex;
using tovarin::sane::sessionOf;
using tovarin::sane::Session;

#define TOVARIN_SANE_EXPORT extern "C" __attribute__((visibility("default")))
// Each entry under its plain name as well: the same code, for loading the backend directly.
#define TOVARIN_SANE_ALIAS(ret, name, args) \
    TOVARIN_SANE_EXPORT ret sane_##name args __attribute__((alias("sane_tovarin_" #name)));

namespace {

// No exception leaves the backend: a C caller cannot take one.
template <typename Fn> SANE_Status guarded(Fn fn) noexcept
{
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        return SANE_STATUS_NO_MEM;
    } catch (...) {
        return SANE_STATUS_IO_ERROR;
    }
}

template <typename Fn> void guardedVoid(Fn fn) noexcept
{
    try {
        fn();
    } catch (...) { // nothing to report it through
    }
}

} // namespace

TOVARIN_SANE_EXPORT SANE_Status sane_tovarin_init(SANE_Int* version, SANE_Auth_Callback)
{
    if (version != nullptr)
        *version = SANE_VERSION_CODE(SANE_CURRENT_MAJOR, SANE_CURRENT_MINOR, 0);
    return guarded([] {
        std::lock_guard lock(gMutex);
        if (!gBackend)
            gBackend = std::make_unique<tovarin::sane::Backend>();
        return SANE_STATUS_GOOD;
    });
}

TOVARIN_SANE_EXPORT void sane_tovarin_exit(void)
{
    guardedVoid([] {
        std::unique_ptr<tovarin::sane::Backend> gone;
        {
            std::lock_guard lock(gMutex);
            gone = std::move(gBackend);
        }
    });
}

TOVARIN_SANE_EXPORT SANE_Status sane_tovarin_get_devices(const SANE_Device*** list, SANE_Bool)
{
    return guarded([list] {
        std::lock_guard lock(gMutex);
        return gBackend ? gBackend->devices(list) : SANE_STATUS_INVAL;
    });
}

TOVARIN_SANE_EXPORT SANE_Status sane_tovarin_open(SANE_String_Const name, SANE_Handle* handle)
{
    return guarded([name, handle] {
        std::lock_guard lock(gMutex);
        return gBackend ? gBackend->open(name, handle) : SANE_STATUS_INVAL;
    });
}

TOVARIN_SANE_EXPORT void sane_tovarin_close(SANE_Handle handle)
{
    guardedVoid([handle] {
        std::lock_guard lock(gMutex);
        if (gBackend)
            gBackend->close(handle);
    });
}

TOVARIN_SANE_EXPORT const SANE_Option_Descriptor* sane_tovarin_get_option_descriptor(SANE_Handle handle, SANE_Int option)
{
    try {
        auto* s = sessionOf(handle);
        return s != nullptr ? s->descriptor(option) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

TOVARIN_SANE_EXPORT SANE_Status sane_tovarin_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action,
                                                            void* value, SANE_Int* info)
{
    return guarded([=] {
        auto* s = sessionOf(handle);
        return s != nullptr ? s->control(option, action, value, info) : SANE_STATUS_INVAL;
    });
}

TOVARIN_SANE_EXPORT SANE_Status sane_tovarin_get_parameters(SANE_Handle handle, SANE_Parameters* params)
{
    return guarded([=] {
        auto* s = sessionOf(handle);
        return s != nullptr && params != nullptr ? s->parameters(*params) : SANE_STATUS_INVAL;
    });
}

TOVARIN_SANE_EXPORT SANE_Status sane_tovarin_start(SANE_Handle handle)
{
    return guarded([=] {
        auto* s = sessionOf(handle);
        return s != nullptr ? s->start() : SANE_STATUS_INVAL;
    });
}

TOVARIN_SANE_EXPORT SANE_Status sane_tovarin_read(SANE_Handle handle, SANE_Byte* data, SANE_Int max, SANE_Int* length)
{
    if (length != nullptr)
        *length = 0;
    return guarded([=] {
        auto* s = sessionOf(handle);
        return s != nullptr && length != nullptr ? s->read(data, max, *length) : SANE_STATUS_INVAL;
    });
}

TOVARIN_SANE_EXPORT void sane_tovarin_cancel(SANE_Handle handle)
{
    // Async-signal-safe: no lock, no allocation, nothing that throws.
    Session* open = tovarin::sane::gOpenSession.load();
    if (open != nullptr && open == handle)
        open->cancel();
}

TOVARIN_SANE_EXPORT SANE_Status sane_tovarin_set_io_mode(SANE_Handle handle, SANE_Bool nonBlocking)
{
    return guarded([=] {
        auto* s = sessionOf(handle);
        if (s == nullptr || (nonBlocking != SANE_FALSE && nonBlocking != SANE_TRUE))
            return SANE_STATUS_INVAL;
        return s->setIoMode(nonBlocking == SANE_TRUE);
    });
}

TOVARIN_SANE_EXPORT SANE_Status sane_tovarin_get_select_fd(SANE_Handle handle, SANE_Int* fd)
{
    return guarded([=] {
        auto* s = sessionOf(handle);
        return s != nullptr && fd != nullptr ? s->selectFd(*fd) : SANE_STATUS_INVAL;
    });
}

TOVARIN_SANE_EXPORT SANE_String_Const sane_tovarin_strstatus(SANE_Status status)
{
    return tovarin::sane::statusText(status);
}

TOVARIN_SANE_ALIAS(SANE_Status, init, (SANE_Int*, SANE_Auth_Callback))
TOVARIN_SANE_ALIAS(void, exit, (void))
TOVARIN_SANE_ALIAS(SANE_Status, get_devices, (const SANE_Device***, SANE_Bool))
TOVARIN_SANE_ALIAS(SANE_Status, open, (SANE_String_Const, SANE_Handle*))
TOVARIN_SANE_ALIAS(void, close, (SANE_Handle))
TOVARIN_SANE_ALIAS(const SANE_Option_Descriptor*, get_option_descriptor, (SANE_Handle, SANE_Int))
TOVARIN_SANE_ALIAS(SANE_Status, control_option, (SANE_Handle, SANE_Int, SANE_Action, void*, SANE_Int*))
TOVARIN_SANE_ALIAS(SANE_Status, get_parameters, (SANE_Handle, SANE_Parameters*))
TOVARIN_SANE_ALIAS(SANE_Status, start, (SANE_Handle))
TOVARIN_SANE_ALIAS(SANE_Status, read, (SANE_Handle, SANE_Byte*, SANE_Int, SANE_Int*))
TOVARIN_SANE_ALIAS(void, cancel, (SANE_Handle))
TOVARIN_SANE_ALIAS(SANE_Status, set_io_mode, (SANE_Handle, SANE_Bool))
TOVARIN_SANE_ALIAS(SANE_Status, get_select_fd, (SANE_Handle, SANE_Int*))
TOVARIN_SANE_ALIAS(SANE_String_Const, strstatus, (SANE_Status))
