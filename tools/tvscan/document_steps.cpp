// The document steps of a scan on a worker thread.
#include "document_steps.h"

#include "imaging/blank_page.h"
#include "imaging/deskew.h"
#include "imaging/orientation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace tovarin::tvscan {

// Runs the document steps on one worker thread while the caller goes on scanning. start creates
// the engines and the thread, submit queues pages, and work takes them one at a time; process
// makes a bitmap of each, alters it and hands it to the sink unless it is blank. The sink and
// report callbacks therefore run on the worker. One mutex guards the queue, flags, first error and
// counters, and one condition variable announces changes. drain waits for the last page and gives
// the error. Sidecar text is gathered separately, page by page.
bool toBitmap(const Page& page, imaging::PageBitmap& bitmap, std::string& error)
{
    const bool biLevel = page.channels == 1 && page.bitsPerSample == 1;
    const bool grey = page.channels == 1 && page.bitsPerSample == 8;
    const bool colour = page.channels == 3 && page.bitsPerSample == 8;
    if (!biLevel && !grey && !colour) {
        error = "the pages must be bi-level, 8-bit grey or 24-bit colour";
        return false;
    }
    const int bits = biLevel ? 1 : grey ? 8 : 24;
    const auto palette = biLevel ? imaging::BiLevelPalette()
                         : grey  ? imaging::GreyPalette()
                                 : std::vector<imaging::PaletteEntry>{};
    // The pixels are copied as one block, so the row lengths must match exactly; the size check
    // keeps the copy from reading past the end of short page data.
    if (bitmap.Allocate(static_cast<int>(page.pixels), static_cast<int>(page.lines), bits, palette) !=
            imaging::kSuccess ||
        bitmap.BytesPerLine() != page.bytesPerLine || page.data.size() < bitmap.BytesPerLine() * page.lines) {
        error = "cannot hold the page";
        return false;
    }
    bitmap.SetResolution(page.dpi, page.dpi);
    bitmap.SetSrgb(colour && page.srgb);
    if (colour) bitmap.SetOutputProfile(page.outputProfile);
    std::copy(page.data.begin(), page.data.begin() + static_cast<std::ptrdiff_t>(bitmap.BytesPerLine() * page.lines),
              bitmap.Pixels());
    return true;
}

// The reverse of toBitmap: 24 bits become three 8-bit channels, 1 bit stays bi-level, and other
// depths count as one 8-bit channel. The caller gives the sRGB mark, while the profile comes from
// the bitmap.
Page fromBitmap(const imaging::PageBitmap& bitmap, bool srgb)
{
    Page page;
    page.pixels = static_cast<std::uint32_t>(bitmap.Width());
    page.lines = static_cast<std::uint32_t>(bitmap.Height());
    page.bytesPerLine = static_cast<std::uint32_t>(bitmap.BytesPerLine());
    page.channels = bitmap.BitsPerPixel() == 24 ? 3 : 1;
    page.bitsPerSample = bitmap.BitsPerPixel() == 1 ? 1 : 8;
    page.dpi = static_cast<std::uint16_t>(bitmap.XResolution());
    page.srgb = srgb;
    page.outputProfile = bitmap.OutputProfile();
    page.data.assign(bitmap.Pixels(), bitmap.Pixels() + bitmap.BytesPerLine() * static_cast<std::size_t>(bitmap.Height()));
    return page;
}

// An engine stays null when its step is off. start builds no stepper if a wanted engine cannot be
// created, so process can use the orientation engine without a null check.
struct DocumentStepper::Engines {
    std::unique_ptr<imaging::OcrEngine> ocr;
    std::unique_ptr<imaging::OrientationDetector> orientation;
};

std::unique_ptr<DocumentStepper> DocumentStepper::start(const DocumentSteps& steps, Sink sink, Report report,
                                                        std::string& error)
{
    auto engines = std::make_unique<Engines>();
    if (!steps.ocr.empty() && !(engines->ocr = imaging::OcrEngine::Create(steps.ocr, error)))
        return nullptr;
    if (steps.rotate && !(engines->orientation = imaging::OrientationDetector::Create(error)))
        return nullptr;
    return std::unique_ptr<DocumentStepper>(
        new DocumentStepper(steps, std::move(sink), std::move(report), std::move(engines)));
}

