// tvscan: scans pages through the driver library's exported calls into image files.
#include "colour_correction.h"
#include "document_steps.h"
#include "documents.h"
#include "image_files.h"
#include "options.h"
#include "page_pipeline.h"
#include "service_mode.h"
#include "tools/lock_probe.h"
#include "virtual_host.h"

#include "tools/driver_api.h"
#include "tools/exit_codes.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <pthread.h>
#include <unistd.h>

namespace tovarin::tvscan {
namespace {

using tools::DriverApi;

enum Exit : int {
    kDone = tools::kExitDone,
    kDiffers = tools::kExitFailed,
    kUsage = tools::kExitUsage,
    kNoScanner = tools::kExitNoScanner,
    kLamp = tools::kExitLamp,
    kBusy = tools::kExitBusy,
    kScannerError = tools::kExitScannerError,
    kFileError = tools::kExitFileError,
    kInterrupted = tools::kExitInterrupted,
};

std::atomic<bool> gStop{false};

// Ctrl-C and SIGTERM are taken by a thread of their own rather than a handler: it may call into
// the driver, whose StopScan ends a wait for the scanner that would otherwise last until the
// driver's time-out. A second signal ends the program at once.
class SignalWatch {
public:
    // Blocks the signals in the calling thread and every thread started after this.
    SignalWatch()
    {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        std::thread([this] { watch(); }).detach();
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // The driver to stop on a signal; nullptr before it is loaded and after it is gone.
    void setDriver(DriverApi* api)
    {
        std::lock_guard lock(mutex_);
        api_ = api;
    }
    // The document steps to cancel on a signal (their page in hand too); nullptr when none run.
    void setSteps(DocumentStepper* steps)
    {
        std::lock_guard lock(mutex_);
        steps_ = steps;
    }

private:
    void watch()
    {
        for (;;) {
            int signal = 0;
            if (sigwait(&set_, &signal) != 0)
                continue;
            if (gStop.exchange(true))
                std::_Exit(kInterrupted);
            std::lock_guard lock(mutex_);
            if (api_ != nullptr && api_->StopScan != nullptr)
                api_->StopScan();
            if (steps_ != nullptr)
                (void)steps_->cancel();
        }
    }

    sigset_t set_{};
    std::mutex mutex_;
    DriverApi* api_ = nullptr;
    DocumentStepper* steps_ = nullptr;
};

// What a status code means to a user, and the exit status it leads to.
struct Failure {
    std::string text;
    int exit;
};

Failure describe(std::uint32_t code)
{
    switch (code) {
    case 101:
        return {"the scanner is not ready (no paper in the feeder, or a cover open)", kScannerError};
    case 103:
        return {"paper jam", kScannerError};
    case 114:
    case 115:
        return {"the scanner reports a positioning error", kScannerError};
    case 127:
        return {"out of memory", kScannerError};
    case 129:
        return {"no scanner found, or it does not answer", kNoScanner};
    case 157:
        return {"the driver's temporary page file failed", kScannerError};
    case 162:
        return {"the scanner is busy: another program is using it", kBusy};
    case 164:
        return {"the lamp is still warming up", kLamp};
    case 177:
    case 251:
        return {"the lamp has failed", kLamp};
    case 186:
        return {"the page could not be read as asked", kScannerError};
    case 250:
        return {"the driver's shared objects or the rear-page file could not be created", kScannerError};
    default:
        return {"the scanner reports error " + std::to_string(code), kScannerError};
    }
}

// The calls a scan needs; the service calls are bound when present.
const std::vector<std::string> kScanCalls = {
    "InitializeDriver", "InitializeScanner", "TerminateDriver", "GetScannerAbility", "GetScannerAbilityEx",
    "GetADFStatus",     "SetScanParameter",  "StartScan",       "ReadScan",          "StopScan",
    "GetScannerStatusEx"};

class Scan {
public:
    Scan(const Options& o, DriverApi& api, VirtualHost* host, SignalWatch& signals)
        : o_(o), api_(api), host_(host), signals_(signals)
    {
    }
    ~Scan() { signals_.setSteps(nullptr); }
    Scan(const Scan&) = delete;
    Scan& operator=(const Scan&) = delete;

