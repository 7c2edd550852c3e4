// The document steps on tvscan's command line: blank sides left out, pages straightened and turned
// upright, text recognised into a searchable PDF or a text sidecar.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tovarin::tvscan {

enum class TextSidecar { None, Text, Hocr };

struct DocumentSteps {
    bool deskew = false;             // --deskew
    bool rotate = false;             // --rotate auto
    std::optional<double> skipBlank; // --skip-blank[=PERCENT]: the ink share below which a side is blank
    std::string ocr;                 // --ocr LANG[+LANG]; empty: no recognition
    TextSidecar sidecar = TextSidecar::None; // --ocr-sidecar text|hocr
    [[nodiscard]] bool any() const { return deskew || rotate || skipBlank || !ocr.empty(); }
};

enum class OptionMatch { NotMine, Taken, Bad };

// Takes args[i] (and its value, advancing `i`) when it is a document-step option.
OptionMatch parseDocumentOption(const std::vector<std::string>& args, std::size_t& i, DocumentSteps& steps,
                                std::string& error);

// Checks the steps against the rest of the command line once it is read. `pdfFormat` is whether the
// pages go to PDF; `formatAsked` whether the user chose the format (by --format or the output's
// extension): recognition without a chosen format makes PDF (`makePdf` set). `pageType` 1, 8 or 24
// bits per pixel of the scanned pages (0 for the other types).
bool settleDocumentSteps(const DocumentSteps& steps, bool pdfFormat, bool formatAsked, int pageType, bool verify,
                         bool& makePdf, std::string& error);

// The options' lines for --help.
extern const char* const kDocumentStepsUsage;

} // namespace tovarin::tvscan
