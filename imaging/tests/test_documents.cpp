// Test documents made by the tests: a private folder, the Pillow generator, and a PNM loader.
#include "test_documents.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace tovarin::imaging::testing {

namespace fs = std::filesystem;

// Makes the pages the tests read and scores the text found on them. MakeDocuments runs the
// generator inside a TempDir, LoadPnm and LoadWords read what it leaves there, and
// WordsFoundInOrder compares two word lists; PdfPageWords gets its words from pdftotext instead.
// Failures come back as values (an error text, an unallocated page, an empty list), so the calling
// test has to check them.
TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "imaging-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The path is empty when mkdtemp failed, and then there is nothing to remove. The error_code
    // overload keeps the destructor from throwing.
    if (!path_.empty()) fs::remove_all(path_, ec);
}

std::string MakeDocuments(const fs::path& dir, const std::vector<std::string>& jobs) {
    const fs::path list = dir / "jobs.txt";
    {
        // The inner scope closes the stream, so the whole list is on disk before the generator
        // opens it.
        std::ofstream out(list);
        for (const auto& job : jobs) out << job << '\n';
    }
    const fs::path log = dir / "jobs.log";
    // The cd makes the output names in the jobs, and the log, relative to the folder.
    const std::string command = "cd '" + dir.string() + "' && '" PILLOW_PYTHON "' '" MAKE_DOCUMENTS_SCRIPT
                                "' batch jobs.txt >jobs.log 2>&1";
    if (std::system(command.c_str()) == 0) return {};
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return "generator failed: " + text.str();
}

PageBitmap LoadPnm(const fs::path& path, int dpi) {
    PageBitmap page;
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, maxval = 1;
    in >> magic >> width >> height;
    // P4 has no maximum value in its header; maxval then keeps its initial 1, which the check
    // below expects.
    if (magic != "P4") in >> maxval;
    // Exactly one byte is taken, as skipping blanks would swallow pixels that happen to have a
    // blank's value.
    in.get(); // the single white space before the pixels
    const int bits = magic == "P4" ? 1 : magic == "P5" ? 8 : magic == "P6" ? 24 : 0;
    if (!in || bits == 0 || maxval != (bits == 1 ? 1 : 255)) return page;
    const auto palette = bits == 1 ? BiLevelPalette() : bits == 8 ? GreyPalette() : std::vector<PaletteEntry>{};
    if (page.Allocate(width, height, bits, palette) != kSuccess) return page;
    in.read(reinterpret_cast<char*>(page.Pixels()),
            static_cast<std::streamsize>(page.BytesPerLine() * static_cast<std::size_t>(height)));
    // A file cut short gives an empty page, not a half-filled one.
    if (!in) {
        page.Free();
        return page;
    }
    page.SetResolution(dpi, dpi);
    return page;
}

std::vector<std::vector<std::string>> LoadWords(const fs::path& wordsFile) {
    std::vector<std::vector<std::string>> lines;
    std::ifstream in(wordsFile);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        // Added before any word is read, so a blank line still counts as a line.
        lines.emplace_back();
        for (std::string word; words >> word;) lines.back().push_back(word);
    }
    return lines;
}

std::vector<std::vector<std::string>> PdfPageWords(const fs::path& pdf) {
    std::vector<std::vector<std::string>> pages;
    FILE* text = ::popen(("pdftotext '" + pdf.string() + "' - 2>/dev/null").c_str(), "r");
    if (text == nullptr) return pages;
    std::string all;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, text)) != 0;) all.append(buffer, n);
    if (::pclose(text) != 0) return {};
    std::size_t start = 0;
    // Only text closed by a form feed makes a page: "a b\fc\f" gives {a, b} and {c}.
    for (std::size_t ff; (ff = all.find('\f', start)) != std::string::npos; start = ff + 1) {
        std::istringstream words(all.substr(start, ff - start));
        pages.emplace_back();
        for (std::string word; words >> word;) pages.back().push_back(word);
    }
    return pages;
}

double WordsFoundInOrder(const std::vector<std::string>& expected, const std::vector<std::string>& found) {
    if (expected.empty()) return 1.0;
    // Two rows of the longest common subsequence table are enough; cell 0 stays 0 for the empty
    // prefix. Expected a b c against found a x c gives 2, a share of 2/3.
    std::vector<std::size_t> previous(found.size() + 1, 0), current(found.size() + 1, 0);
    for (const auto& word : expected) {
        for (std::size_t j = 0; j < found.size(); ++j)
            current[j + 1] = word == found[j] ? previous[j] + 1 : std::max(previous[j + 1], current[j]);
        // The newest row is now in previous, which is why the result is read from there.
        std::swap(previous, current);
    }
    return static_cast<double>(previous.back()) / static_cast<double>(expected.size());
}

} // namespace tovarin::imaging::testing
