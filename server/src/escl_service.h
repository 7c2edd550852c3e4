// What tvscand answers to each request, apart from the HTTP transport: the scanner's capabilities
// and status, and the scan jobs with their pages.
#pragma once

#include "escl_xml.h"
#include "job_table.h"
#include "scanner.h"
#include "server_config.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tovarin::tvscand {

struct Reply {
    unsigned status = 200;
    std::string contentType = "text/xml";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // A page to send from its file instead of `body` (streamed as it grows while it has progress);
    // the transport reports how it went through EsclService::pageSent().
    std::shared_ptr<ScanJob> job;
    std::optional<PageFile> page;
};

class EsclService {
public:
    // Told when the scanner appears or goes (from the monitor thread).
    using PresenceChanged = std::function<void()>;

    // `scanner` is loaded; the service opens it (now and, while absent, again every few seconds).
    EsclService(Scanner& scanner, const ServerConfig& config, std::filesystem::path spool,
                tvscan::PagePipeline::RowFilter correction);
    // Cancels the running job and stops the monitor.
    ~EsclService();
    EsclService(const EsclService&) = delete;
    EsclService& operator=(const EsclService&) = delete;

    void onPresenceChanged(PresenceChanged callback);

    // The answer to `method` on `path` (decoded, without the query) with `body`. `host` is the
    // request's Host header, for the absolute URIs of the capabilities.
    Reply handle(const std::string& method, const std::string& path, const std::string& body, const std::string& host);
    // A page handed out by handle() was sent whole (`complete`) or not.
    void pageSent(const Reply& reply, bool complete);

    [[nodiscard]] bool present() const { return scanner_.state().present && scanner_.known(); }
    [[nodiscard]] std::string name() const;
    [[nodiscard]] Scanner& scanner() { return scanner_; }

private:
    Reply capabilities(const std::string& host);
    Reply status();
    Reply createJob(const std::string& body);
    Reply jobRequest(const std::string& method, const std::string& rest);
    Reply statusPage();
    void monitor();

    Scanner& scanner_;
    const ServerConfig& config_;
    const std::filesystem::path spool_;
    const tvscan::PagePipeline::RowFilter correction_;
    JobTable jobs_;
    std::mutex createMutex_; // one job creation at a time
    std::string icon_;       // PNG bytes

    std::mutex monitorMutex_;
    std::condition_variable monitorWake_;
    bool stopping_ = false;
    std::atomic<std::int64_t> statusAsked_{0}; // steady clock seconds of the last status request
    PresenceChanged presenceChanged_;
    std::thread monitor_;
};

// The HTML status page (no scripts): the scanner, its state and the last jobs.
std::string statusPageHtml(const std::string& name, const std::string& uuid, const DeviceState& state,
                           const std::vector<JobInfo>& jobs);

} // namespace tovarin::tvscand
