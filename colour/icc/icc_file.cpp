// Reads ICC profiles (version 2 layouts, big-endian) into a header, a tag table and tag objects.
#include "colour/icc_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace tovarin::colour {
namespace {

// Each byte is widened to 32 bits before its shift, so a first byte of 0x80 or more never lands in
// the sign bit of an int. The bytes 00 00 01 2C give 300.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Reads count big-endian 16-bit values.
bool readU16Array(TV_CArchive& archive, std::vector<std::uint16_t>& out, std::size_t count) {
    // The callers compare the table sizes with the tag size before coming here, which bounds this
    // allocation. A short read returns before out is touched.
    std::vector<std::uint8_t> raw(count * 2);
    if (!archive.Read(raw.data(), raw.size())) return false;
    out.resize(count);
    for (std::size_t k = 0; k < count; ++k) out[k] = be16(&raw[2 * k]);
    return true;
}

bool readBytes(TV_CArchive& archive, std::vector<std::uint8_t>& out, std::size_t count) {
    // Unlike readU16Array, this resizes out before reading, so after a failure out has its full
    // size but not its full content. LoadFrom discards the whole profile in that case.
    out.resize(count);
    return archive.Read(out.data(), count);
}

// Shared head of the two LUT types: type, reserved, i, o, g, pad and the 3 x 3 matrix.
template <class Lut> void parseLutHead(Lut& lut, const std::uint8_t* head) {
    // A template because the two LUT classes share member names but no base class that holds them.
    // The reserved word is copied as raw bytes, and the matrix keeps the file's 16.16 fixed-point
    // integers, so 1.0 is stored as 65536.
    lut.type = be32(head);
    std::memcpy(&lut.reserved, head + 4, 4);
    lut.inputChannels = head[8];
    lut.outputChannels = head[9];
    lut.gridPoints = head[10];
    lut.pad = head[11];
    for (std::size_t k = 0; k < 9; ++k) lut.matrix[k] = static_cast<std::int32_t>(be32(head + 12 + 4 * k));
}

// With no tag being read, Size is -1 and this gives 0, so the minimum-size check in each tag
// reader fails instead of seeing a huge unsigned number.
std::uint64_t tagSize(const TV_CArchive& archive) {
    return archive.Size < 0 ? 0 : static_cast<std::uint64_t>(archive.Size);
}

bool isLutSignature(std::uint32_t sig) {
    for (auto s : {fourCc("A2B0"), fourCc("A2B1"), fourCc("A2B2"), fourCc("B2A0"), fourCc("B2A1"), fourCc("B2A2")})
        if (sig == s) return true;
    return false;
}

} // namespace

// The type check runs on the open descriptor, not on the path, so it applies to the very file that
// will be read. The caller owns the returned stream.
std::FILE* OpenRegularFile(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // Non-blocking, so that opening a FIFO with no writer returns at once instead of hanging.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // When fstat itself fails, st is still zeroed, so the directory test is false and the
        // error becomes EINVAL.
        const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        // Set after the close, which may itself change errno.
        errno = error;
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "rb");
    // fdopen takes over the descriptor only when it succeeds, so a failure must close it here.
    if (file == nullptr) ::close(fd);
    return file;
}

bool TV_CObject::Serialize(TV_CArchive&) { return true; }

TV_CFile::TV_CFile(std::span<const std::uint8_t> memory)
    : memory_(memory), inMemory_(true), length_(memory.size()) {}

TV_CFile::~TV_CFile() { Close(); }

int TV_CFile::Open(const char* name, int mode) {
    // These refusals come before Close, so a rejected call leaves a stream that is already open as
    // it was. A memory-backed object can never be switched to a file.
    if (mode != 0 || name == nullptr || inMemory_) return 0;
    Close();
    stream_ = OpenRegularFile(name);
    if (stream_ == nullptr) return 0;
    // The length bounds every later read, so a file whose end cannot be found is not used.
    if (std::fseek(stream_, 0, SEEK_END) != 0) {
        Close();
        return 0;
    }
    const long end = std::ftell(stream_);
    if (end < 0 || std::fseek(stream_, 0, SEEK_SET) != 0) {
        Close();
        return 0;
    }
    length_ = static_cast<std::uint64_t>(end);
    position_ = 0;
    return 1;
}

