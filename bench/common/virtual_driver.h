// What the driver benchmarks share: the virtual scanner behind the driver in this process, with the time
// spent inside it measured apart, and fresh private locations for the driver's files.
#pragma once

#include "emulator/virtual_scanner.h"
#include "scsi/endpoint.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <time.h>

#include <unistd.h>

namespace tovarin::bench {

using Clock = std::chrono::steady_clock;

// The scanner behind the still-image node, with the time spent inside it added up.
class TimedDevice final : public scsi::Endpoint {
public:
    TimedDevice(emulator::VirtualScanner* s, double* seconds, std::uint64_t* imageBytes)
        : s_(s), seconds_(seconds), imageBytes_(imageBytes)
    {
    }
    scsi::Outcome execute(std::span<const std::uint8_t> cdb, scsi::Direction d, std::span<std::uint8_t> data) override
    {
        const auto t0 = Clock::now();
        const double c0 = threadCpuSeconds();
        scsi::Outcome o = s_->execute(cdb, d, data);
        *seconds_ += std::chrono::duration<double>(Clock::now() - t0).count();
        cpuSeconds_ += threadCpuSeconds() - c0;
        if (cdb[0] == 0x28 && cdb[2] == 0)
            *imageBytes_ += o.transferred;
        return o;
    }
    scsi::Address address() const override { return s_->address(); }
    void setTimeout(std::chrono::milliseconds t) override { s_->setTimeout(t); }
    std::chrono::milliseconds timeout() const override { return s_->timeout(); }
    // Processor time of the calling thread spent inside the scanner.
    static double cpuSeconds() { return cpuSeconds_; }
    static double threadCpuSeconds()
    {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    }

private:
    emulator::VirtualScanner* s_;
    double* seconds_;
    std::uint64_t* imageBytes_;
    static inline double cpuSeconds_ = 0;
};

// Empty folders for the driver's registry, devices and temporary files under a new folder named for the
// program and process; returns that folder (the caller removes it).
inline std::filesystem::path freshLocations(const std::string& program)
{
    const std::filesystem::path root = std::filesystem::temp_directory_path() / (program + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    for (const char* sub : {"dev", "run", "windows", "system"})
        std::filesystem::create_directories(root / sub);
    ::setenv("TOVARIN_HOME", root.c_str(), 1);
    ::setenv("TOVARIN_REGISTRY", (root / "registry.reg").c_str(), 1);
    ::setenv("TOVARIN_WINDOWS_DIR", (root / "windows").c_str(), 1);
    ::setenv("TOVARIN_SYSTEM_DIR", (root / "system").c_str(), 1);
    ::setenv("TOVARIN_DEVICE_DIR", (root / "dev").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("TOVARIN_OBJECT_SCOPE", (program + "-" + std::to_string(::getpid())).c_str(), 1);
    ::setenv("TOVARIN_OS_VERSION", "xp", 1);
    return root;
}

} // namespace tovarin::bench