DocumentStepper::DocumentStepper(const DocumentSteps& steps, Sink sink, Report report, std::unique_ptr<Engines> engines)
    : steps_(steps), sink_(std::move(sink)), report_(std::move(report)), engines_(std::move(engines))
{
    worker_ = std::thread([this] { work(); });
}

// Closing does not drop work: the loop ends only when the queue is empty, so queued pages are
// still handled before join returns. Call cancel first to drop them.
DocumentStepper::~DocumentStepper()
{
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

void DocumentStepper::submit(Page page, Label label)
{
    std::unique_lock lock(mutex_);
    // With two pages queued and a third in process the caller waits here, which bounds the pages
    // held in memory. cancel also ends this wait, and the page is then counted as not written.
    changed_.wait(lock, [this] { return queue_.size() < 2 || stopping_; });
    if (stopping_) {
        ++notWritten_;
        return;
    }
    queue_.push_back(Job{std::move(page), std::move(label)});
    changed_.notify_all();
}

bool DocumentStepper::drain(std::string& error)
{
    std::unique_lock lock(mutex_);
    // A page in process has already left the queue, and only busy_ still shows it.
    changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
    error = error_;
    return error_.empty();
}

bool DocumentStepper::failed() const
{
    std::lock_guard lock(mutex_);
    return !error_.empty();
}

bool DocumentStepper::idleWithin(std::chrono::milliseconds wait) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [this] { return queue_.empty() && !busy_; });
}

std::size_t DocumentStepper::cancel()
{
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Only queued pages are added here. With two queued, a third in recognition and none refused
    // before, this returns 2, and notWritten gives 3 once that recognition has ended as cancelled.
    notWritten_ += queue_.size();
    queue_.clear();
    changed_.notify_all();
    return notWritten_;
}

std::size_t DocumentStepper::notWritten() const
{
    std::lock_guard lock(mutex_);
    return notWritten_;
}

DocumentStepper::Recognition DocumentStepper::recognition() const
{
    std::lock_guard lock(mutex_);
    return recognition_;
}

std::vector<DocumentStepper::Label> DocumentStepper::skipped() const
{
    std::lock_guard lock(mutex_);
    return skipped_;
}

void DocumentStepper::work()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            job = std::move(queue_.front());
            queue_.pop_front();
            // Taking the job and setting busy_ under one lock leaves no moment at which drain
            // could see an idle stepper with a page in hand. The notice then frees a submit
            // waiting for room.
            busy_ = true;
            changed_.notify_all();
        }
        std::string error;
        // After a failure the remaining pages are dropped: the scan is stopping.
        const bool skip = failed();
        const bool ok = skip || process(job, error);
        std::lock_guard lock(mutex_);
        // The first error is kept, and it is set under the same lock that clears busy_, so a drain
        // that wakes sees it.
        if (!ok && error_.empty())
            error_ = error;
        busy_ = false;
        changed_.notify_all();
    }
}

