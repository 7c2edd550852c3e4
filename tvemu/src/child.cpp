// Starting and stopping the server program as a child process.
#include "tvemu/child.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

// Spawns the server in the caller's environment and learns that it is ready by polling for a file
// in a fresh temporary folder. From the spawn on, a ServerProcess owns both the process and that
// folder, and its destructor ends the one and removes the other. A pid_ of -1 means the process
// has already been waited for.
extern char** environ;

namespace tovarin::tvemu {

namespace {

// With WNOHANG a running child leaves `ended` false, and the -1 returned then is no exit status. A
// child killed by SIGTERM gives 128 + 15 = 143.
int waitFor(pid_t pid, int options, bool& ended) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, options);
    } while (r < 0 && errno == EINTR);
    ended = r == pid;
    if (!ended) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

std::unique_ptr<ServerProcess> ServerProcess::start(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args, std::string& error,
                                                    std::chrono::milliseconds readyTimeout) {
    std::string templ = (std::filesystem::temp_directory_path() / "tvemu-ready-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
        error = std::string("mkdtemp: ") + std::strerror(errno);
        return nullptr;
    }
    std::filesystem::path readyDir = templ;
    std::filesystem::path readyFile = readyDir / "ready";

    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--ready-file");
    argv.push_back(readyFile.string());
    // These pointers lead into the strings of `argv`, which must not change until the spawn is
    // done.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, cargv.data(), environ);
    // posix_spawn() returns the error number itself, so errno is not consulted.
    if (rc != 0) {
        error = program.string() + ": " + std::strerror(rc);
        std::filesystem::remove_all(readyDir);
        return nullptr;
    }
    std::unique_ptr<ServerProcess> child(new ServerProcess(pid, readyDir));
    const auto deadline = std::chrono::steady_clock::now() + readyTimeout;
    for (;;) {
        if (std::filesystem::exists(readyFile)) return child;
        bool ended = false;
        int code = waitFor(pid, WNOHANG, ended);
        if (ended) {
            // The child has been waited for, so its pid may be reused; -1 keeps the destructor
            // from signalling a stranger.
            child->pid_ = -1;
            error = program.string() + " ended with status " + std::to_string(code) + " before it was ready";
            return nullptr;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            error = program.string() + " did not get ready in time";
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

ServerProcess::~ServerProcess() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(readyDir_, ec);
}

int ServerProcess::stop(int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    bool ended = false;
    int code = waitFor(pid_, 0, ended);
    pid_ = -1;
    return code;
}

} // namespace tovarin::tvemu
