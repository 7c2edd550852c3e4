// Text recognition through libtesseract: the words of the page with their boxes, line by line.
#include "imaging/ocr.h"

#include "tesseract_image.h"

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace tovarin::imaging {

namespace {
// Strings the engine hands over are ours to free with delete[].
struct EngineText {
    std::unique_ptr<char[]> text;
    explicit EngineText(char* p) : text(p) {}
    [[nodiscard]] std::string str() const { return text ? std::string(text.get()) : std::string(); }
};
// The engine's monitor: it sets the percentage before it asks, word by word, whether to cancel;
// the caller hears each new percentage there and may answer stop.
struct Monitor {
    tesseract::ETEXT_DESC desc;
    const OcrProgress* progress = nullptr;
    int told = -1;
    bool cancelled = false;

    explicit Monitor(const OcrProgress* p) : progress(p) {
        desc.cancel = &Monitor::Ask;
        desc.cancel_this = this;
    }
    static bool Ask(void* self, int /*words*/) {
        auto& m = *static_cast<Monitor*>(self);
        // The engine counts its first pass as 0 to 70 % and a second as the rest; the LSTM engine
        // makes only the first, so that is the whole page (100 is told once the page is done).
        const int percent = std::clamp<int>(m.desc.progress * 100 / 70, 0, 99);
        if (!m.cancelled && percent != m.told) {
            m.told = percent;
            m.cancelled = !(*m.progress)(percent);
        }
        return m.cancelled;
    }
};
} // namespace

struct OcrEngine::Impl {
    tesseract::TessBaseAPI api;
    std::vector<std::uint8_t> grey;
};

OcrEngine::OcrEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OcrEngine::~OcrEngine() {
    if (impl_) impl_->api.End();
}

std::unique_ptr<OcrEngine> OcrEngine::Create(const std::string& languages, std::string& error) {
    if (languages.empty() || languages.find_first_of(" /\\") != std::string::npos) {
        error = "bad language list '" + languages + "'";
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    detail::QuietEngine(impl->api);
    if (impl->api.Init(nullptr, languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
        error = "the recognition data for '" + languages + "' is not installed (Debian: tesseract-ocr-LANG)";
        return nullptr;
    }
    detail::QuietEngine(impl->api);
    impl->api.SetPageSegMode(tesseract::PSM_AUTO);
    return std::unique_ptr<OcrEngine>(new OcrEngine(std::move(impl)));
}

int OcrEngine::Recognise(const PageBitmap& page, OcrPage& result, OcrSidecar sidecar, int pageNumber,
                         const OcrProgress& progress) {
    result = OcrPage{};
    auto& api = impl_->api;
    if (!detail::SetEngineImage(api, page, impl_->grey)) return kInvalidBitmap;
    detail::OneThreadHere();
    std::optional<Monitor> monitor;
    if (progress) monitor.emplace(&progress);
    const int recognised = api.Recognize(monitor ? &monitor->desc : nullptr);
    if (monitor && monitor->cancelled) {
        api.Clear();
        return kUserCancelled;
    }
    if (recognised != 0) {
        api.Clear();
        return kInternalError;
    }
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it && !it->Empty(tesseract::RIL_WORD)) {
        do {
            const EngineText word(it->GetUTF8Text(tesseract::RIL_WORD));
            std::string text = word.str();
            if (text.empty() || text.find_first_not_of(" \t\n") == std::string::npos) continue;
            TextWord w;
            w.text = std::move(text);
            if (!it->BoundingBox(tesseract::RIL_WORD, &w.left, &w.top, &w.right, &w.bottom)) continue;
            if (result.text.lines.empty() || it->IsAtBeginningOf(tesseract::RIL_TEXTLINE))
                result.text.lines.emplace_back();
            result.text.lines.back().push_back(std::move(w));
        } while (it->Next(tesseract::RIL_WORD));
    }
    // A line begun but left without words (all of them blank) is not a line.
    std::erase_if(result.text.lines, [](const auto& line) { return line.empty(); });

    if (sidecar == OcrSidecar::kHocr) {
        result.sidecar = EngineText(api.GetHOCRText(pageNumber)).str();
    } else if (sidecar == OcrSidecar::kPlainText) {
        for (const auto& line : result.text.lines) {
            for (std::size_t i = 0; i < line.size(); ++i) result.sidecar += (i ? " " : "") + line[i].text;
            result.sidecar += '\n';
        }
        result.sidecar += '\f'; // pages apart, as text extractors give them
    }
    api.Clear();
    if (monitor && monitor->told != 100) progress(100);
    return kSuccess;
}

std::string OcrEngine::HocrHeader(const std::string& languages) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\"\n"
           "    \"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
           "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\" lang=\"en\">\n<head>\n"
           "<title></title>\n<meta http-equiv=\"Content-Type\" content=\"text/html;charset=utf-8\"/>\n"
           "<meta name=\"ocr-system\" content=\"tesseract " +
           std::string(tesseract::TessBaseAPI::Version()) +
           "\"/>\n<meta name=\"ocr-capabilities\" content=\"ocr_page ocr_carea ocr_par ocr_line ocrx_word\"/>\n"
           "<meta name=\"ocr-langs\" content=\"" + languages + "\"/>\n</head>\n<body>\n";
}

std::string OcrEngine::HocrFooter() {
    return "</body>\n</html>\n";
}

} // namespace tovarin::imaging