std::size_t TV_CFile::Read(void* buffer, std::size_t count) {
    if (count == 0) return 0;
    if (inMemory_) {
        // Comparing first keeps the unsigned subtraction from wrapping. At the end of the block
        // left is 0 and the read returns 0 bytes.
        const std::uint64_t left = position_ < length_ ? length_ - position_ : 0;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, count));
        if (n > 0) std::memcpy(buffer, memory_.data() + position_, n);
        position_ += n;
        return n;
    }
    if (stream_ == nullptr) return 0;
    const std::size_t n = std::fread(buffer, 1, count, stream_);
    position_ += n;
    return n;
}

// Clearing the pointer makes repeated calls harmless, as when the destructor follows an explicit
// Close. Afterwards a file-backed object reads 0 bytes and refuses to seek, while a memory-backed
// one is unaffected.
void TV_CFile::Close() {
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
}

bool TV_CFile::Seek(std::uint64_t offset) {
    // An offset equal to the length is accepted; the next read there simply returns 0 bytes.
    // position_ changes only once the whole seek has succeeded.
    if (offset > length_) return false;
    if (!inMemory_) {
        if (stream_ == nullptr || offset > static_cast<std::uint64_t>(std::numeric_limits<long>::max()) ||
            std::fseek(stream_, static_cast<long>(offset), SEEK_SET) != 0)
            return false;
    }
    position_ = offset;
    return true;
}

bool TV_CArchive::Read(void* buffer, std::size_t count) {
    // Lets empty tables succeed without passing the buffer on, since an empty vector's data() may
    // be null.
    if (count == 0) return true;
    return File->Read(buffer, count) == count;
}

// The 52 bytes are the shared 48-byte head plus two 16-bit entry counts; input tables, grid and
// output tables follow in that order.
bool CLut16Type::Serialize(TV_CArchive& archive) {
    std::uint8_t head[52];
    if (tagSize(archive) < sizeof head || !archive.Read(head, sizeof head)) return false;
    parseLutHead(*this, head);
    inputEntries = be16(head + 48);
    outputEntries = be16(head + 50);
    const std::uint64_t g = gridPoints;
    const std::uint64_t inCount = std::uint64_t{inputChannels} * inputEntries;
    const std::uint64_t clutCount = g * g * g * outputChannels;
    const std::uint64_t outCount = std::uint64_t{outputChannels} * outputEntries;
    // Checked before any table is allocated, in 64 bits because the doubled sum can pass 32. With
    // 3 channels in and out, 33 grid points and 256 entries per curve, 52 + 2 * (768 + 107811 +
    // 768) = 218746 bytes are needed; a longer tag is accepted.
    if (sizeof head + 2 * (inCount + clutCount + outCount) > tagSize(archive)) return false;
    return readU16Array(archive, inputTables, inCount) && readU16Array(archive, colorTable, clutCount) &&
           readU16Array(archive, outputTables, outCount);
}

bool CLut8Type::Serialize(TV_CArchive& archive) {
    std::uint8_t head[48];
    if (tagSize(archive) < sizeof head || !archive.Read(head, sizeof head)) return false;
    parseLutHead(*this, head);
    const std::uint64_t g = gridPoints;
    // This layout has no entry counts: each curve has 256 one-byte entries, so the head ends at
    // byte 48 and the sizes below are not doubled.
    const std::uint64_t inCount = std::uint64_t{inputChannels} * 256;
    const std::uint64_t clutCount = g * g * g * outputChannels;
    const std::uint64_t outCount = std::uint64_t{outputChannels} * 256;
    if (sizeof head + inCount + clutCount + outCount > tagSize(archive)) return false;
    return readBytes(archive, inputTables, inCount) && readBytes(archive, colorTable, clutCount) &&
           readBytes(archive, outputTables, outCount);
}

bool CCurveType::Serialize(TV_CArchive& archive) {
    std::uint8_t head[12];
    if (tagSize(archive) < sizeof head || !archive.Read(head, sizeof head)) return false;
    type = be32(head);
    std::memcpy(&reserved, head + 4, 4);
    count = be32(head + 8);
    // A count of 0 passes with a 12-byte tag and leaves entries empty; 256 entries need 12 + 512 =
    // 524 bytes.
    if (sizeof head + 2 * std::uint64_t{count} > tagSize(archive)) return false;
    return readU16Array(archive, entries, count);
}

