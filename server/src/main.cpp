// tvscand: serves the attached scanner to scanning programs on the network (HTTP + XML, announced
// by DNS service discovery).
#include "announcer.h"
#include "escl_service.h"
#include "http_server.h"
#include "server_config.h"

#include "colour_correction.h"
#include "tools/exit_codes.h"

#include <libxml/parser.h>

#include <net/if.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

using namespace tovarin::tvscand;

// Runs the server from the command line to a stop signal. Everything that can fail early (options,
// colour profile, spool folder, driver library) is set up first, each failure with its own exit
// code. The service, the HTTP server and the announcer then live in an inner block, so they are
// gone before the XML library is cleaned up and the spool folder removed. The announcement follows
// the scanner's presence through a callback, while the main thread just waits for SIGINT or
// SIGTERM.
void note(const std::string& text)
{
    std::fprintf(stderr, "tvscand: %s\n", text.c_str());
}

// The folder pages wait in until fetched: private to this run and removed at its end.
class SpoolFolder {
public:
    bool create(const std::string& base, std::string& error)
    {
        std::string root = base;
        if (root.empty()) {
            const char* runtime = std::getenv("RUNTIME_DIRECTORY"); // given by the service manager
            const char* tmp = std::getenv("TMPDIR");
            // An environment variable that is set but empty counts as unset, so the choice falls
            // through from RUNTIME_DIRECTORY to TMPDIR to /tmp.
            root = runtime != nullptr && *runtime != '\0' ? runtime : tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
        }
        std::string pattern = (std::filesystem::path(root) / "tvscand-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so the pattern must be a writable
        // string; it then holds the real path.
        if (::mkdtemp(pattern.data()) == nullptr) {
            error = "cannot create a spool folder in " + root;
            return false;
        }
        path_ = pattern;
        return true;
    }
    ~SpoolFolder()
    {
        // The error_code form of remove_all reports failure without a filesystem exception, which
        // must not leave a destructor. An empty path_ means create() made no folder, so nothing is
        // removed.
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

bool loopbackOnly(const std::vector<Endpoint>& endpoints)
{
    for (const auto& e : endpoints) {
        if (e.host.rfind("127.", 0) != 0 && e.host != "::1")
            return false;
    }
    return true;
}

Announcement announcement(EsclService& service, const ServerConfig& config, std::uint16_t port)
{
    Scanner& s = service.scanner();
    Announcement a;
    a.name = service.name();
    a.port = port;
    // A server only reachable from this machine is announced on the loopback interface only.
    if (loopbackOnly(config.listen))
        a.interfaceIndex = static_cast<int>(if_nametoindex("lo"));
    std::string is;
    if (s.hasFlatbed())
        is = "platen";
    // The comma appears only after "platen": both sources give "platen,adf", a feeder alone gives
    // "adf".
    if (s.hasFeeder())
        is += std::string(is.empty() ? "" : ",") + "adf";
    a.txt = {{"txtvers", "1"},
             {"ty", a.name},
             {"rs", "eSCL"},
             {"vers", "2.63"},
             {"pdl", "image/jpeg,image/png,application/pdf,image/tiff"},
             {"cs", "color,grayscale,binary"},
             {"is", is},
             {"duplex", s.hasDuplex() ? "T" : "F"},
             {"UUID", s.uuid()},
             {"representation", "http://{host}:" + std::to_string(port) + "/icon.png"},
             {"adminurl", "http://{host}:" + std::to_string(port) + "/"},
             {"note", config.name.empty() ? "" : config.name}};
    return a;
}

} // namespace

int main(int argc, char** argv)
{
    namespace tools = tovarin::tools;
    std::string error;
    const auto config = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!config) {
        note(error);
        return tools::kExitUsage;
    }
    if (config->help) {
        std::fputs(usage().c_str(), stdout);
        return tools::kExitDone;
    }
    if (config->version) {
        std::fputs(tools::versionLine("tvscand").c_str(), stdout);
        return tools::kExitDone;
    }
    // The signals are taken by sigwait below; every thread started from here on blocks them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    xmlInitParser();

    // Stays empty without a profile, which means pages pass uncorrected.
    tovarin::tvscan::PagePipeline::RowFilter correction;
    if (!config->colourProfile.empty()) {
        // Pages go out in sRGB, as tvscan's corrected pages do.
        auto loaded = tovarin::tvscan::loadColourCorrection(config->colourProfile, "", false, error);
        if (!loaded) {
            note(error);
            return tools::kExitUsage;
        }
        correction = std::move(loaded->filter);
    }
    SpoolFolder spool;
    if (!spool.create(config->spool, error)) {
        note(error);
        return tools::kExitFileError;
    }
    Scanner scanner;
    if (!scanner.load(config->library, error)) {
        note("cannot load the driver library: " + error);
        return tools::kExitNoScanner;
    }
    std::vector<Network> allow = config->allow;
    if (config->allowLocalNetworks) {
        for (const auto& n : interfaceNetworks(config->listen))
            allow.push_back(n);
    }
    int result = tools::kExitDone;
    {
        // The service refers to the scanner and the spool folder, so both are declared outside
        // this block and outlive it. A scanner that does not answer is no reason to stop here.
        EsclService service(scanner, *config, spool.path(), correction);
        if (!service.present())
            note("no scanner answers yet (" + scanner.state().reason + "); serving, and looking for it again");
        HttpServer http(service, allow);
        if (!http.start(config->listen, error)) {
            note(error);
            return tools::kExitFailed;
        }
        for (std::size_t i = 0; i < config->listen.size(); ++i) {
            const auto& e = config->listen[i];
            const bool v6 = e.host.find(':') != std::string::npos;
            std::printf("tvscand: serving %s at http://%s%s%s:%u/eSCL\n", service.name().c_str(), v6 ? "[" : "",
                        e.host.c_str(), v6 ? "]" : "", http.ports()[i]);
        }
        // Into a pipe or file stdout is buffered, and these lines would otherwise not appear until
        // the server ends.
        std::fflush(stdout);

        Announcer announcer(note);
        if (config->announce) {
            if (!announcer.start())
                note("cannot start announcing the scanner");
            const std::uint16_t port = http.ports().front();
            // Run once directly below for the presence already known, then on each change. It
            // holds the announcer by reference, so it must not be called after this block ends.
            const auto update = [&service, &announcer, &config, port] {
                if (service.present())
                    announcer.publish(announcement(service, *config, port));
                else
                    announcer.withdraw();
            };
            service.onPresenceChanged(update);
            update();
        }
        int signal = 0;
        while (sigwait(&signals, &signal) != 0) {
        }
        note("stopping");
        // The callback is taken away first, because the announcer it uses is destroyed before the
        // service is.
        service.onPresenceChanged({});
        http.stop();
    }
    xmlCleanupParser();
    return result;
}
