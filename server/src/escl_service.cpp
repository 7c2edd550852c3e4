// What tvscand answers to each request, apart from the HTTP transport.
#include "escl_service.h"

#include "image_files.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace tovarin::tvscand {
namespace {

Reply text(unsigned status, const std::string& reason)
{
    Reply r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = reason + "\n";
    return r;
}

Reply busy(const std::string& reason)
{
    Reply r = text(503, reason);
    r.headers.emplace_back("Retry-After", "5");
    return r;
}

std::int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The server's icon: a small page symbol, written once by the page writer.
std::string makeIcon(const std::filesystem::path& spool)
{
    tvscan::Page page;
    page.pixels = page.lines = 48;
    page.channels = 3;
    page.bitsPerSample = 8;
    page.bytesPerLine = 48 * 3;
    page.data.assign(std::size_t{page.bytesPerLine} * page.lines, 0xff);
    for (std::uint32_t y = 0; y < 48; ++y) {
        for (std::uint32_t x = 0; x < 48; ++x) {
            const bool edge = x < 6 || x > 41 || y < 2 || y > 45;
            const bool line = x > 12 && x < 36 && y > 8 && y < 40 && y % 6 == 0;
            if (edge || line) {
                std::uint8_t* p = page.data.data() + y * page.bytesPerLine + x * 3;
                p[0] = 0x20;
                p[1] = 0x50;
                p[2] = 0x90;
            }
        }
    }
    const std::filesystem::path path = spool / "icon.png";
    std::string error;
    if (!tvscan::writePage(page, path, tvscan::FileFormat::Png, error))
        return {};
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return bytes;
}

} // namespace

EsclService::EsclService(Scanner& scanner, const ServerConfig& config, std::filesystem::path spool,
                         tvscan::PagePipeline::RowFilter correction)
    : scanner_(scanner), config_(config), spool_(std::move(spool)), correction_(std::move(correction)),
      jobs_(std::chrono::seconds(config.jobKeepSeconds)), icon_(makeIcon(spool_))
{
    {
        std::lock_guard device(scanner_.device());
        (void)scanner_.open();
    }
    monitor_ = std::thread([this] { monitor(); });
}

EsclService::~EsclService()
{
    {
        std::lock_guard lock(monitorMutex_);
        stopping_ = true;
    }
    monitorWake_.notify_all();
    monitor_.join();
    if (auto job = jobs_.active())
        job->cancel();
}

void EsclService::onPresenceChanged(PresenceChanged callback)
{
    std::lock_guard lock(monitorMutex_);
    presenceChanged_ = std::move(callback);
}

std::string EsclService::name() const
{
    if (!config_.name.empty())
        return config_.name;
    return scanner_.known() ? scanner_.makeAndModel() : "Tovarin scanner";
}

// Keeps the status answers true without making them wait for the scanner: while someone asks for
// the status, or the scanner is absent or held by another program, the feeder is read every
// couple of seconds when no job of ours is using the scanner; otherwise every ten seconds, so that
// a scanner that went away is withdrawn from the network without anyone asking.
void EsclService::monitor()
{
    bool wasPresent = present();
    std::int64_t lastLook = nowSeconds();
    std::unique_lock lock(monitorMutex_);
    while (!stopping_) {
        monitorWake_.wait_for(lock, std::chrono::seconds(2));
        if (stopping_)
            break;
        lock.unlock();
        const DeviceState before = scanner_.state();
        const std::int64_t now = nowSeconds();
        const bool asked = now - statusAsked_.load() < 10;
        const bool due = asked || now - lastLook >= 10 || !before.present || before.busyElsewhere || !scanner_.known();
        if (due && !jobs_.active()) {
            lastLook = now;
            std::unique_lock device(scanner_.device(), std::try_to_lock);
            if (device.owns_lock()) {
                std::uint32_t code = 0;
                if (!scanner_.known() || (!before.present && !before.busyElsewhere))
                    (void)scanner_.open();
                else
                    (void)scanner_.refreshFeeder(code);
            }
        }
        const bool isPresent = present();
        lock.lock();
        if (isPresent != wasPresent && presenceChanged_)
            presenceChanged_();
        wasPresent = isPresent;
    }
}

Reply EsclService::handle(const std::string& method, const std::string& path, const std::string& body,
                          const std::string& host)
{
    const bool get = method == "GET" || method == "HEAD";
    if (path == "/" || path == "/index.html") {
        if (!get)
            return text(405, "only GET here");
        return statusPage();
    }
    if (path == "/icon.png" && get && !icon_.empty()) {
        Reply r;
        r.contentType = "image/png";
        r.body = icon_;
        return r;
    }
    if (path == "/eSCL/ScannerCapabilities") {
        if (!get)
            return text(405, "only GET here");
        return capabilities(host);
    }
    if (path == "/eSCL/ScannerStatus") {
        if (!get)
            return text(405, "only GET here");
        return status();
    }
    if (path == "/eSCL/ScanJobs") {
        if (method != "POST")
            return text(405, "only POST here");
        return createJob(body);
    }
    static const std::string kJobs = "/eSCL/ScanJobs/";
    if (path.compare(0, kJobs.size(), kJobs) == 0)
        return jobRequest(method, path.substr(kJobs.size()));
    return text(404, "no such resource");
}

Reply EsclService::capabilities(const std::string& host)
{
    if (!scanner_.known())
        return busy("no scanner is attached");
    // The Host header names how the client reached us; anything odd in it falls back to a relative URI.
    const bool plainHost = !host.empty() && host.size() < 256 &&
                           host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") ==
                               std::string::npos;
    const std::string base = plainHost ? "http://" + host : "";
    Reply r;
    r.body = capabilitiesXml(scanner_, ServerIdentity{name(), base + "/", base + "/icon.png"});
    return r;
}