    int run();
    int list();

private:
    int fail(const std::string& what) { return fail(what, api_.status()); }
    int fail(const std::string& what, std::uint32_t code)
    {
        const Failure f = describe(code);
        // "Busy" may really be another user holding the names of the lock's objects: say so.
        if (code == 162) {
            if (const std::string notes = tools::foreignLockObjects(); !notes.empty()) {
                std::fprintf(stderr, "tvscan: %s: the scanner's lock cannot be used:\n%s", what.c_str(), notes.c_str());
                return f.exit;
            }
        }
        std::fprintf(stderr, "tvscan: %s: %s (status %u)\n", what.c_str(), f.text.c_str(), code);
        return f.exit;
    }
    int openScanner();
    int prepare();
    int setParameters(bool& waited);
    bool waitForOtherBatch(std::uint32_t code);
    int readSide(bool rear, unsigned sheet);
    int scanPages();
    bool loadCorrection();
    void progress(const char* side, std::uint64_t done, std::uint64_t total) const;
    void stopAfterInterrupt(bool duplexFront);
    bool startSteps();
    bool writeStepped(const imaging::PageBitmap& page, const imaging::OcrPage* text,
                      const DocumentStepper::Label& label, std::string& error);
    void reportStep(const std::string& line) const;
    int finishSteps(int result);

