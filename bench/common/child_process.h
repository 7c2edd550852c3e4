// What the benchmarks that run the programs share: starting one with its standard output thrown
// away, and waiting for it with its processor time and peak memory.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovarin::bench {

// Starts `argv` (a path first) with standard output to /dev/null; the process id, or -1.
inline pid_t startQuiet(std::vector<std::string> argv)
{
    std::vector<char*> pointers;
    for (auto& a : argv)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execv(pointers[0], pointers.data());
        std::_Exit(127);
    }
    return pid;
}

struct ChildRun {
    double cpuSeconds = 0;    // user + system
    long peakKilobytes = 0;   // resident
    bool ok = false;          // exited with 0
    int status = 0;           // as wait4 gave it
};

// Runs `argv` to its end. A child's peak includes what it shared with its parent before the exec, so
// a benchmark measures memory while it is itself still small.
inline ChildRun runQuiet(std::vector<std::string> argv)
{
    ChildRun r;
    rusage usage{};
    const pid_t pid = startQuiet(std::move(argv));
    if (pid < 0 || ::wait4(pid, &r.status, 0, &usage) != pid)
        return r;
    r.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    r.peakKilobytes = usage.ru_maxrss;
    r.ok = WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
    return r;
}

} // namespace tovarin::bench