Reply EsclService::status()
{
    statusAsked_ = nowSeconds();
    monitorWake_.notify_all();
    std::vector<JobInfo> infos;
    bool processing = false;
    for (const auto& j : jobs_.list()) {
        infos.push_back(j->info());
        processing = processing || !j->finished();
    }
    Reply r;
    r.body = statusXml(scanner_.state(), processing, infos);
    return r;
}

Reply EsclService::statusPage()
{
    std::vector<JobInfo> infos;
    for (const auto& j : jobs_.list()) {
        if (infos.size() < 20)
            infos.push_back(j->info());
    }
    Reply r;
    r.contentType = "text/html; charset=utf-8";
    r.body = statusPageHtml(name(), scanner_.known() ? scanner_.uuid() : "", scanner_.state(), infos);
    return r;
}

Reply EsclService::createJob(const std::string& body)
{
    std::string error;
    const auto settings = parseScanSettings(body, error);
    if (!settings)
        return text(400, error);
    const auto& formats = documentFormats();
    if (std::find(formats.begin(), formats.end(), settings->format) == formats.end())
        return text(409, "document format '" + settings->format.substr(0, 64) + "' is not offered");
    if (settings->format == "image/jpeg" && settings->mode != ColourMode::Grayscale8 &&
        settings->mode != ColourMode::RGB24)
        return text(409, "JPEG holds only 8-bit grey and colour pages");
    if ((settings->format == "application/pdf") &&
        (settings->mode == ColourMode::Grayscale16 || settings->mode == ColourMode::RGB48))
        return text(409, "PDF holds only 1-bit, 8-bit grey and colour pages");
    for (const auto& [value, min, max, what] :
         {std::tuple{settings->brightness, -127, 127, "Brightness"}, std::tuple{settings->contrast, -127, 127, "Contrast"},
          std::tuple{settings->threshold, 0, 255, "Threshold"}}) {
        if (value && (*value < min || *value > max))
            return text(409, std::string(what) + " must lie from " + std::to_string(min) + " to " + std::to_string(max));
    }
    const std::lock_guard creating(createMutex_);
    if (!scanner_.known())
        return busy("no scanner is attached");
    if (jobs_.active())
        return busy("another scan job is running");
    const auto record = scanner_.scanRecord(*settings, error);
    if (!record)
        return text(409, error);
    // While another program is known to hold the scanner the answer comes at once (the monitor
    // looks again every couple of seconds), so that clients retrying do not each wait for the lock.
    if (scanner_.state().busyElsewhere)
        return busy("another program is using the scanner");
    {
        // A look at the scanner before the job is accepted: held by another program, gone, or
        // without paper, the client hears it now rather than from an aborted job.
        std::lock_guard device(scanner_.device());
        std::uint32_t code = 0;
        if (!scanner_.refreshFeeder(code)) {
            if (code == 162)
                return busy("another program is using the scanner");
            return busy(describeStatus(code));
        }
        if (settings->source == InputSource::Feeder && scanner_.state().adf != AdfState::Loaded) {
            Reply r = text(409, "no paper in the feeder");
            return r;
        }
    }
    auto job = std::make_shared<ScanJob>(JobTable::newUuid(), *settings, *record, scanner_, spool_, correction_);
    jobs_.add(job);
    job->start();
    Reply r;
    r.status = 201;
    r.contentType = "text/plain";
    r.headers.emplace_back("Location", "/eSCL/ScanJobs/" + job->uuid());
    return r;
}

Reply EsclService::jobRequest(const std::string& method, const std::string& rest)
{
    const std::string uuid = rest.substr(0, rest.find('/'));
    const std::string what = uuid.size() < rest.size() ? rest.substr(uuid.size() + 1) : "";
    if (!JobTable::wellFormed(uuid))
        return text(404, "no such job");
    auto job = jobs_.find(uuid);
    if (!job)
        return text(404, "no such job");
    if (what.empty()) {
        if (method != "DELETE")
            return text(405, "only DELETE here");
        job->cancel();
        // The answer waits (briefly) for the scanner to be given back, so that a client that
        // starts the next scan right after the cancel does not find it still taken.
        (void)job->waitFinished(std::chrono::seconds(10));
        Reply r = text(200, "cancelled");
        return r;
    }
    if (method != "GET" && method != "HEAD")
        return text(405, "only GET here");
    if (what == "NextDocument") {
        // A page goes to the client that asked for it once: HEAD would hand it out unsent.
        if (method != "GET")
            return text(405, "only GET here");
        PageFile page;
        switch (job->next(page, std::chrono::seconds(10))) {
        case ScanJob::Next::End:
            return text(404, "the job has no more pages");
        case ScanJob::Next::NotReady: {
            Reply r = busy("the next page is not ready yet");
            r.headers.back().second = "2";
            return r;
        }
        case ScanJob::Next::Page:
        case ScanJob::Next::Stream:
            break;
        }
        Reply r;
        r.contentType = page.mime;
        r.job = job;
        r.page = page;
        return r;
    }
    if (what == "ScanImageInfo") {
        const JobInfo info = job->info();
        if (!info.haveLast)
            return text(404, "no page of the job has been fetched yet");
        Reply r;
        r.body = imageInfoXml(info);
        return r;
    }
    return text(404, "no such resource");
}

void EsclService::pageSent(const Reply& reply, bool complete)
{
    if (!reply.job || !reply.page)
        return;
    if (complete)
        reply.job->delivered(*reply.page);
    else
        reply.job->returned(*reply.page);
}

} // namespace tovarin::tvscand
