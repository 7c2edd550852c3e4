// The ASPI manager's core: adapters, request validation, synchronous and asynchronous completion.
#pragma once

#include "adapters.h"
#include "wnaspi32.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

namespace tovarin::aspi {

// The data direction of an execute request: SRB_DIR_IN / SRB_DIR_OUT when given (both: none),
// otherwise from the operation code. A request without data never moves any.
[[nodiscard]] scsi::Direction directionFor(BYTE flags, BYTE opcode, DWORD bufferLength);

struct Settings {
    bool async = false;
    std::chrono::milliseconds asyncDelay{10};
    std::chrono::milliseconds timeout{120000};
    std::filesystem::path sgClassDir = "/sys/class/scsi_generic";
    std::filesystem::path sgDevDir = "/dev";
    std::filesystem::path deviceDir;

    // TOVARIN_ASPI_ASYNC, TOVARIN_ASPI_ASYNC_DELAY_MS, TOVARIN_ASPI_TIMEOUT_MS,
    // TOVARIN_ASPI_SG_CLASS_DIR, TOVARIN_ASPI_SG_DEV_DIR and the platform's device folder.
    [[nodiscard]] static Settings fromEnvironment();
};

class Channel;

class Manager {
public:
    Manager();
    ~Manager(); // stops the workers; requests still queued never complete
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Rescans the adapters; bits 8-15 status, bits 0-7 adapter count.
    DWORD supportInfo();
    // One request block of any kind; returns its status at the time of return.
    DWORD send(void* srb);

    // The one manager of the process, made on first use.
    static Manager& instance();

private:
    DWORD hostAdapterInquiry(SRB_HAInquiry& srb);
    DWORD deviceType(SRB_GDEVBlock& srb);
    DWORD execute(SRB_ExecSCSICmd& srb);
    DWORD abort(SRB_Abort& srb);
    void rescan(const Settings& settings);
    std::shared_ptr<Channel> channelFor(const AdapterInfo& adapter, const TargetInfo& target);

    std::mutex lock_;
    bool scanned_ = false;
    std::vector<AdapterInfo> adapters_;
    std::map<std::string, std::shared_ptr<Channel>> channels_;
    std::shared_ptr<Channel> absent_;
};

} // namespace tovarin::aspi
