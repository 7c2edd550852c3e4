// The tvscan command line: what to scan, from where, and into which files.
#pragma once

#include "document_options.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovarin::tvscan {

enum class SourceKind { Auto, Flatbed, Feeder, Duplex };
enum class FileFormat { Png, Tiff, Pnm, Pdf };
// Fast: PNG with zlib level 1, run-length matching and the Sub filter, TIFF deflate level 1; best: the
// libraries' default (slower, smaller) settings.
enum class Compression { Fast, Best };

struct ImageType {
    const char* name;
    std::uint8_t scanMode;     // AP.ScanMode
    std::uint8_t bitsPerPixel; // AP.BitsPerPixel
};

// Scan area in 1/300 inch.
struct Area {
    std::uint32_t left = 0, top = 0, width = 0, length = 0;
};

struct Options {
    bool help = false;
    bool version = false;
    bool list = false;
    bool verify = false;
    bool progress = true;
    std::string virtualSpec; // empty: the attached scanner
    SourceKind source = SourceKind::Auto;
    ImageType type{"colour", 4, 24};
    std::uint16_t dpi = 300;
    std::optional<Area> area; // none: letter, or the source where it is smaller
    std::string output = "scan-%03d";
    FileFormat format = FileFormat::Png;
    Compression compression = Compression::Fast;
    std::string colourProfile; // ICC scanner profile or 33-point table (.dat) applied to colour pages
    std::string outputProfile; // RGB display profile the colours are converted into (empty: sRGB)
    bool partsArithmetic = false; // the library's historical arithmetic instead of the ICC encodings
    unsigned pages = 0;     // 0: every sheet in the feeder (one page from the flatbed)
    unsigned lampWait = 60; // seconds to wait for a warming lamp
    std::string library;    // libscanlink32.so to load; empty: beside the program, then the loader's search
    DocumentSteps steps;    // what is done to each page before it is written
};

// Parses the arguments after the program name. Nothing and a one-line reason on a bad command line.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error);

std::string usage();

// Named paper sizes, portrait, in 1/300 inch; nothing for an unknown name.
std::optional<Area> paperSize(const std::string& name);

// The file name of output page `page` (1-based) and side ("front", "rear" or "page"): %d, %Nd and
// %0Nd become the page number, %s the side, %% a percent sign; the format's extension is added when
// the pattern has none.
std::string outputName(const std::string& pattern, unsigned page, const std::string& side, FileFormat format);

// Whether the pattern numbers its pages (holds %d in some form).
bool patternNumbersPages(const std::string& pattern);

// Whether the run's pages go into one document file: TIFF and PDF when the pattern has no page number.
bool collectsPages(const Options& options);

} // namespace tovarin::tvscan
