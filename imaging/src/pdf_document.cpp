// The PDF structure around the page images: objects numbered as they are written, an offset kept
// for each, and the page tree, cross-reference table and trailer rewritten after every page.
#include "pdf_document.h"

#include "pdf_text_layer.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>
#include <zlib.h>

namespace tovarin::imaging::detail {
namespace {

// Writes a PDF so that each page goes where the previous ending began and a new ending follows it.
// AddPage saves the state, restarts the output at tail_, lets WritePage append the page's objects
// and closes with WriteTail; if a step fails, Undo restores the state and the old ending. An
// object's number is its index in offsets_: NewObject reserves it and BeginObject records the
// place, so an object may refer to one that is written later. Write errors stick in the output
// until Restart, which is why most writes go unchecked and Error() or Flush() is asked at the end.
constexpr int kCatalog = 1;
// AddPage reserves both numbers when it sizes offsets_ to 3, so NewObject hands out 3 first.
constexpr int kPageTree = 2;

// Packs into zlib format, which FlateDecode expects. Even empty input gives a few bytes, so an
// empty result can only mean failure.
std::vector<std::uint8_t> Deflate(const void* data, std::size_t size) {
    uLongf packed = compressBound(static_cast<uLong>(size));
    std::vector<std::uint8_t> out(packed);
    if (compress2(out.data(), &packed, static_cast<const Bytef*>(data), static_cast<uLong>(size), 6) != Z_OK)
        return {};
    out.resize(packed);
    return out;
}

std::string Ref(int number) {
    return std::to_string(number) + " 0 R";
}

} // namespace

bool PositionedOutput::Write(const void* data, std::size_t size) {
    // After a failure nothing more is buffered and Position() stands still until Restart.
    if (error_ != 0) return false;
    const auto* p = static_cast<const std::uint8_t*>(data);
    buffer_.insert(buffer_.end(), p, p + size);
    return buffer_.size() < kBuffer || Flush();
}

bool PositionedOutput::Flush() {
    std::size_t done = 0;
    while (error_ == 0 && done < buffer_.size()) {
        // pwrite may take only part of the buffer, so the loop goes on from what was done; an
        // interrupted call is simply tried again.
        const ssize_t n = ::pwrite(fd_, buffer_.data() + done, buffer_.size() - done,
                                   static_cast<off_t>(start_ + done));
        if (n < 0) {
            if (errno != EINTR) error_ = errno;
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    start_ += done;
    buffer_.clear();
    return error_ == 0;
}

void PositionedOutput::Restart(std::uint64_t offset) {
    buffer_.clear();
    start_ = offset;
    error_ = 0;
}

PdfDocument::PdfDocument(int fd) : fd_(fd), out_(fd) {}

int PdfDocument::NewObject() {
    // The offset stays 0 until BeginObject fills it in, so each reserved number must be written
    // before the table is.
    offsets_.push_back(0);
    return static_cast<int>(offsets_.size() - 1);
}

void PdfDocument::BeginObject(int number) {
    // Position() counts buffered bytes too, so the offset is right before anything reaches the
    // file.
    offsets_[static_cast<std::size_t>(number)] = out_.Position();
    out_.Write(std::to_string(number) + " 0 obj\n");
}

// `dictionary` holds the entries without their brackets, and `size` is the length as stored, after
// any packing.
void PdfDocument::WriteStream(int number, const std::string& dictionary, const void* data, std::size_t size) {
    BeginObject(number);
    out_.Write("<< " + dictionary + " /Length " + std::to_string(size) + " >>\nstream\n");
    out_.Write(data, size);
    out_.Write("\nendstream\nendobj\n");
}

int PdfDocument::AddPage(RowSource& rows, int quality, const TextLayer* text) {
    if (broken_) return kWriteError;
    // Taken before the header is written, so that undoing a failed first page leaves offsets_
    // empty and the next try writes the header again.
    const State before{offsets_.size(), pages_.size(), tail_, font_, highBytes_, profiles_};
    out_.Restart(tail_);
    if (offsets_.empty()) {
        offsets_.assign(3, 0);
        // The comment's high bytes mark the file as binary for programs that guess.
        out_.Write("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
        BeginObject(kCatalog);
        out_.Write("<< /Type /Catalog /Pages " + Ref(kPageTree) + " >>\nendobj\n");
    }
    int rc = WritePage(rows, quality, text);
    // A stop asked for by the user wins over whatever WritePage returned, success included.
    if (rows.Stopped()) rc = kUserCancelled;
    if (rc != kSuccess) return Undo(before, rc);
    // Set before the ending is written: the next page starts here and overwrites it.
    tail_ = out_.Position();
    WriteTail();
    if (!out_.Flush()) return Undo(before, KitCodeForErrno(out_.Error()));
    return kSuccess;
}

int PdfDocument::WritePage(RowSource& rows, int quality, const TextLayer* text) {
    const PageBitmap& page = rows.Page();
    const double xResolution = page.XResolution() > 0 ? page.XResolution() : 72;
    const double yResolution = page.YResolution() > 0 ? page.YResolution() : 72;
    // Points per pixel on each axis, and the page height in points: 3508 rows at 300 dpi are
    // 841.92 points.
    const PdfPageScale scale{72.0 / xResolution, 72.0 / yResolution, page.Height() * 72.0 / yResolution};
    const std::string width = PdfNumber(page.Width() * scale.xScale);
    const std::string height = PdfNumber(scale.pageHeight);
    const std::string columns = std::to_string(page.Width());
    const std::string rowCount = std::to_string(page.Height());

    // Made before any object is opened, because a layer with text may need the font written first.
    // It also adds the blocks of codes it uses to highBytes_, from which WriteTail makes the
    // ToUnicode map.
    const std::string layer = text != nullptr ? TextLayerContent(*text, scale, highBytes_) : std::string();
    if (!layer.empty() && font_ == 0) WriteFont();
    const int image = NewObject();
    if (page.BitsPerPixel() == 1) {
        std::vector<std::uint8_t> code;
        if (int rc = EncodeG4(rows, code); rc != kSuccess) return rc;
        WriteStream(image,
                    "/Type /XObject /Subtype /Image /Width " + columns + " /Height " + rowCount +
                        " /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1"
                        " /Columns " + columns + " /Rows " + rowCount + " >>",
                    code.data(), code.size());
    } else {
        std::string space = "/DeviceGray";
        if (JpegInColour(page)) {
            space = "/DeviceRGB";
            if (page.BitsPerPixel() == 24 && (page.Srgb() || page.OutputProfile() != nullptr)) {
                // The profile is an object of its own and objects cannot nest, so it is written
                // before the image object is opened.
                const int profile = ColourSpaceProfile(page);
                if (profile == 0) return kInternalError;
                space = "[/ICCBased " + Ref(profile) + "]";
            }
        }
        // The JPEG code goes to the file as it is made; its length follows in an object of its own.
        const int length = NewObject();
        BeginObject(image);
        out_.Write("<< /Type /XObject /Subtype /Image /Width " + columns + " /Height " + rowCount +
                   " /ColorSpace " + space + " /BitsPerComponent 8 /Filter /DCTDecode /Length " + Ref(length) +
                   " >>\nstream\n");
        // Taken just after the stream keyword's line end, so the difference below is the length of
        // the JPEG code alone.
        const std::uint64_t start = out_.Position();
        if (int rc = EncodeJpeg(rows, quality, out_); rc != kSuccess) return rc;
        const std::uint64_t size = out_.Position() - start;
        out_.Write("\nendstream\nendobj\n");
        BeginObject(length);
        out_.Write(std::to_string(size) + "\nendobj\n");
    }

    // An image fills a square of one unit, so the matrix stretches it to the page's width and
    // height in points.
    const std::string draw = "q " + width + " 0 0 " + height + " 0 0 cm /Im0 Do Q\n";
    const int contents = NewObject();
    if (layer.empty()) {
        WriteStream(contents, "", draw.data(), draw.size());
    } else {
        const std::string all = draw + layer;
        const std::vector<std::uint8_t> packed = Deflate(all.data(), all.size());
        if (packed.empty()) return kNoMemory;
        WriteStream(contents, "/Filter /FlateDecode", packed.data(), packed.size());
    }
    const int pageObject = NewObject();
    BeginObject(pageObject);
    std::string resources = "<< /XObject << /Im0 " + Ref(image) + " >>";
    if (!layer.empty()) resources += " /Font << /F0 " + Ref(font_) + " >>";
    resources += " >>";
    out_.Write("<< /Type /Page /Parent " + Ref(kPageTree) + " /MediaBox [0 0 " + width + " " + height +
               "] /Resources " + resources + " /Contents " + Ref(contents) + " >>\nendobj\n");
    // Entered only after the page object is written; Undo trims the list again if the ending
    // cannot be flushed.
    pages_.push_back(pageObject);
    return out_.Error() == 0 ? kSuccess : KitCodeForErrno(out_.Error());
}

// Returns the object number of the page's profile stream, or 0 on failure, which is never a
// stream's number. Streams are shared by the address of the profile, not its content, so equal
// profiles held in two vectors are written twice.
int PdfDocument::ColourSpaceProfile(const PageBitmap& page) {
    const std::vector<std::uint8_t>& profile =
        page.OutputProfile() != nullptr ? *page.OutputProfile() : SrgbIccProfile();
    if (profile.empty()) return 0;
    const void* key = &profile;
    if (const auto found = profiles_.find(key); found != profiles_.end()) return found->second;
    const std::vector<std::uint8_t> packed = Deflate(profile.data(), profile.size());
    if (packed.empty()) return 0;
    const int number = NewObject();
    WriteStream(number, "/N 3 /Alternate /DeviceRGB /Filter /FlateDecode", packed.data(), packed.size());
    profiles_[key] = number;
    return number;
}

// Reserves all its numbers first because the dictionaries refer forward. The ToUnicode map gets
// only its number here; WriteTail writes the object itself.
void PdfDocument::WriteFont() {
    // A font without glyphs: the text is never drawn, only found. Each code is the Unicode value
    // of its character, which the ToUnicode map says for extractors.
    font_ = NewObject();
    const int descendant = NewObject();
    const int descriptor = NewObject();
    const int program = NewObject();
    const int glyphMap = NewObject();
    toUnicode_ = NewObject();
    const std::string advance = std::to_string(kGlyphlessAdvance);
    BeginObject(font_);
    out_.Write("<< /Type /Font /Subtype /Type0 /BaseFont /GlyphLessFont /Encoding /Identity-H /DescendantFonts [" +
               Ref(descendant) + "] /ToUnicode " + Ref(toUnicode_) + " >>\nendobj\n");
    BeginObject(descendant);
    out_.Write("<< /Type /Font /Subtype /CIDFontType2 /BaseFont /GlyphLessFont /CIDSystemInfo << /Registry "
               "(Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor " +
               Ref(descriptor) + " /DW " + advance + " /CIDToGIDMap " + Ref(glyphMap) + " >>\nendobj\n");
    BeginObject(descriptor);
    out_.Write("<< /Type /FontDescriptor /FontName /GlyphLessFont /Flags 5 /FontBBox [0 -1 " + advance +
               " 1000] /ItalicAngle 0 /Ascent 1000 /Descent -1 /CapHeight 1000 /StemV 80 /FontFile2 " +
               Ref(program) + " >>\nendobj\n");
    const auto& font = GlyphlessFontProgram();
    const auto packedFont = Deflate(font.data(), font.size());
    // /Length1 is the size of the font before packing, while /Length, added by WriteStream, is the
    // packed size.
    WriteStream(program, "/Length1 " + std::to_string(font.size()) + " /Filter /FlateDecode", packedFont.data(),
                packedFont.size());
    const auto& map = GlyphlessCidToGidMap();
    const auto packedMap = Deflate(map.data(), map.size());
    WriteStream(glyphMap, "/Filter /FlateDecode", packedMap.data(), packedMap.size());
}

// Expects the output to stand at tail_ and leaves tail_ alone. The map and the page tree keep
// their numbers from page to page; BeginObject just moves their offsets to the new copy.
void PdfDocument::WriteTail() {
    // The ToUnicode map covers the code blocks the text so far uses, so it comes with the tail.
    if (font_ != 0) {
        const std::string cmap = IdentityToUnicodeCMap(highBytes_);
        const auto packed = Deflate(cmap.data(), cmap.size());
        WriteStream(toUnicode_, "/Filter /FlateDecode", packed.data(), packed.size());
    }
    BeginObject(kPageTree);
    std::string tree = "<< /Type /Pages /Count " + std::to_string(pages_.size()) + " /Kids [";
    for (std::size_t i = 0; i < pages_.size(); ++i)
        tree += (i == 0 ? "" : " ") + Ref(pages_[i]);
    out_.Write(tree + "] >>\nendobj\n");
    const std::uint64_t xref = out_.Position();
    // The count includes the free entry 0: a first bi-level page without text makes five objects,
    // so the line reads "0 6".
    std::string table = "xref\n0 " + std::to_string(offsets_.size()) + "\n0000000000 65535 f \n";
    char entry[24];
    for (std::size_t i = 1; i < offsets_.size(); ++i) {
        // Readers find an entry by its position, so each must be exactly 20 bytes; the space
        // before the line feed makes up the length.
        std::snprintf(entry, sizeof entry, "%010llu 00000 n \n", static_cast<unsigned long long>(offsets_[i]));
        table += entry;
    }
    table += "trailer\n<< /Size " + std::to_string(offsets_.size()) + " /Root " + Ref(kCatalog) +
             " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    out_.Write(table);
}

int PdfDocument::Undo(const State& before, int rc) {
    offsets_.resize(before.objects);
    pages_.resize(before.pages);
    tail_ = before.end;
    font_ = before.font;
    // toUnicode_ is not part of State: it is set together with font_, so it stays valid if the
    // font was there before and goes if it was not.
    if (font_ == 0) toUnicode_ = 0;
    highBytes_ = before.highBytes;
    profiles_ = before.profiles;
    // The page's bytes are cut off (which frees the space they took on a full disk) and the
    // previous ending, no longer than what was cut, is written again in its place.
    out_.Restart(tail_);
    if (::ftruncate(fd_, static_cast<off_t>(tail_)) != 0) {
        broken_ = !pages_.empty();
        return rc;
    }
    // Without earlier pages the file is now empty and has no ending to restore.
    if (pages_.empty()) return rc;
    WriteTail();
    // From here on AddPage refuses further pages.
    if (!out_.Flush()) broken_ = true;
    return rc;
}

} // namespace tovarin::imaging::detail