bool CXYZType::Serialize(TV_CArchive& archive) {
    std::uint8_t raw[20];
    if (tagSize(archive) < sizeof raw || !archive.Read(raw, sizeof raw)) return false;
    type = be32(raw);
    std::memcpy(&reserved, raw + 4, 4);
    // Only the first triple is read, and the values stay 16.16 fixed-point integers.
    for (std::size_t k = 0; k < 3; ++k) xyz[k] = static_cast<std::int32_t>(be32(raw + 8 + 4 * k));
    return true;
}

bool CTextType::Serialize(TV_CArchive& archive) {
    std::uint8_t head[8];
    if (tagSize(archive) < sizeof head || !archive.Read(head, sizeof head)) return false;
    type = be32(head);
    std::memcpy(&reserved, head + 4, 4);
    // A text that fills all 128 bytes has no terminator, so textLength, not a search for a null,
    // marks its end.
    textLength = static_cast<std::size_t>(std::min<std::uint64_t>(tagSize(archive) - sizeof head, kTextBytes));
    return archive.Read(text.data(), textLength);
}

bool CTextDescriptionType::Serialize(TV_CArchive& archive) {
    // Zeroed so that a short tag leaves zeros behind its text: a 50-byte tag fills 38 text bytes
    // and the other 122 stay 0. asciiCount is the tag's own figure and can exceed kTextBytes.
    std::uint8_t raw[12 + kTextBytes] = {};
    if (tagSize(archive) < 12) return false;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(tagSize(archive), sizeof raw));
    if (!archive.Read(raw, n)) return false;
    type = be32(raw);
    std::memcpy(&reserved, raw + 4, 4);
    asciiCount = be32(raw + 8);
    std::memcpy(text.data(), raw + 12, kTextBytes);
    return true;
}

bool CDataType::Serialize(TV_CArchive& archive) {
    std::uint8_t head[12];
    const std::uint64_t size = tagSize(archive);
    // The type word needs four bytes. Tags of up to 12 bytes yield only the type and empty data; a
    // 20-byte tag yields 8 data bytes.
    if (size < 4) return false;
    const auto headBytes = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof head));
    if (!archive.Read(head, headBytes)) return false;
    type = be32(head);
    data.clear();
    return size <= sizeof head || readBytes(archive, data, static_cast<std::size_t>(size - sizeof head));
}

// The tag signature selects the case first, and the type matters only for LUT and tone curve tags.
// The result is never null, which the loader relies on.
std::unique_ptr<TV_CObject> CreateTagObject(std::uint32_t tagSignature, std::uint32_t typeSignature) {
    if (isLutSignature(tagSignature)) {
        // Only the two LUT layouts are read as LUTs; any other type would be misread with the lut8 layout.
        if (typeSignature == fourCc("mft2")) return std::make_unique<CLut16Type>();
        if (typeSignature == fourCc("mft1")) return std::make_unique<CLut8Type>();
        return std::make_unique<CDataType>();
    }
    switch (tagSignature) {
    case fourCc("rTRC"):
    case fourCc("gTRC"):
    case fourCc("bTRC"):
        // Parametric curves have another layout; they stay opaque instead of failing the profile.
        if (typeSignature == fourCc("curv")) return std::make_unique<CCurveType>();
        return std::make_unique<CDataType>();
    case fourCc("rXYZ"):
    case fourCc("gXYZ"):
    case fourCc("bXYZ"):
    case fourCc("wtpt"):
    case fourCc("bkpt"):
        // The signature alone decides for these tags and the two text cases below; the type word
        // found in the file is kept in the object's type member.
        return std::make_unique<CXYZType>();
    case fourCc("cprt"):
        return std::make_unique<CTextType>();
    case fourCc("desc"):
        return std::make_unique<CTextDescriptionType>();
    default:
        return std::make_unique<CDataType>();
    }
}

CIccFile::~CIccFile() { Reset(); }

int CIccFile::Load(const char* path) {
    TV_CFile file;
    if (file.Open(path, 0) != 1) return -1;
    return LoadFrom(file);
}

// Header, table and tag objects copy what they need, so nothing refers to bytes after the return.
int CIccFile::LoadFromMemory(std::span<const std::uint8_t> bytes) {
    TV_CFile file(bytes);
    return LoadFrom(file);
}

int CIccFile::LoadFrom(TV_CFile& file) {
    // The previous profile is dropped before reading starts, so a failed load does not bring it
    // back.
    Reset();
    TV_CArchive archive(file);
    bool ok = false;
    try {
        ok = Serialize(archive);
    } catch (const std::bad_alloc&) {
        // Table sizes come from the file, so running out of memory counts as an unreadable
        // profile.
        ok = false;
    }
    if (!ok) {
        // Serialize can stop halfway with the header and some tags already filled in.
        Reset();
        return 0;
    }
    return 1;
}

