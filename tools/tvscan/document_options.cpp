// The document steps on tvscan's command line.
#include "document_options.h"

#include <cmath>
#include <cstdlib>

namespace tovarin::tvscan {

// Reads the document-step options and checks them against the rest of the command line.
// parseDocumentOption looks at one argument and answers whether it was taken, was wrong or belongs
// to someone else, so a caller can offer it to other parsers. Rules that join several options wait
// for settleDocumentSteps, because the options may come in any order. That second call must follow
// the last argument, and it also decides whether recognition switches the output to PDF.
OptionMatch parseDocumentOption(const std::vector<std::string>& args, std::size_t& i, DocumentSteps& steps,
                                std::string& error)
{
    const std::string& a = args[i];
    // Leaves i on the value, so a loop that then adds one goes on with the next option. `a` is
    // bound to the element, not the index, and still names the option in later messages.
    auto value = [&](std::string& v) {
        if (i + 1 >= args.size()) {
            error = a + " needs a value";
            return false;
        }
        v = args[++i];
        return true;
    };
    std::string v;
    if (a == "--deskew") {
        steps.deskew = true;
    } else if (a == "--rotate") {
        if (!value(v))
            return OptionMatch::Bad;
        if (v != "auto") {
            error = "--rotate takes \"auto\" (pages turned upright by their text)";
            return OptionMatch::Bad;
        }
        steps.rotate = true;
    } else if (a == "--skip-blank" || a.starts_with("--skip-blank=")) {
        steps.skipBlank = 0.001;
        // "--skip-blank" has 12 characters, so a longer argument has "=" at index 12 and its
        // number from index 13. A bare "--skip-blank=" gives an empty number and is refused.
        if (a.size() > 12) {
            const std::string number = a.substr(13);
            char* end = nullptr;
            const double percent = std::strtod(number.c_str(), &end);
            // The end pointer rejects a tail such as "0.5%". strtod also accepts "nan", which
            // would pass both range comparisons, hence isfinite.
            if (number.empty() || end != number.c_str() + number.size() || !std::isfinite(percent) || percent <= 0 ||
                percent >= 100) {
                error = "--skip-blank=PERCENT needs an ink share above 0 and below 100 (default 0.001)";
                return OptionMatch::Bad;
            }
            steps.skipBlank = percent;
        }
    } else if (a == "--ocr") {
        if (!value(v))
            return OptionMatch::Bad;
        if (v.empty() || v.front() == '+' || v.back() == '+' || v.find("++") != std::string::npos ||
            v.find_first_of(" /\\.") != std::string::npos) {
            error = "--ocr needs languages as LANG[+LANG...], e.g. eng or eng+deu";
            return OptionMatch::Bad;
        }
        steps.ocr = v;
    } else if (a == "--ocr-sidecar") {
        if (!value(v))
            return OptionMatch::Bad;
        if (v != "text" && v != "hocr") {
            error = "unknown sidecar \"" + v + "\" (text, hocr)";
            return OptionMatch::Bad;
        }
        steps.sidecar = v == "text" ? TextSidecar::Text : TextSidecar::Hocr;
    } else {
        return OptionMatch::NotMine;
    }
    return OptionMatch::Taken;
}

bool settleDocumentSteps(const DocumentSteps& steps, bool pdfFormat, bool formatAsked, int pageType, bool verify,
                         bool& makePdf, std::string& error)
{
    makePdf = false;
    // This must come before the any() test: any() does not count the sidecar, so a lone
    // --ocr-sidecar would otherwise be accepted and do nothing.
    if (steps.sidecar != TextSidecar::None && steps.ocr.empty()) {
        error = "--ocr-sidecar needs --ocr";
        return false;
    }
    if (!steps.any())
        return true;
    if (verify) {
        error = "--verify compares the scanner's own pages; leave out the document steps";
        return false;
    }
    if (pageType != 1 && pageType != 8 && pageType != 24) {
        error = "the document steps work on lineart, halftone, grey and colour pages";
        return false;
    }
    // With no format chosen, the output becomes PDF. With another format chosen, a sidecar is
    // enough to carry the text; without one the text would have nowhere to go.
    if (!steps.ocr.empty() && !pdfFormat) {
        if (!formatAsked)
            makePdf = true;
        else if (steps.sidecar == TextSidecar::None) {
            error = "--ocr writes its text into PDF files; with another format give --ocr-sidecar text|hocr";
            return false;
        }
    }
    return true;
}

const char* const kDocumentStepsUsage = R"(Document steps (lineart, halftone, grey and colour pages; each page after it is read,
while the scanner reads the next):
      --skip-blank[=PERCENT]
                         leave out blank sides: ink below PERCENT of the page inside an 8 mm
                         margin, after dust and punch holes (default 0.001); a summary of the
                         sides left out ends the run
      --deskew           straighten pages scanned at a slant (up to 10 degrees)
      --rotate auto      turn pages upright by the direction of their text
      --ocr LANG[+LANG]  recognise the text (Debian packages tesseract-ocr-LANG): PDF pages get
                         an invisible text layer, so the document can be searched and copied
                         (PDF is the format unless another one is chosen)
      --ocr-sidecar text|hocr
                         also write the text beside each output file (NAME.txt or NAME.hocr)
)";

} // namespace tovarin::tvscan
