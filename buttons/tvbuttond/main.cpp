// tvbuttond: the per-user service that watches the scanner's buttons and starts btnmon.
#include "tools/exit_codes.h"
#include "tvbuttond/notify.h"
#include "tvbuttond/watcher.h"

#include "app/display.h"
#include "strings/string_table.h"

#include "settings/registry_tree.h"
#include "settings/twain_store.h"

#include "platform/registry.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <unistd.h>

// Runs the button watcher as a command-line service. The options are read first; with --provision
// the default settings are written and the program ends. Otherwise the signal handlers are set,
// the driver path is settled, missing defaults are written and the watcher is opened, in that
// order, before the polling loop starts. For a press the watcher calls back into launch, which
// starts btnmon through spawn(). The loop ends when a signal sets gStop or the requested number of
// polls is done.
extern char** environ;

namespace {

// The type a signal handler may write while the main loop reads it; volatile makes the loop look
// again each time.
volatile std::sig_atomic_t gStop = 0;

// Does no more than set the flag, since little else is allowed in a signal handler. The loop then
// ends in the ordinary way.
void onSignal(int) {
    gStop = 1;
}

void usage(std::FILE* out) {
    std::fputs("Usage: tvbuttond [OPTIONS]\n"
               "\n"
               "Watches the scanner's buttons and starts btnmon once for every press, with the\n"
               "event identifier the registry maps the button to.\n"
               "\n"
               "Options:\n"
               "  --provision       write the default events, actions and button mapping (existing\n"
               "                    values are kept), then exit\n"
               "  --interval MS     time between two polls (default 500)\n"
               "  --btnmon PATH     the program to start (default: btnmon beside tvbuttond, else PATH)\n"
               "  --driver PATH     the driver library (default: as the TWAIN settings name it)\n"
               "  --polls N         stop after N polls (for tests)\n"
               "  -h, --help        show this text and exit\n",
               out);
}

std::string defaultBtnmon() {
    // With an error code the filesystem calls report failure without throwing. Any failure leads
    // to the bare name, which posix_spawnp looks up in PATH.
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && std::filesystem::exists(self.parent_path() / "btnmon", ec))
        return (self.parent_path() / "btnmon").string();
    return "btnmon";
}

bool spawn(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Takes pointers into the strings of words, so words must be complete by now: growing it later
    // could move them. The argument list has to end with a null pointer.
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // True means that the process was started, not that it did its work. The process id is not
    // kept, as nobody waits for it.
    return ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
}

} // namespace

int main(int argc, char* argv[]) {
    using namespace tovarin::buttons;
    bool provisionOnly = false;
    long interval = 500;
    // A negative count means no limit.
    long polls = -1;
    std::string btnmon = defaultBtnmon();
    std::string driver;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves i on to the value it returns. For "--interval 200" at index 1 it returns argv[2],
        // and the loop goes on at 3.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tvbuttond: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--provision") {
            provisionOnly = true;
        } else if (arg == "--interval") {
            // Text that is no number gives 0, which the range check after the loop refuses.
            interval = std::strtol(value(), nullptr, 10);
        } else if (arg == "--btnmon") {
            btnmon = value();
        } else if (arg == "--driver") {
            driver = value();
        } else if (arg == "--polls") {
            polls = std::strtol(value(), nullptr, 10);
        } else if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        } else if (arg == "--version") {
            std::fputs(tovarin::tools::versionLine("tvbuttond").c_str(), stdout);
            return 0;
        } else {
            std::fprintf(stderr, "tvbuttond: unknown option %s\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (interval < 10 || interval > 60000) {
        std::fprintf(stderr, "tvbuttond: --interval must be between 10 and 60000 ms\n");
        return 2;
    }

    tovarin::platform::Registry registry;
    if (provisionOnly) {
        // Negative when a key or value could not be written; 0 when all of them were there
        // already.
        const int written = provision(registry);
        if (written < 0) {
            std::fprintf(stderr, "tvbuttond: cannot write the registry %s\n", registry.file().c_str());
            return 1;
        }
        std::printf("tvbuttond: %d values written to %s\n", written, registry.file().c_str());
        return 0;
    }

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // btnmon processes are not waited for: the kernel reaps them.
    struct sigaction child {};
    child.sa_handler = SIG_DFL;
    child.sa_flags = SA_NOCLDWAIT;
    sigaction(SIGCHLD, &child, nullptr);

    auto log = [](const std::string& line) { std::fprintf(stderr, "tvbuttond: %s\n", line.c_str()); };
    // The session bus of the desktop notifications wants an application object.
    QCoreApplication app(argc, argv);
    const StringTable strings = StringTable::forEnvironment();
    auto launch = [&](const std::vector<std::string>& args) {
        // btnmon cannot show anything without a display (it only logs the press): the person
        // learns of the press from a desktop notification where one can be sent.
        if (!HaveDisplay()) {
            log("no display for btnmon; the press is shown as a desktop notification");
            if (!NotifyDesktop(std::string(strings.text(ids::kPressWithoutDisplay)),
                               std::string(strings.text(ids::kPressWithoutDisplayBody))))
                log("no desktop notification could be sent either");
        }
        // btnmon is started with or without a display; the notification comes in addition. The
        // watcher counts the launch by this result.
        return spawn(btnmon, args);
    };
    ButtonWatcher watcher(registry, tovarin::platform::currentOsVersion(), launch, log);
    std::filesystem::path path = driver;
    if (path.empty()) {
        TwainStore store(registry);
        path = locateDriver(store);
        if (path.empty()) {
            log("the driver path named by the TWAIN settings leaves the package's folders; refused");
            return 1;
        }
    }
    // A first start on this account gets the default set; values the user changed stay.
    if (!registry.keyExists(kKeyrelayKey) && provision(registry) < 0)
        log("cannot write the default settings to " + registry.file().string());
    if (!watcher.open(path)) {
        // Without a driver there is nothing to try again, so the service ends here.
        if (!watcher.driverFound()) return 1;
        // The scanner may come later (switched on after login): the watcher keeps trying.
        log("waiting for the scanner");
    }
    for (long n = 0; !gStop && (polls < 0 || n < polls); ++n) {
        watcher.poll();
        std::fflush(stderr);
        // Splits the milliseconds: 1500 gives 1 second and 500000000 nanoseconds.
        timespec pause{interval / 1000, (interval % 1000) * 1000000L};
        // An interrupted sleep leaves the remaining time in pause and goes on with it, unless the
        // signal was one that set gStop. A stop therefore does not wait for the interval to run
        // out.
        while (!gStop && nanosleep(&pause, &pause) != 0) {
        }
    }
    return 0;
}
