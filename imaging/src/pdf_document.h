// A PDF file written page by page: each page's objects go to the file once, when the page is
// coded, followed by the page tree, cross-reference table and trailer, which the next page
// overwrites. After every page the file is a whole document; the memory kept is one offset an
// object and one number a page.
#pragma once

#include "writers.h"

#include "imaging/text_layer.h"

#include <bitset>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tovarin::imaging::detail {

// Buffered writes to a descriptor from a chosen offset on, counting where the next byte goes.
class PositionedOutput final : public Output {
  public:
    explicit PositionedOutput(int fd) : fd_(fd) {}
    bool Write(const void* data, std::size_t size) override;
    bool Write(const std::string& text) { return Write(text.data(), text.size()); }
    [[nodiscard]] bool Flush();
    [[nodiscard]] std::uint64_t Position() const { return start_ + buffer_.size(); }
    // Drops what is buffered and any failure, and goes on at `offset`.
    void Restart(std::uint64_t offset);

  private:
    static constexpr std::size_t kBuffer = 1 << 18;
    int fd_;
    std::uint64_t start_ = 0;
    std::vector<std::uint8_t> buffer_;
};

class PdfDocument {
  public:
    // Writes into the empty file open at `fd`.
    explicit PdfDocument(int fd);

    // Codes the page (1-bit pages in group 4, others as JPEG of `quality`), lays `text` over it
    // when given and non-empty, and ends the file again. On failure the file is put back to the
    // pages before (the first page leaves it empty) and the code says why. kSuccess otherwise.
    [[nodiscard]] int AddPage(RowSource& rows, int quality, const TextLayer* text);
    [[nodiscard]] int PageCount() const { return static_cast<int>(pages_.size()); }
    // A failure could not be undone: the file is not a document.
    [[nodiscard]] bool Broken() const { return broken_; }

  private:
    struct State {
        std::size_t objects = 0;
        std::size_t pages = 0;
        std::uint64_t end = 0;
        int font = 0;
        std::bitset<256> highBytes;
        std::map<const void*, int> profiles;
    };
    int NewObject();
    void BeginObject(int number);
    void WriteStream(int number, const std::string& dictionary, const void* data, std::size_t size);
    int WritePage(RowSource& rows, int quality, const TextLayer* text);
    int ColourSpaceProfile(const PageBitmap& page);
    void WriteFont();
    void WriteTail();
    int Undo(const State& before, int rc);

    int fd_;
    PositionedOutput out_;
    std::vector<std::uint64_t> offsets_; // of every object; [0] unused
    std::vector<int> pages_;             // page object numbers
    std::uint64_t tail_ = 0;             // where the page tree and the trailer begin
    int font_ = 0;                       // the glyph-less font, once a page needed it
    int toUnicode_ = 0;                  // its ToUnicode map, rewritten with the tail
    std::bitset<256> highBytes_;         // the blocks of 256 codes the text so far uses
    std::map<const void*, int> profiles_; // ICC profile streams, one per profile
    bool broken_ = false;
};

} // namespace tovarin::imaging::detail
