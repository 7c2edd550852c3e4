// The document steps of a scan, on a worker thread while the driver reads the next page: blank
// sides left out, pages turned upright and straightened, text recognised; each finished page goes
// to a sink that writes it.
#pragma once

#include "document_options.h"
#include "image_files.h"

#include "imaging/imaging.h"
#include "imaging/ocr.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovarin::imaging {
class OrientationDetector;
}

namespace tovarin::tvscan {

// A page as the driver gave it, in the imaging layer's bitmap (a copy); false with a reason.
bool toBitmap(const Page& page, imaging::PageBitmap& bitmap, std::string& error);
// A bitmap as a page for the file writers (a copy).
Page fromBitmap(const imaging::PageBitmap& bitmap, bool srgb);

class DocumentStepper {
public:
    struct Label {
        unsigned scanned = 0; // the page's number in the scan (1-based)
        std::string side;     // "front", "rear" or "page"
    };
    // Writes a finished page; `text` is null without recognition. On the worker thread.
    using Sink = std::function<bool(const imaging::PageBitmap& page, const imaging::OcrPage* text, const Label& label,
                                    std::string& error)>;
    // One line about a page's steps, on the worker thread.
    using Report = std::function<void(const std::string& line)>;

    // Loads what the steps need (recognition and orientation data) and starts the worker. Null
    // with a reason when the data is missing.
    static std::unique_ptr<DocumentStepper> start(const DocumentSteps& steps, Sink sink, Report report,
                                                  std::string& error);
    ~DocumentStepper();
    DocumentStepper(const DocumentStepper&) = delete;
    DocumentStepper& operator=(const DocumentStepper&) = delete;

    // Hands over a scanned page; waits while two pages are already waiting. After cancel() the
    // page is not taken (and counted as not written).
    void submit(Page page, Label label);
    // Waits until every page so far is done; false with the first failure's reason.
    bool drain(std::string& error);
    // Whether a page has failed (checked between pages, without waiting).
    [[nodiscard]] bool failed() const;
    // Waits up to `wait` until every page so far is done; true when they are.
    bool idleWithin(std::chrono::milliseconds wait) const;
    // Drops the pages still waiting and ends the recognition of the page in hand, which is then
    // not written either (after an interrupt; from any thread). How many pages that leaves unwritten so far; the
    // page in hand, when its recognition ends, is counted by notWritten().
    std::size_t cancel();
    // The pages an interrupt left unwritten (see cancel), once drain() has returned.
    [[nodiscard]] std::size_t notWritten() const;
    // The page whose text is being recognised and how far (0 to 100); page 0 when none is.
    struct Recognition {
        unsigned page = 0;
        int percent = 0;
    };
    [[nodiscard]] Recognition recognition() const;
    // The sides left out as blank so far, in scan order.
    [[nodiscard]] std::vector<Label> skipped() const;

private:
    struct Engines;
    struct Job {
        Page page;
        Label label;
    };
    DocumentStepper(const DocumentSteps& steps, Sink sink, Report report, std::unique_ptr<Engines> engines);
    void work();
    bool process(Job& job, std::string& error);

    const DocumentSteps steps_;
    const Sink sink_;
    const Report report_;
    std::unique_ptr<Engines> engines_; // used by the worker only
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Job> queue_;
    bool busy_ = false;
    bool closing_ = false;
    std::string error_;
    std::vector<Label> skipped_;
    bool stopping_ = false;      // cancel() was called
    std::size_t notWritten_ = 0; // pages cancel() dropped or whose recognition it ended
    Recognition recognition_;
    std::thread worker_;
};

// A text file beside a document that is rewritten whole, under a temporary name, as pages are
// added: plain text, or hOCR with its header and footer around the pages.
class SidecarFile {
public:
    bool add(const std::filesystem::path& path, TextSidecar kind, const std::string& languages,
             const std::string& pageText, std::string& error);

private:
    std::filesystem::path path_;
    std::string pages_;
};

// The sidecar's name for the output file `output`: its extension replaced by .txt or .hocr.
std::filesystem::path sidecarPath(const std::filesystem::path& output, TextSidecar kind);

} // namespace tovarin::tvscan