bool DocumentStepper::process(Job& job, std::string& error)
{
    imaging::PageBitmap page;
    if (!toBitmap(job.page, page, error))
        return false;
    const bool srgb = job.page.srgb;
    const auto outputProfile = job.page.outputProfile;
    job.page.data = {}; // the bitmap holds the page now
    std::string line = "page " + std::to_string(job.label.scanned) + " " + job.label.side + ":";
    // The blank test comes first, so a side left out costs no turning or recognition. It counts as
    // success and never reaches the sink.
    if (steps_.skipBlank) {
        imaging::BlankPageOptions options;
        options.maxInkPercent = *steps_.skipBlank;
        const imaging::BlankPageVerdict verdict = imaging::DetectBlankPage(page, options);
        if (verdict.blank) {
            char ink[64];
            std::snprintf(ink, sizeof ink, " blank (ink %.4f %%), left out", verdict.inkPercent);
            report_(line + ink);
            std::lock_guard lock(mutex_);
            skipped_.push_back(job.label);
            return true;
        }
    }
    if (steps_.rotate) {
        int turned = 0;
        if (const int rc = imaging::TurnUpright(*engines_->orientation, page, &turned); rc != imaging::kSuccess) {
            error = "cannot turn page " + std::to_string(job.label.scanned) + " (result " + std::to_string(rc) + ")";
            return false;
        }
        if (turned != 0)
            line += " turned " + std::to_string(turned) + " degrees;";
    }
    if (steps_.deskew) {
        double corrected = 0;
        if (const int rc = imaging::Deskew(page, &corrected); rc != imaging::kSuccess) {
            error = "cannot straighten page " + std::to_string(job.label.scanned) + " (result " + std::to_string(rc) + ")";
            return false;
        }
        if (corrected != 0) {
            char text[64];
            std::snprintf(text, sizeof text, " straightened by %.2f degrees;", corrected);
            line += text;
        }
    }
    imaging::OcrPage text;
    if (engines_->ocr) {
        const auto sidecar = steps_.sidecar == TextSidecar::Hocr   ? imaging::OcrSidecar::kHocr
                             : steps_.sidecar == TextSidecar::Text ? imaging::OcrSidecar::kPlainText
                                                                   : imaging::OcrSidecar::kNone;
        report_(line + " recognising text");
        // The percentage is shown by the scan's own progress line; an interrupt ends the page here.
        {
            std::lock_guard lock(mutex_);
            recognition_ = {job.label.scanned, 0};
        }
        // The mutex must not be held during this call, because the progress callback locks it.
        // After cancel the callback returns false, so a long recognition can end early. The page
        // number is passed counting from zero: page 1 as 0.
        const int rc = engines_->ocr->Recognise(page, text, sidecar, static_cast<int>(job.label.scanned) - 1,
                                                [this, &job](int percent) {
                                                    std::lock_guard lock(mutex_);
                                                    recognition_ = {job.label.scanned, percent};
                                                    return !stopping_;
                                                });
        {
            std::lock_guard lock(mutex_);
            recognition_ = {};
            // A cancelled page is counted but is no error, so drain can still succeed.
            if (rc == imaging::kUserCancelled) {
                ++notWritten_;
                return true;
            }
        }
        if (rc != imaging::kSuccess) {
            error = "text recognition failed on page " + std::to_string(job.label.scanned);
            return false;
        }
        std::size_t words = 0;
        for (const auto& l : text.text.lines)
            words += l.size();
        line += " " + std::to_string(words) + " words recognised;";
    }
    // Steps that changed or recognised something added text ending in a semicolon. A turn of 90
    // and a slant of 1.5 give "turned 90 degrees; straightened by 1.50 degrees;", and the last
    // semicolon is removed. If nothing was added, the line still ends in its colon.
    if (line.back() == ':')
        line += " kept as scanned";
    else
        line.pop_back();
    // The colour marks are set again from the scanned page, whatever the steps did to the bitmap.
    page.SetSrgb(srgb && page.BitsPerPixel() == 24);
    if (page.BitsPerPixel() == 24) page.SetOutputProfile(outputProfile);
    if (!sink_(page, engines_->ocr ? &text : nullptr, job.label, error))
        return false;
    report_(line);
    return true;
}

std::filesystem::path sidecarPath(const std::filesystem::path& output, TextSidecar kind)
{
    std::filesystem::path path = output;
    path.replace_extension(kind == TextSidecar::Hocr ? ".hocr" : ".txt");
    return path;
}

// Writes the whole file again for each page from the text gathered for this path, so an hOCR file
// has its footer after every page. A different path starts the gathering afresh.
bool SidecarFile::add(const std::filesystem::path& path, TextSidecar kind, const std::string& languages,
                      const std::string& pageText, std::string& error)
{
    if (path != path_) {
        path_ = path;
        pages_.clear();
    }
    pages_ += pageText;
    // The .part file replaces the sidecar only after the stream has taken all the text, so a
    // failed write leaves the previous sidecar in place. The inner block closes the stream before
    // the rename.
    const std::filesystem::path part = path.string() + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        if (kind == TextSidecar::Hocr)
            out << imaging::OcrEngine::HocrHeader(languages) << pages_ << imaging::OcrEngine::HocrFooter();
        else
            out << pages_;
        out.flush();
        if (!out) {
            error = "cannot write " + part.string();
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(part, path, ec);
    if (ec) {
        error = "cannot rename " + part.string() + ": " + ec.message();
        return false;
    }
    return true;
}

} // namespace tovarin::tvscan
