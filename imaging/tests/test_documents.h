// Test documents made by the tests: a private folder, the Pillow generator, and a PNM loader.
#pragma once

#include "imaging/imaging.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tovarin::imaging::testing {

// A fresh folder under the temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Runs make_documents.py on `jobs` ("KIND OUT [options]", OUT relative to `dir`) in one process.
// The generator's error output on failure; empty on success.
[[nodiscard]] std::string MakeDocuments(const std::filesystem::path& dir, const std::vector<std::string>& jobs);

// A binary PBM (P4: 1-bit, set bits black), PGM (P5) or PPM (P6) file as a page bitmap at `dpi`
// (1-bit pages with the scanner's palette, 8-bit ones with the grey ramp). Empty when unreadable.
[[nodiscard]] PageBitmap LoadPnm(const std::filesystem::path& path, int dpi);

// The words the generator put on a text page, one entry a text line.
[[nodiscard]] std::vector<std::vector<std::string>> LoadWords(const std::filesystem::path& wordsFile);

// The words `pdftotext` gives for each page of `pdf`, in its order (pages end at form feeds).
// Empty when the command fails.
[[nodiscard]] std::vector<std::vector<std::string>> PdfPageWords(const std::filesystem::path& pdf);

// The share of `expected` (all lines in order) found in order in `found`: the longest common
// subsequence of the two word lists over the expected count. Case-sensitive.
[[nodiscard]] double WordsFoundInOrder(const std::vector<std::string>& expected, const std::vector<std::string>& found);

} // namespace tovarin::imaging::testing