bool CIccFile::Serialize(TV_CArchive& archive) {
    if ((archive.Mode & TV_CArchive::kLoading) == 0) return true;
    std::uint8_t raw[128];
    if (!archive.Read(raw, sizeof raw)) return false;
    IccHeader& h = header_;
    // Copies the whole block first, which leaves attributes and reserved as file bytes; the loops
    // below then overwrite the numeric fields with values decoded from raw.
    std::memcpy(&h, raw, sizeof raw);
    std::uint32_t* const words[] = {&h.size,     &h.cmmType,  &h.version, &h.deviceClass,    &h.colorSpace,
                                    &h.pcs,      &h.magic,    &h.platform, &h.flags,          &h.manufacturer,
                                    &h.model,    &h.renderingIntent, &h.creator};
    // Paired by index with words, so both lists must change together. The gaps are the date at 24,
    // the attributes at 56 and the illuminant at 68.
    const std::size_t wordOffsets[] = {0, 4, 8, 12, 16, 20, 36, 40, 44, 48, 52, 64, 80};
    for (std::size_t k = 0; k < std::size(words); ++k) *words[k] = be32(raw + wordOffsets[k]);
    for (std::size_t k = 0; k < 6; ++k) h.date[k] = be16(raw + 24 + 2 * k);
    for (std::size_t k = 0; k < 3; ++k) h.illuminant[k] = static_cast<std::int32_t>(be32(raw + 68 + 4 * k));

    std::uint8_t countRaw[4];
    if (!archive.Read(countRaw, sizeof countRaw)) return false;
    const std::uint32_t count = be32(countRaw);
    const std::uint64_t length = archive.File->Length();
    // The table starts at 132, after the header and the count, with 12 bytes per entry: 10 tags
    // need 252 bytes. The 64-bit product cannot wrap, and the check bounds the allocation below.
    if (132 + 12 * std::uint64_t{count} > length) return false;

    std::vector<std::uint8_t> tableRaw(std::size_t{count} * 12);
    if (!archive.Read(tableRaw.data(), tableRaw.size())) return false;
    tagTable_.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint8_t* e = &tableRaw[12 * k];
        tagTable_[k] = {be32(e), be32(e + 4), be32(e + 8)};
    }
    count_ = static_cast<std::int32_t>(count);

    // One object is pushed per entry, in order, so an index into tagTable_ also fits tags_;
    // FindTag and GetTag depend on this.
    tags_.reserve(count);
    for (const TagEntry& entry : tagTable_) {
        // Every tag must lie inside the file and hold at least its type and reserved word.
        if (entry.size < 8 || std::uint64_t{entry.offset} + entry.size > length ||
            entry.size > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
            return false;
        std::uint8_t typeRaw[8];
        // Peeks at the type to choose the class; the second seek below returns to the start
        // because each object reads its own head again. Seeking by offset also lets several
        // entries share the same data.
        if (!archive.Seek(entry.offset) || !archive.Read(typeRaw, sizeof typeRaw)) return false;
        auto object = CreateTagObject(entry.signature, be32(typeRaw));
        // Must be set before the object reads, since its size checks use it. The limit tested
        // above keeps this cast from going negative.
        archive.Size = static_cast<std::int32_t>(entry.size);
        if (!archive.Seek(entry.offset) || !object->Serialize(archive)) return false;
        tags_.push_back(std::move(object));
    }
    archive.Size = -1;
    return true;
}

int CIccFile::FindTag(std::uint32_t signature) const {
    // With duplicate signatures the first entry wins; later ones can be reached only by index
    // through TagAt.
    for (std::size_t k = 0; k < tagTable_.size(); ++k)
        if (tagTable_[k].signature == signature) return static_cast<int>(k);
    return -1;
}

// The pointer stays valid until the next Reset, which every load also performs.
TV_CObject* CIccFile::GetTag(std::uint32_t signature) const {
    const int index = FindTag(signature);
    return index < 0 ? nullptr : tags_[static_cast<std::size_t>(index)].get();
}

void CIccFile::Reset() {
    tags_.clear();
    tagTable_.clear();
    count_ = 0;
    header_ = IccHeader{};
}

} // namespace tovarin::colour