    const Options& o_;
    DriverApi& api_;
    VirtualHost* host_;
    SignalWatch& signals_;
    AbilityRecord ability_{};
    AbilityRecordEx abilityEx_{};
    bool haveEx_ = false;
    bool toldBusy_ = false;
    std::chrono::steady_clock::time_point busyUntil_ = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    AP ap_{};
    unsigned page_ = 0;
    unsigned differing_ = 0;
    DocumentFile document_; // a PDF, or a TIFF that collects the batch
    PagePipeline::RowFilter correction_; // colour correction of every page, when asked for
    std::shared_ptr<const std::vector<std::uint8_t>> outputProfile_; // its output space, when not sRGB
    // Encodes each page while the next is read, and names each file once it is whole (its worker
    // starts with the first page it is given: none while the document steps write the pages).
    PagePipeline pipeline_{[](const std::filesystem::path& path) {
        std::printf("%s\n", path.c_str());
        std::fflush(stdout);
    }};
    // The document steps, when asked for: each page whole to a worker, which writes what it keeps
    // (it goes before the writers above it uses).
    std::unique_ptr<DocumentStepper> stepper_;
    unsigned kept_ = 0;   // pages written after the steps (the worker's)
    SidecarFile sidecar_; // the worker's
};

bool Scan::startSteps()
{
    if (!o_.steps.any())
        return true;
    std::string error;
    stepper_ = DocumentStepper::start(
        o_.steps,
        [this](const imaging::PageBitmap& page, const imaging::OcrPage* text, const DocumentStepper::Label& label,
               std::string& why) { return writeStepped(page, text, label, why); },
        [this](const std::string& line) { reportStep(line); }, error);
    if (!stepper_) {
        std::fprintf(stderr, "tvscan: %s\n", error.c_str());
        return false;
    }
    signals_.setSteps(stepper_.get());
    return true;
}

// Runs on the stepper's worker thread: the writers are the worker's alone while steps are on.
bool Scan::writeStepped(const imaging::PageBitmap& page, const imaging::OcrPage* text,
                        const DocumentStepper::Label& label, std::string& error)
{
    const std::string name = outputName(o_.output, ++kept_, label.side, o_.format);
    if (o_.format == FileFormat::Pdf || collectsPages(o_)) {
        if (!document_.add(page, name, o_.format, o_.compression, error, text ? &text->text : nullptr))
            return false;
    } else {
        // Written here, on the steps' worker: the pipeline's worker would only be a second thread
        // taking the same pages one after the other.
        if (!writePage(fromBitmap(page, page.Srgb()), name, o_.format, error, o_.compression))
            return false;
        std::printf("%s\n", name.c_str());
        std::fflush(stdout);
    }
    if (text && o_.steps.sidecar != TextSidecar::None)
        return sidecar_.add(sidecarPath(name, o_.steps.sidecar), o_.steps.sidecar, o_.steps.ocr, text->sidecar, error);
    return true;
}

void Scan::reportStep(const std::string& line) const
{
    if (!o_.progress)
        return;
    // A progress bar may be half drawn on a terminal: the line replaces it.
    std::fprintf(stderr, "%s%s\n", ::isatty(STDERR_FILENO) ? "\r\033[K" : "", line.c_str());
    std::fflush(stderr);
}

// Waits for the pages still in the steps and tells which sides were left out as blank.
int Scan::finishSteps(int result)
{
    if (!stepper_)
        return result;
    if (result == kInterrupted)
        (void)stepper_->cancel();
    // On a terminal the page whose text is being recognised shows how far it is.
    const bool live = o_.progress && ::isatty(STDERR_FILENO);
    bool shown = false;
    while (!stepper_->idleWithin(std::chrono::milliseconds(200))) {
        // Ctrl-C after the last page was read ends the steps still to run.
        if (gStop && result != kInterrupted) {
            std::fprintf(stderr, "%stvscan: interrupted; the pages still in the steps are not written\n",
                         shown ? "\r\033[K" : "");
            (void)stepper_->cancel();
            result = kInterrupted;
        }
        if (const auto r = stepper_->recognition(); live && r.page != 0) {
            std::fprintf(stderr, "\r\033[Kpage %u: recognising text %3d%%", r.page, r.percent);
            std::fflush(stderr);
            shown = true;
        }
    }
    if (shown)
        std::fputs("\r\033[K", stderr);
    if (const std::size_t dropped = stepper_->notWritten(); dropped != 0)
        std::fprintf(stderr, "tvscan: %zu scanned page%s not written\n", dropped, dropped == 1 ? "" : "s");
    std::string error;
    if (!stepper_->drain(error) && result != kFileError) {
        std::fprintf(stderr, "tvscan: %s\n", error.c_str());
        if (result == kDone)
            result = kFileError;
    }
    const auto skipped = stepper_->skipped();
    if (o_.steps.skipBlank) {
        std::string list;
        for (const auto& label : skipped)
            list += (list.empty() ? " (" : ", ") + std::string("page ") + std::to_string(label.scanned) + " " + label.side;
        std::fprintf(stderr, "tvscan: %zu blank side%s left out%s%s\n", skipped.size(), skipped.size() == 1 ? "" : "s",
                     list.c_str(), list.empty() ? "" : ")");
    }
    return result;
}

int Scan::openScanner()
{
    while (api_.InitializeDriver() != 1 || api_.InitializeScanner() != 1) {
        if (waitForOtherBatch(api_.status()))
            continue;
        if (const std::uint32_t code = api_.status(); code == 162)
            return fail("opening the scanner", code);
        std::fprintf(stderr, "tvscan: no scanner found%s\n",
                     o_.virtualSpec.empty() ? " (use --virtual MODEL to scan from a virtual scanner)" : "");
        return kNoScanner;
    }
    if (api_.GetScannerAbility(&ability_) != 1)
        return fail("reading the scanner's abilities");
    if (ability_.ExtendedAvailable != 0 && api_.GetScannerAbilityEx(&abilityEx_) == 1)
        haveEx_ = true;
    return kDone;
}

std::string text(const char* p, std::size_t n)
{
    std::string s(p, strnlen(p, n));
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

int Scan::list()
{
    if (const int r = openScanner(); r != kDone)
        return r;
    const auto inches = [](std::uint16_t v) { return v / 300.0; };
    if (haveEx_)
        std::printf("%s %s, firmware %s\n", text(abilityEx_.Vendor, 8).c_str(), text(abilityEx_.Product, 16).c_str(),
                    text(abilityEx_.FirmwareRevision, 4).c_str());
    else
        std::printf("%s, firmware %s\n", text(ability_.ShortModelName, 8).c_str(),
                    text(ability_.FirmwareRevision, 4).c_str());
    if (ability_.FlatbedWidth != 0)
        std::printf("  flatbed  %.2f x %.2f in\n", inches(ability_.FlatbedWidth), inches(ability_.FlatbedLength));
    if (ability_.FeederWidth != 0)
        std::printf("  feeder   %.2f x %.2f in%s\n", inches(ability_.FeederWidth), inches(ability_.FeederLength),
                    haveEx_ && (abilityEx_.AbilityFlags1 & (1u << 25)) ? ", duplex" : "");
    std::printf("  resolution up to %u dpi (optical %u)\n", ability_.XResolution, ability_.BaseResolution);
    std::printf("  modes: lineart halftone grey4 grey colour%s\n",
                haveEx_ && (abilityEx_.BitDepths & 0x40) ? " grey16 colour48" : "");
    return kDone;
}

// The scan record for the chosen source, area, mode and resolution.
int Scan::prepare()
{
    SourceKind source = o_.source;
    const bool flatbed = ability_.FlatbedWidth != 0;
    const bool feeder = ability_.FeederWidth != 0;
    if (source == SourceKind::Auto)
        source = flatbed ? SourceKind::Flatbed : SourceKind::Feeder;
    if (source == SourceKind::Flatbed && !flatbed) {
        std::fprintf(stderr, "tvscan: this scanner has no flatbed (try --source feeder)\n");
        return kUsage;
    }
    if (source != SourceKind::Flatbed && !feeder) {
        std::fprintf(stderr, "tvscan: this scanner has no document feeder (try --source flatbed)\n");
        return kUsage;
    }
    const bool sixteen = o_.type.bitsPerPixel == 16 || o_.type.bitsPerPixel == 48;
    if (sixteen && !(haveEx_ && (abilityEx_.BitDepths & 0x40))) {
        std::fprintf(stderr, "tvscan: this scanner does not offer 16 bits per channel\n");
        return kUsage;
    }
    const std::uint32_t maxWidth = source == SourceKind::Flatbed ? ability_.FlatbedWidth : ability_.FeederWidth;
    const std::uint32_t maxLength = source == SourceKind::Flatbed ? ability_.FlatbedLength : ability_.FeederLength;
    // Without an area: a letter page, or the source where it is smaller.
    Area area = o_.area.value_or(Area{0, 0, std::min<std::uint32_t>(maxWidth, 2550), std::min<std::uint32_t>(maxLength, 3300)});
    if (area.left + area.width > maxWidth || area.top + area.length > maxLength) {
        std::fprintf(stderr, "tvscan: the area does not fit the %s (%.1f x %.1f mm)\n",
                     source == SourceKind::Flatbed ? "flatbed" : "feeder", maxWidth / 300.0 * 25.4,
                     maxLength / 300.0 * 25.4);
        return kUsage;
    }
    std::uint32_t granularity = 1;
    if (haveEx_) {
        granularity = o_.type.scanMode == 4 ? abilityEx_.GranularityColour
                    : o_.type.scanMode == 2 ? abilityEx_.GranularityGrey
                                            : abilityEx_.GranularityBiLevel;
    }
    granularity = std::max<std::uint32_t>(granularity, o_.type.bitsPerPixel < 8 ? 8 / o_.type.bitsPerPixel : 1);
    std::uint32_t pixels = area.width * o_.dpi / 300 / granularity * granularity;
    const std::uint32_t lines = area.length * o_.dpi / 300;
    if (pixels == 0 || lines == 0 || pixels > 65535 || lines > 32767 ||
        std::uint64_t{pixels} * o_.type.bitsPerPixel / 8 > 32768) {
        std::fprintf(stderr, "tvscan: %u x %u pixels is outside what the scanner can deliver\n", pixels, lines);
        return kUsage;
    }
    ap_ = AP{};
    ap_.Left = static_cast<std::uint16_t>(area.left);
    ap_.Top = static_cast<std::uint16_t>(area.top);
    ap_.Width = static_cast<std::uint16_t>(area.width);
    ap_.Length = static_cast<std::uint16_t>(area.length);
    ap_.PixelNum = static_cast<std::uint16_t>(pixels);
    ap_.LineNum = static_cast<std::uint16_t>(lines);
    ap_.ScanMode = o_.type.scanMode;
    ap_.ScanMethod = source == SourceKind::Flatbed ? 0 : source == SourceKind::Feeder ? 1 : 4;
    ap_.BitsPerPixel = o_.type.bitsPerPixel;
    ap_.ScanSpeed = 1;
    ap_.HTPatternNo = 1;
    ap_.Highlight = 255;
    ap_.ExtScanParam = 0x9000;
    ap_.XResolution = o_.dpi;
    ap_.YResolution = o_.dpi;
    return kDone;
}

// Another program's feeder batch keeps the scanner until its last sheet: wait for it (Ctrl-C
// cancels), saying so once.
bool Scan::waitForOtherBatch(std::uint32_t code)
{
    if (code != 162 || gStop || std::chrono::steady_clock::now() >= busyUntil_ || !tools::foreignLockObjects().empty())
        return false;
    if (!toldBusy_) {
        std::fprintf(stderr, "tvscan: waiting for another program's batch to end\n");
        toldBusy_ = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return true;
}

int Scan::setParameters(bool& waited)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o_.lampWait);
    bool told = false;
    waited = false;
    for (;;) {
        AP copy = ap_;
        if (api_.SetScanParameter(&copy) == 1)
            return kDone;
        const std::uint32_t code = api_.status();
        if (waitForOtherBatch(code)) {
            waited = true;
            continue;
        }
        if (code != 164 || std::chrono::steady_clock::now() >= until || gStop)
            return fail("setting the scan parameters", code);
        if (!told) {
            std::fprintf(stderr, "tvscan: the lamp is warming up; waiting up to %u s\n", o_.lampWait);
            told = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

void Scan::progress(const char* side, std::uint64_t done, std::uint64_t total) const
{
    if (!o_.progress || !::isatty(STDERR_FILENO))
        return;
    const int width = 40;
    const int filled = total == 0 ? width : static_cast<int>(done * width / total);
    // The page before may be in the document steps still: how far its text is recognised.
    char steps[48] = "";
    if (stepper_)
        if (const auto r = stepper_->recognition(); r.page != 0)
            std::snprintf(steps, sizeof steps, "  page %u text %3d%%", r.page, r.percent);
    std::fprintf(stderr, "\rpage %u %-5s [%.*s%*s] %3d%%%s\033[K", page_, side, filled,
                 "########################################", width - filled, "",
                 total == 0 ? 100 : static_cast<int>(done * 100 / total), steps);
    if (done == total)
        std::fputc('\n', stderr);
    std::fflush(stderr);
}

void Scan::stopAfterInterrupt(bool duplexFront)
{
    if (o_.progress && ::isatty(STDERR_FILENO))
        std::fputc('\n', stderr);
    std::fprintf(stderr, "tvscan: interrupted; stopping the scan\n");
    api_.StopScan();
    // After a duplex front page the first stop only keeps the rear side for later.
    if (duplexFront)
        api_.StopScan();
}

int Scan::readSide(bool rear, unsigned sheet)
{
    ++page_;
    Page page;
    page.pixels = ap_.PixelNum;
    page.lines = ap_.LineNum;
    page.channels = ap_.ScanMode == 4 ? 3 : 1;
    page.bitsPerSample = ap_.BitsPerPixel / page.channels;
    page.bytesPerLine = std::uint32_t{ap_.PixelNum} * ap_.BitsPerPixel / 8;
    page.dpi = o_.dpi;
    const char* side = ap_.ScanMethod == 4 ? (rear ? "rear" : "front") : "page";
    const std::uint32_t linesPerRead = std::max<std::uint32_t>(1, 262144 / page.bytesPerLine);
    // Rows go to the encoder as they arrive; only a page to verify, or one that joins a document
    // of several pages, is kept whole.
    const bool stepped = stepper_ != nullptr;
    const bool document = !stepped && (o_.format == FileFormat::Pdf || collectsPages(o_));
    const bool whole = o_.verify || document || stepped;
    std::vector<std::uint8_t> chunk;
    if (whole)
        page.data.resize(std::size_t{page.bytesPerLine} * page.lines);
    else
        chunk.resize(std::size_t{page.bytesPerLine} * linesPerRead);
    const std::string name = outputName(o_.output, page_, side, o_.format);
    page.srgb = static_cast<bool>(correction_) && !outputProfile_;
    page.outputProfile = outputProfile_;
    if (!document && !stepped)
        pipeline_.begin(page, name, o_.format, o_.compression, correction_);
    for (std::uint32_t line = 0; line < page.lines; line += linesPerRead) {
        if (gStop) {
            pipeline_.abandon();
            stopAfterInterrupt(ap_.ScanMethod == 4 && !rear);
            return kInterrupted;
        }
        const std::uint32_t n = std::min(linesPerRead, page.lines - line);
        std::uint8_t* into = whole ? page.data.data() + std::size_t{line} * page.bytesPerLine : chunk.data();
        std::uint8_t status = 0;
        if (api_.ReadScan(&status, into, n * page.bytesPerLine) != 1) {
            pipeline_.abandon();
            // A read that Ctrl-C cut short is an interruption, whatever status the driver left.
            if (gStop) {
                stopAfterInterrupt(ap_.ScanMethod == 4 && !rear);
                return kInterrupted;
            }
            const int r = fail("reading the page");
            api_.StopScan();
            if (ap_.ScanMethod == 4 && !rear)
                api_.StopScan();
            return r;
        }
        if (!document && !stepped)
            pipeline_.rows(into, n);
        progress(side, line + n, page.lines);
    }
    if (api_.StopScan() != 1) {
        pipeline_.abandon();
        return fail("ending the page");
    }
    std::string error;
    if (stepped) {
        if (correction_)
            correction_(page.data.data(), page.data.size());
        stepper_->submit(std::move(page), DocumentStepper::Label{page_, side});
        return kDone;
    }
    if (document) {
        if (correction_)
            correction_(page.data.data(), page.data.size());
        if (!document_.add(page, name, o_.format, o_.compression, error)) {
            std::fprintf(stderr, "tvscan: %s\n", error.c_str());
            return kFileError;
        }
    } else {
        pipeline_.end();
        // A page to verify is reported after its file name; otherwise only a failed earlier page stops the scan.
        if ((o_.verify || pipeline_.failed()) && !pipeline_.drain(error)) {
            std::fprintf(stderr, "tvscan: %s\n", error.c_str());
            return kFileError;
        }
    }
    if (o_.verify && host_ != nullptr) {
        const std::string diff = host_->compare(page, rear, sheet);
        if (diff.empty()) {
            std::printf("verified: %s equals the %s side of sheet %u\n", name.c_str(), rear ? "rear" : "front",
                        sheet + 1);
        } else {
            std::printf("DIFFERS: %s: %s\n", name.c_str(), diff.c_str());
            ++differing_;
        }
    }
    std::fflush(stdout);
    return kDone;
}

int Scan::run()
{
    int result = finishSteps(scanPages());
    std::string error;
    // A page that failed while the scan went on is told here, unless it ended the scan already.
    if (!pipeline_.drain(error) && result != kFileError) {
        std::fprintf(stderr, "tvscan: %s\n", error.c_str());
        if (result == kDone || result == kDiffers)
            result = kFileError;
    }
    return result;
}

bool Scan::loadCorrection()
{
    if (o_.colourProfile.empty())
        return true;
    std::string error;
    auto correction = loadColourCorrection(o_.colourProfile, o_.outputProfile, o_.partsArithmetic, error);
    if (!correction) {
        std::fprintf(stderr, "tvscan: %s\n", error.c_str());
        return false;
    }
    correction_ = std::move(correction->filter);
    outputProfile_ = std::move(correction->outputProfile);
    return true;
}

int Scan::scanPages()
{
    if (!loadCorrection() || !startSteps())
        return kUsage;
    if (const int r = openScanner(); r != kDone)
        return r;
    if (const int r = prepare(); r != kDone)
        return r;
    const bool feeder = ap_.ScanMethod != 0;
    // kDone with paper in the feeder, kOutOfPaper when the batch has taken it all, else the exit
    // status (an empty feeder before the first sheet is an error).
    constexpr int kOutOfPaper = -1;
    const auto feederPaper = [&](unsigned sheet) {
        std::uint8_t adf = 0;
        if (api_.GetADFStatus(&adf) != 1)
            return fail("asking the feeder for paper");
        if (adf == 1)
            return static_cast<int>(kDone);
        if (sheet != 0)
            return kOutOfPaper;
        std::fprintf(stderr, "tvscan: no paper in the feeder\n");
        return static_cast<int>(kScannerError);
    };
    for (unsigned sheet = 0;; ++sheet) {
        if (o_.pages != 0 && page_ >= o_.pages)
            break;
        if (stepper_ && stepper_->failed())
            return kFileError;
        if (gStop) {
            std::fprintf(stderr, "tvscan: interrupted\n");
            return kInterrupted;
        }
        if (feeder) {
            if (const int r = feederPaper(sheet); r == kOutOfPaper)
                break;
            else if (r != kDone)
                return r;
        }
        bool waited = false;
        if (const int r = setParameters(waited); r != kDone)
            return r;
        if (feeder && waited) {
            // The other program's batch may have taken the paper this one saw.
            if (const int r = feederPaper(sheet); r == kOutOfPaper)
                break;
            else if (r != kDone)
                return r;
        }
        if (api_.StartScan() != 1) {
            if (gStop) {
                std::fprintf(stderr, "tvscan: interrupted\n");
                return kInterrupted;
            }
            return fail("starting the scan");
        }
        const unsigned fed = host_ != nullptr && feeder ? host_->sheetsFed() - 1 : 0;
        if (const int r = readSide(false, fed); r != kDone)
            return r;
        if (ap_.ScanMethod == 4 && (o_.pages == 0 || page_ < o_.pages)) {
            // The rear side follows without a new start: the calls below are what a front end
            // makes for every page, and the driver lets them pass.
            std::uint8_t adf = 0;
            AP copy = ap_;
            if (api_.GetADFStatus(&adf) != 1 || api_.SetScanParameter(&copy) != 1 || api_.StartScan() != 1)
                return fail("turning to the rear side");
            if (const int r = readSide(true, fed); r != kDone)
                return r;
        } else if (ap_.ScanMethod == 4) {
            // The page limit falls between the sides: end the sheet.
            api_.StopScan();
        }
        if (!feeder)
            break;
    }
    if (o_.verify) {
        if (differing_ != 0) {
            std::printf("verify: %u of %u pages differ from the documents\n", differing_, page_);
            return kDiffers;
        }
        std::printf("verify: all %u pages equal the documents\n", page_);
    }
    return kDone;
}

} // namespace
} // namespace tovarin::tvscan

int main(int argc, char** argv)
{
    using namespace tovarin::tvscan;
    if (argc > 1 && std::string(argv[1]) == "service")
        return tovarin::tvservice::runServiceMode(std::vector<std::string>(argv + 2, argv + argc), "tvscan service");
    std::string error;
    const auto options = parseOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "tvscan: %s\n", error.c_str());
        return kUsage;
    }
    if (options->help) {
        std::fputs(usage().c_str(), stdout);
        return kDone;
    }
    if (options->version) {
        std::fputs(tovarin::tools::versionLine("tvscan").c_str(), stdout);
        return kDone;
    }
    // Before any other thread starts, so that none of them takes the signals.
    static SignalWatch signals;

    // The virtual scanner must serve before the driver library is loaded: the library picks up its
    // device folder and lock scope when it loads.
    std::unique_ptr<VirtualHost> host;
    if (!options->virtualSpec.empty()) {
        host = VirtualHost::start(options->virtualSpec, error);
        if (!host) {
            std::fprintf(stderr, "tvscan: cannot start the virtual scanner: %s\n", error.c_str());
            return kUsage;
        }
    }
    int result = kDone;
    {
        DriverApi api;
        if (!api.load(options->library, error, kScanCalls)) {
            std::fprintf(stderr, "tvscan: cannot load the driver library: %s\n", error.c_str());
            return kNoScanner;
        }
        signals.setDriver(&api);
        Scan scan(*options, api, host.get(), signals);
        result = options->list ? scan.list() : scan.run();
        api.TerminateDriver();
        signals.setDriver(nullptr);
    }
    return result;
}
