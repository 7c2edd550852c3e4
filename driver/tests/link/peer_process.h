// A child program with pipes on its standard input and output, for tests that need two processes.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace tovarin::link::testing {

class PeerProcess {
public:
    // Starts `argv[0]` with `argv` in the current environment.
    explicit PeerProcess(const std::vector<std::string>& argv);
    ~PeerProcess(); // kills the child when it still runs
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // One line of the child's output without its newline; empty at the end of output.
    std::string readLine();
    void writeLine(const std::string& line);
    void closeInput();
    void kill(int signal);
    // Waits for the child; returns its exit code, or 128 + signal.
    int wait();

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
};

} // namespace tovarin::link::testing
