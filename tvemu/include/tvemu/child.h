// Running the server program as a child process from tests and tools: start, wait until ready, stop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tovarin::tvemu {

class ServerProcess {
public:
    // Starts `program` with `args` and a --ready-file of its own, in the caller's environment (so
    // TOVARIN_DEVICE_DIR set by the caller applies), and waits until the server is ready. Null with
    // `error` set when the program ends or does not get ready within `readyTimeout`; the child is
    // then stopped.
    [[nodiscard]] static std::unique_ptr<ServerProcess> start(
        const std::filesystem::path& program, const std::vector<std::string>& args, std::string& error,
        std::chrono::milliseconds readyTimeout = std::chrono::milliseconds(15000));

    ~ServerProcess(); // stop()
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Sends SIGTERM (or `signal`) and waits. Returns the exit status, 128 + signal when killed, or
    // -1 when it had already been stopped.
    int stop(int signal = 15);
    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    ServerProcess(pid_t pid, std::filesystem::path readyDir) : pid_(pid), readyDir_(std::move(readyDir)) {}

    pid_t pid_;
    std::filesystem::path readyDir_;
};

} // namespace tovarin::tvemu
