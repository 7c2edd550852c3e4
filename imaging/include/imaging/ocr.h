// Text recognition of a page: the words and their boxes, for a searchable document's text layer.
#pragma once

#include "imaging/imaging.h"
#include "imaging/text_layer.h"

#include <functional>
#include <memory>
#include <string>

namespace tovarin::imaging {

// What a recognised page gives besides its text layer.
enum class OcrSidecar { kNone, kPlainText, kHocr };

struct OcrPage {
    TextLayer text;     // words in reading order, boxes in the page's pixels
    std::string sidecar; // plain text (one text line a line) or the page's hOCR block, when asked
};

// Told, on the recognising thread, how far a page's recognition is: the share of its words
// recognised so far (0 to 100; the page's layout analysis before the first word is not counted).
// Returning false cancels the page's recognition.
using OcrProgress = std::function<bool(int percent)>;

// One recognition engine with its language data loaded. An engine serves one thread at a time:
// a program that recognises pages on several threads makes one engine per thread.
class OcrEngine {
  public:
    // Loads `languages` ("eng", "eng+deu": the installed data's names joined by '+') from the
    // system's language data. Null with a reason when a language is not installed.
    static std::unique_ptr<OcrEngine> Create(const std::string& languages, std::string& error);
    ~OcrEngine();
    OcrEngine(const OcrEngine&) = delete;
    OcrEngine& operator=(const OcrEngine&) = delete;

    // Recognises a 1-, 8- or 24-bit page (read in place; 1-bit and palette pages through a grey
    // copy). `pageNumber` (0-based) numbers the hOCR block. `progress`, when given, hears each
    // new percentage and ends with 100. kSuccess, kInvalidBitmap, kUserCancelled (the progress
    // callback said stop; `result` empty) or kInternalError when the engine fails.
    [[nodiscard]] int Recognise(const PageBitmap& page, OcrPage& result, OcrSidecar sidecar = OcrSidecar::kNone,
                                int pageNumber = 0, const OcrProgress& progress = {});

    // The hOCR document's start and end around the pages' blocks.
    [[nodiscard]] static std::string HocrHeader(const std::string& languages);
    [[nodiscard]] static std::string HocrFooter();

  private:
    struct Impl;
    explicit OcrEngine(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace tovarin::imaging
