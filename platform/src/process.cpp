// Starting programs from an argument vector, without a shell, and waiting for them.
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Splits a command line into words by shell-like quoting rules, and runs an argument vector as a
// child process until it ends. The splitter expands no variables or wildcards, and its result has
// the form runProcess takes. The runner reports a failed start as error text with started left
// unset, and otherwise turns the wait status into an exit code.
extern char** environ;

namespace tovarin::platform {

std::optional<std::vector<std::string>> splitCommandLine(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false; // distinguishes an empty quoted word from no word
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // A moved-from string has an unspecified value, hence the clear before the next word.
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '\\') {
            // A backslash at the very end stays literal.
            word.push_back(i + 1 < line.size() ? line[++i] : '\\');
        } else if (c == '\'') {
            const auto close = line.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            word.append(line.substr(i + 1, close - i - 1));
            // Leaves i on the closing quote for the loop to step past; the word stays open, so 'a
            // b'c becomes one word.
            i = close;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i >= line.size()) return std::nullopt;
                if (line[i] == '"') break;
                // Inside double quotes a backslash escapes only a quote or another backslash;
                // before other characters it is kept.
                if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\'))
                    ++i;
                word.push_back(line[i]);
            }
        } else {
            word.push_back(c);
        }
    }
    if (inWord) words.push_back(std::move(word));
    return words;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::function<void()>& whileWaiting,
                         std::chrono::milliseconds pollInterval) {
    ProcessResult result;
    if (argv.empty() || argv[0].empty()) {
        result.error = "empty command";
        return result;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers borrow the strings in argv, which outlive the spawn call.
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The child starts with default signal handling and nothing blocked, whatever the caller set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, so they are reset explicitly.
    for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGHUP})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (rc != 0) {
        result.error = std::string(argv[0]) + ": " + std::strerror(rc);
        return result;
    }
    result.started = true;

    int status = 0;
    for (;;) {
        // With a callback the wait polls and returns 0 while the child runs; without one it
        // blocks, so the empty function below is never called.
        const pid_t done = ::waitpid(pid, &status, whileWaiting ? WNOHANG : 0);
        if (done == pid) break;
        if (done < 0) {
            if (errno == EINTR) continue;
            result.error = std::string("waitpid: ") + std::strerror(errno);
            return result;
        }
        whileWaiting();
        // The 1 ms floor keeps a zero or negative interval from spinning.
        std::this_thread::sleep_for(std::max(pollInterval, std::chrono::milliseconds(1)));
    }
    // Death by signal follows the shell convention: SIGKILL, 9, gives 137.
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exitCode = 128 + WTERMSIG(status);
    return result;
}

} // namespace tovarin::platform
