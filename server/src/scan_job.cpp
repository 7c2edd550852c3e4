// One eSCL scan job: the scan loop on the job's thread and the queue of finished pages.
#include "scan_job.h"

#include "imaging/imaging.h"

#include <algorithm>
#include <cstdio>

namespace tovarin::tvscand {

using tvscan::FileFormat;
using tvscan::Page;

// Runs one scan on its own thread and passes the pages to the clients that fetch them. run() holds
// the device for the whole job and reads each side through readSide(). PNG and TIFF pages wait in
// encoding_ while the pipeline writes them and then move to ready_; JPEG pages go straight to
// ready_, and a PDF is queued once, after its last page. Clients take a page with next() and must
// give each one back through delivered() or returned(). mutex_ guards the queues, counts and
// state, and changed_ wakes both the clients and a resting feeder.
std::string_view jobStateName(JobState state)
{
    switch (state) {
    case JobState::Pending:
        return "Pending";
    case JobState::Processing:
        return "Processing";
    case JobState::Completed:
        return "Completed";
    case JobState::Canceled:
        return "Canceled";
    case JobState::Aborted:
        return "Aborted";
    }
    return "Aborted";
}

// The correction is kept only for 24-bit colour records; for others correction_ is empty, and
// readSide() then neither applies it nor marks the page as sRGB.
ScanJob::ScanJob(std::string uuid, const ScanSettings& settings, const AP& record, Scanner& scanner,
                 std::filesystem::path spool, tvscan::PagePipeline::RowFilter correction)
    : uuid_(std::move(uuid)), settings_(settings), record_(record), scanner_(scanner), spool_(std::move(spool)),
      correction_(record.ScanMode == 4 && record.BitsPerPixel == 24 ? std::move(correction)
                                                                    : tvscan::PagePipeline::RowFilter{})
{
}

// The thread must be joined before ready_ is walked without the lock. documentPath_ is still set
// only when the PDF was never queued, so an unfinished document is deleted here too.
ScanJob::~ScanJob()
{
    cancel();
    if (thread_.joinable())
        thread_.join();
    std::error_code ec;
    for (const auto& p : ready_)
        std::filesystem::remove(p.path, ec);
    if (!documentPath_.empty())
        std::filesystem::remove(documentPath_, ec);
}

void ScanJob::start()
{
    thread_ = std::thread([this] { run(); });
}

void ScanJob::cancel()
{
    // A finished job is left alone, so its unfetched pages stay available. finished() locks
    // mutex_, so cancel() must not be called with it held.
    if (finished())
        return;
    // The job's thread sees the flag before its next read (a read is a quarter of a megabyte at
    // most) and ends the page itself: a StopScan from this thread while the job's thread is inside
    // ReadScan left the driver unable to release the scanner afterwards.
    cancel_ = true;
    changed_.notify_all();
}

std::filesystem::path ScanJob::nextPath(const char* extension)
{
    // The count is raised first, so names start at "-0001.png" after the job's identifier. Only
    // the job's thread comes here, so fileCount_ needs no lock.
    char name[32];
    std::snprintf(name, sizeof name, "-%04u.%s", ++fileCount_, extension);
    return spool_ / (uuid_ + name);
}

void ScanJob::pageReady(PageFile page)
{
    {
        std::lock_guard lock(mutex_);
        // A page that becomes whole after a cancel is deleted and not counted as completed.
        if (cancel_) {
            std::error_code ec;
            std::filesystem::remove(page.path, ec);
            return;
        }
        ready_.push_back(std::move(page));
        ++completed_;
    }
    changed_.notify_all();
}

void ScanJob::abandonPage()
{
    pipeline_->abandon();
    {
        std::lock_guard lock(mutex_);
        // Pages are encoded in order, so the one still being read is at the back; earlier ones
        // ahead of it may yet be completed. The progress object is shared, so a client streaming
        // this page learns of the failure through grown().
        if (!encoding_.empty()) {
            encoding_.back().progress->failed = true;
            encoding_.pop_back();
        }
    }
    changed_.notify_all();
}

ScanJob::Stop ScanJob::failure(const std::string& what, std::uint32_t code) const
{
    // A cancel outranks whatever code the driver gave; callers that stop because of the flag pass
    // 188 themselves. Of the other codes only 103 and 101 get a reason of their own.
    if (cancel_ || code == 188)
        return {JobState::Canceled, "JobCanceledByUser", {}};
    const char* reason = code == 103 ? "MediaJam" : code == 101 ? "MediaEmpty" : "JobFailed";
    return {JobState::Aborted, reason, what + ": " + describeStatus(code)};
}

bool ScanJob::setParameters(Stop& stop)
{
    // A warming lamp is waited for, as tvscan waits, for up to a minute.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        // The driver gets a fresh copy on each try, as it takes a pointer it could write through
        // and record_ must stay as it was asked for.
        AP copy = record_;
        if (scanner_.api().SetScanParameter(&copy) == 1)
            return true;
        const std::uint32_t code = scanner_.api().status();
        // Only code 164 is tried again, every half second, so a cancel during the wait is noticed
        // at the next failed try.
        if (code != 164 || std::chrono::steady_clock::now() >= until || cancel_) {
            stop = failure("setting the scan parameters", code);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

bool ScanJob::readSide(bool rear, Stop& stop)
{
    auto& api = scanner_.api();
    Page page;
    page.pixels = record_.PixelNum;
    page.lines = record_.LineNum;
    page.channels = record_.ScanMode == 4 ? 3 : 1;
    page.bitsPerSample = record_.BitsPerPixel / page.channels;
    page.bytesPerLine = std::uint32_t{record_.PixelNum} * record_.BitsPerPixel / 8;
    page.dpi = record_.XResolution;
    page.srgb = static_cast<bool>(correction_);
    const bool duplexFront = record_.ScanMethod == 4 && !rear;
    // Whole rows only: 2550 pixels at 24 bits make 7650 bytes a row, so 262144 / 7650 gives 34
    // rows a read. The lower bound of 1 keeps a row longer than the limit readable.
    const std::uint32_t linesPerRead = std::max<std::uint32_t>(1, 262144 / page.bytesPerLine);
    // PNG and TIFF pages stream into their encoder as the rows arrive; JPEG and PDF take whole pages.
    const bool streamed = settings_.format == "image/png" || settings_.format == "image/tiff";
    const FileFormat format = settings_.format == "image/tiff" ? FileFormat::Tiff : FileFormat::Png;
    PageFile file{{}, settings_.format, page.pixels, page.lines, page.bytesPerLine, {}};
    std::vector<std::uint8_t> chunk;
    if (streamed) {
        chunk.resize(std::size_t{page.bytesPerLine} * linesPerRead);
        file.path = nextPath(format == FileFormat::Tiff ? "tif" : "png");
        file.progress = std::make_shared<PageProgress>();
        {
            std::lock_guard lock(mutex_);
            // Queued before the pipeline begins, because the pipeline's callback looks for the
            // page at the front of encoding_. The copy shares its progress with `file`.
            encoding_.push_back(file);
        }
        changed_.notify_all(); // a client waiting for the next page may stream this one
        pipeline_->begin(page, file.path, format, tvscan::Compression::Fast, correction_);
    } else {
        page.data.resize(std::size_t{page.bytesPerLine} * page.lines);
    }
    for (std::uint32_t line = 0; line < page.lines; line += linesPerRead) {
        // The last read may be shorter: 3300 lines at 34 a read end with one of 2 lines. Streamed
        // pages reuse one chunk buffer, others are read straight to their place in the page.
        const std::uint32_t n = std::min(linesPerRead, page.lines - line);
        std::uint8_t* into = streamed ? chunk.data() : page.data.data() + std::size_t{line} * page.bytesPerLine;
        std::uint8_t status = 0;
        // The flag is tested first, so no further read is begun once the job is cancelled.
        if (cancel_ || api.ReadScan(&status, into, n * page.bytesPerLine) != 1) {
            const std::uint32_t code = cancel_ ? 188 : api.status();
            if (streamed)
                abandonPage();
            // As tvscan on Ctrl-C: end the page, and after a duplex front side the rear kept for later.
            api.StopScan();
            if (duplexFront)
                api.StopScan();
            reading_ = false;
            stop = failure("reading the page", code);
            return false;
        }
        if (streamed)
            pipeline_->rows(into, n);
    }
    const bool ended = api.StopScan() == 1;
    reading_ = false;
    if (!ended) {
        if (streamed)
            abandonPage();
        stop = failure("ending the page", api.status());
        return false;
    }
    std::string error;
    if (streamed) {
        // A streamed page is not queued here; the callback set in run() does that when its file is
        // whole.
        pipeline_->end();
        if (pipeline_->failed() && !pipeline_->drain(error)) {
            stop = {JobState::Aborted, "JobFailed", "writing the page: " + error};
            return false;
        }
        return true;
    }
    // Streamed pages had the filter passed to begin(); the others are corrected here in one go,
    // before encoding.
    if (correction_)
        correction_(page.data.data(), page.data.size());
    if (settings_.format == "application/pdf") {
        // The first page picks the file name and later pages are added to the same document. Each
        // counts as completed, but nothing can be fetched until run() queues the document.
        if (documentPath_.empty())
            documentPath_ = nextPath("pdf");
        if (!document_.add(page, documentPath_, FileFormat::Pdf, tvscan::Compression::Fast, error)) {
            stop = {JobState::Aborted, "JobFailed", "writing the document: " + error};
            return false;
        }
        std::lock_guard lock(mutex_);
        ++completed_;
        return true;
    }
    // JPEG through the imaging library's encoder (grey and colour pages only).
    imaging::PageBitmap bitmap;
    const bool colour = page.channels == 3;
    const auto palette = colour ? std::vector<imaging::PaletteEntry>{} : imaging::GreyPalette();
    if (bitmap.Allocate(static_cast<int>(page.pixels), static_cast<int>(page.lines), colour ? 24 : 8, palette) !=
        imaging::kSuccess) {
        stop = {JobState::Aborted, "JobFailed", "no memory for the page"};
        return false;
    }
    // Copied row by row through Row(), so nothing here relies on the bitmap's rows lying back to
    // back as the page's do.
    for (std::uint32_t y = 0; y < page.lines; ++y)
        std::copy_n(page.data.data() + std::size_t{y} * page.bytesPerLine, page.bytesPerLine,
                    bitmap.Row(static_cast<int>(y)));
    bitmap.SetResolution(page.dpi, page.dpi);
    bitmap.SetSrgb(page.srgb);
    file.path = nextPath("jpg");
    const int saved = imaging::SaveBitmap(file.path, bitmap, imaging::kFormatJpeg, 0, imaging::kDefaultQualityFactor);
    if (saved != imaging::kSuccess) {
        stop = {JobState::Aborted, "JobFailed", "writing the page failed (result " + std::to_string(saved) + ")"};
        return false;
    }
    pageReady(std::move(file));
    return true;
}

void ScanJob::run()
{
    // Held until run() returns, so a job started while another scans stays Pending: its state
    // changes only after this lock.
    std::lock_guard device(scanner_.device());
    auto& api = scanner_.api();
    pipeline_ = std::make_unique<tvscan::PagePipeline>([this](const std::filesystem::path& path) {
        PageFile page;
        {
            std::lock_guard lock(mutex_);
            // A page no longer at the front was withdrawn by abandonPage(), and its callback is
            // ignored.
            if (encoding_.empty() || encoding_.front().path != path)
                return;
            page = encoding_.front();
            encoding_.pop_front();
            if (page.progress->taken) {
                // A client streams it: it is whole now, and that client delivers it.
                page.progress->complete = true;
                ++completed_;
                changed_.notify_all();
                return;
            }
        }
        // Without progress the page counts as an ordinary finished file. The lock has been
        // released by now, as pageReady() takes it itself.
        page.progress.reset();
        pageReady(std::move(page));
    });
    {
        std::lock_guard lock(mutex_);
        state_ = JobState::Processing;
        reason_ = "JobScanning";
    }
    const bool feeder = record_.ScanMethod != 0;
    Stop stop{JobState::Completed, "JobCompletedSuccessfully", {}};
    for (unsigned sheet = 0;; ++sheet) {
        if (feeder) {
            // The feeder rests between sheets while the client is behind by a full queue.
            std::unique_lock lock(mutex_);
            // The limit is tested before a sheet, not before a side: with 7 pages waiting a duplex
            // sheet still starts and can bring them to 9. PDF pages enter neither queue, so they
            // never hold the feeder up.
            changed_.wait(lock, [this] { return cancel_ || ready_.size() + encoding_.size() < kMaxWaitingPages; });
        }
        if (cancel_) {
            stop = failure("", 188);
            break;
        }
        if (feeder) {
            std::uint32_t code = 0;
            if (!scanner_.refreshFeeder(code)) {
                stop = failure("asking the feeder for paper", code);
                break;
            }
            if (scanner_.state().adf != AdfState::Loaded) {
                // An empty feeder is an error only before the first sheet; later it is the normal
                // end, and `stop` keeps its Completed value.
                if (sheet == 0)
                    stop = {JobState::Aborted, "MediaEmpty", "no paper in the feeder"};
                break;
            }
        }
        if (!setParameters(stop))
            break;
        reading_ = true;
        if (cancel_ || api.StartScan() != 1) {
            reading_ = false;
            stop = failure("starting the scan", cancel_ ? 188 : api.status());
            break;
        }
        if (!readSide(false, stop))
            break;
        if (record_.ScanMethod == 4) {
            // The rear side follows without a new sheet: the calls a front end makes for every page.
            std::uint8_t adf = 0;
            AP copy = record_;
            reading_ = true;
            // The calls stop at the first that fails, so the status read below belongs to that
            // one.
            if (cancel_ || api.GetADFStatus(&adf) != 1 || api.SetScanParameter(&copy) != 1 || api.StartScan() != 1) {
                const std::uint32_t code = cancel_ ? 188 : api.status();
                api.StopScan();
                reading_ = false;
                stop = failure("turning to the rear side", code);
                break;
            }
            if (!readSide(true, stop))
                break;
        }
        if (!feeder)
            break;
    }
    std::string error;
    // A writing error replaces only a successful result, so an earlier cancel or jam keeps its own
    // reason.
    if (!pipeline_->drain(error) && stop.state == JobState::Completed)
        stop = {JobState::Aborted, "JobFailed", "writing a page: " + error};
    pipeline_.reset();
    if (stop.state == JobState::Completed && !documentPath_.empty()) {
        std::lock_guard lock(mutex_);
        ready_.push_back(PageFile{documentPath_, "application/pdf", record_.PixelNum, record_.LineNum,
                                  std::uint32_t{record_.PixelNum} * record_.BitsPerPixel / 8, {}});
        // From here ready_ holds the document; clearing the path keeps it from being taken for an
        // unfinished one. completed_ is not raised, since each page was counted when added.
        documentPath_.clear();
    }
    if (feeder && stop.state != JobState::Canceled) {
        std::uint32_t code = 0;
        (void)scanner_.refreshFeeder(code);
    }
    // Set after the feeder was asked again above, so that the jam is what remains in the scanner's
    // state.
    if (stop.state == JobState::Aborted && stop.reason == "MediaJam") {
        DeviceState s = scanner_.state();
        s.adf = AdfState::Jam;
        scanner_.setState(s);
    }
    finish(stop.state, stop.reason, stop.detail);
}

void ScanJob::finish(JobState state, const std::string& reason, const std::string& detail)
{
    {
        std::lock_guard lock(mutex_);
        state_ = state;
        reason_ = reason;
        detail_ = detail;
        finishedAt_ = std::chrono::steady_clock::now();
        // Only a cancel drops the waiting pages; after an abort those already queued can still be
        // fetched.
        if (state == JobState::Canceled) {
            std::error_code ec;
            for (const auto& p : ready_)
                std::filesystem::remove(p.path, ec);
            ready_.clear();
        }
    }
    changed_.notify_all();
}

ScanJob::Next ScanJob::next(PageFile& out, std::chrono::milliseconds wait)
{
    std::unique_lock lock(mutex_);
    const auto done = [this] {
        return state_ == JobState::Completed || state_ == JobState::Canceled || state_ == JobState::Aborted;
    };
    // Only the oldest page being encoded may stream, so that pages go out in order.
    const auto streamable = [this] {
        // Pages in ready_ are older than those being encoded, so a stream is offered only when
        // ready_ is empty.
        return ready_.empty() && !encoding_.empty() && !encoding_.front().progress->taken && !cancel_;
    };
    // A finished job with a page still handed out is not at its end, since returned() may put that
    // page back; until then the caller gets NotReady.
    changed_.wait_for(lock, wait, [&] { return !ready_.empty() || streamable() || (done() && handedOut_ == 0); });
    if (!ready_.empty()) {
        out = ready_.front();
        ready_.pop_front();
        ++handedOut_;
        return Next::Page;
    }
    if (streamable()) {
        // The page stays in encoding_ while it is streamed; the pipeline's callback or
        // abandonPage() takes it out.
        out = encoding_.front();
        out.progress->taken = true;
        ++handedOut_;
        return Next::Stream;
    }
    return done() && handedOut_ == 0 ? Next::End : Next::NotReady;
}

ScanJob::Growth ScanJob::grown(const PageFile& page, std::chrono::milliseconds wait)
{
    std::unique_lock lock(mutex_);
    // Only for pages given out as Stream, as others have no progress to read. A time-out with
    // neither flag set gives Growing.
    const auto settled = [&] { return page.progress->complete || page.progress->failed; };
    changed_.wait_for(lock, wait, settled);
    return page.progress->failed ? Growth::Failed : page.progress->complete ? Growth::Complete : Growth::Growing;
}

void ScanJob::delivered(const PageFile& page)
{
    std::error_code ec;
    std::filesystem::remove(page.path, ec);
    {
        std::lock_guard lock(mutex_);
        // Each page from next() must be given back exactly once, or handedOut_ goes wrong and
        // next() cannot report the end properly.
        --handedOut_;
        last_ = page;
        haveLast_ = true;
    }
    changed_.notify_all();
}

void ScanJob::returned(PageFile page)
{
    {
        std::lock_guard lock(mutex_);
        --handedOut_;
        if (page.progress && !page.progress->complete) {
            // Still being encoded: it stays the next page (unless it failed, and then it is gone).
            page.progress->taken = false;
        } else if (state_ == JobState::Canceled || (page.progress && page.progress->failed)) {
            std::error_code ec;
            std::filesystem::remove(page.path, ec);
        } else {
            page.progress.reset();
            // Put at the front, because it was taken before the pages now waiting and must go out
            // before them.
            ready_.push_front(std::move(page));
        }
    }
    changed_.notify_all();
}

JobInfo ScanJob::info() const
{
    std::lock_guard lock(mutex_);
    JobInfo i;
    i.uuid = uuid_;
    i.state = state_;
    i.reason = reason_;
    i.detail = detail_;
    i.ageSeconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - created_).count());
    i.imagesCompleted = completed_;
    const bool pdf = settings_.format == "application/pdf";
    // A PDF counts as one image until it is fetched or the job fails. Otherwise a streamed page is
    // counted in handedOut_ and left out of encoding_: 2 ready, 1 streaming and 1 more being
    // encoded make 4.
    i.imagesToTransfer = pdf ? (state_ == JobState::Canceled || state_ == JobState::Aborted ? 0
                                : ready_.empty() && handedOut_ == 0 && state_ == JobState::Completed ? 0 : 1)
                             : static_cast<unsigned>(ready_.size() + handedOut_ +
                                                     std::count_if(encoding_.begin(), encoding_.end(),
                                                                   [](const PageFile& p) { return !p.progress->taken; }));
    // A flatbed job promises its one page before any exists; once completed_ is 1 the promise is
    // not repeated after the fetch.
    if (!pdf && (state_ == JobState::Processing || state_ == JobState::Pending) && record_.ScanMethod == 0 &&
        completed_ == 0 && i.imagesToTransfer == 0)
        i.imagesToTransfer = 1;
    i.haveLast = haveLast_;
    i.last = last_;
    return i;
}

bool ScanJob::finished() const
{
    std::lock_guard lock(mutex_);
    return state_ == JobState::Completed || state_ == JobState::Canceled || state_ == JobState::Aborted;
}

bool ScanJob::waitFinished(std::chrono::milliseconds wait)
{
    std::unique_lock lock(mutex_);
    // The states are tested here directly, because finished() would lock mutex_ a second time.
    return changed_.wait_for(lock, wait, [this] {
        return state_ == JobState::Completed || state_ == JobState::Canceled || state_ == JobState::Aborted;
    });
}

std::chrono::steady_clock::time_point ScanJob::finishedAt() const
{
    std::lock_guard lock(mutex_);
    return finishedAt_;
}

} // namespace tovarin::tvscand
