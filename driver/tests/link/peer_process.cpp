// A child program with pipes on its standard input and output.
#include "peer_process.h"

#include <csignal>
#include <utility>
#include <unistd.h>
#include <sys/wait.h>

namespace tovarin::link::testing {

// Starts a child with its standard input and output joined to two pipes, so a test can exchange
// lines with it. The parent closes the child's pipe ends; otherwise readLine would never see the
// end of output. If a pipe cannot be made, pid_ stays -1 and kill and wait do nothing.
PeerProcess::PeerProcess(const std::vector<std::string>& argv) {
    int toChild[2];
    int fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::close(toChild[0]);
        ::close(toChild[1]);
        ::close(fromChild[0]);
        ::close(fromChild[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
}

PeerProcess::~PeerProcess() {
    closeInput();
    if (pid_ > 0) {
        kill(SIGKILL);
        wait();
    }
    if (out_ >= 0) ::close(out_);
}

std::string PeerProcess::readLine() {
    for (;;) {
        // One read may bring several lines or part of one, so the remainder stays in pending_ for
        // the next call.
        if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        char buffer[256];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        // At the end of output an unfinished last line is returned once, then empty strings.
        if (n <= 0) return std::exchange(pending_, {});
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

void PeerProcess::writeLine(const std::string& line) {
    const std::string text = line + "\n";
    if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
}

void PeerProcess::closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

void PeerProcess::kill(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
}

int PeerProcess::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Forgetting the reaped id keeps a later kill from hitting an unrelated process that was given
    // the same number.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace tovarin::link::testing
