// ICC profile reader: the profile object, its file and archive, and one class per tag type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

namespace tovarin::colour {

// Four-character code with the first character in the most significant byte.
constexpr std::uint32_t fourCc(const char (&s)[5]) {
    return (std::uint32_t{static_cast<unsigned char>(s[0])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(s[1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(s[2])} << 8) | std::uint32_t{static_cast<unsigned char>(s[3])};
}

class TV_CArchive;

// Opens a regular file for binary reading without ever blocking: a FIFO, a device or a folder is refused
// (errno EINVAL, or EISDIR for a folder). Returns nullptr with errno set on failure.
std::FILE* OpenRegularFile(const char* path);

// Root of the profile objects.
class TV_CObject {
public:
    virtual ~TV_CObject() = default;
    // Reads the object from the archive; false when the data does not fit the object's layout.
    virtual bool Serialize(TV_CArchive& archive);
};

// A read-only byte source: a file stream, or a caller's memory block (borrowed for the object's life).
class TV_CFile : public TV_CObject {
public:
    TV_CFile() = default;
    explicit TV_CFile(std::span<const std::uint8_t> memory);
    ~TV_CFile() override;
    TV_CFile(const TV_CFile&) = delete;
    TV_CFile& operator=(const TV_CFile&) = delete;

    // Mode 0 opens for binary reading; any other mode is refused. Returns 1 when opened.
    virtual int Open(const char* name, int mode);
    // Reads up to count bytes at the current position; returns the number of bytes read.
    virtual std::size_t Read(void* buffer, std::size_t count);
    virtual void Close();
    // Moves to an absolute offset; false when the offset lies past the end.
    bool Seek(std::uint64_t offset);
    std::uint64_t Length() const { return length_; }

private:
    std::FILE* stream_ = nullptr;
    std::span<const std::uint8_t> memory_;
    bool inMemory_ = false;
    std::uint64_t position_ = 0;
    std::uint64_t length_ = 0;
};

// Reading state carried through the tag objects.
class TV_CArchive {
public:
    static constexpr std::uint32_t kLoading = 1;

    explicit TV_CArchive(TV_CFile& file) : File(&file) {}

    std::int32_t Size = -1; // byte size of the tag being read, -1 when none
    std::uint32_t Mode = kLoading;
    TV_CFile* File;         // not owned

    // True when exactly count bytes were read.
    [[nodiscard]] bool Read(void* buffer, std::size_t count);
    [[nodiscard]] bool Seek(std::uint64_t offset) { return File->Seek(offset); }
};

// The 128-byte profile header with every converted field in host order.
struct IccHeader {
    std::uint32_t size;
    std::uint32_t cmmType;
    std::uint32_t version;
    std::uint32_t deviceClass;
    std::uint32_t colorSpace;
    std::uint32_t pcs;
    std::uint16_t date[6];
    std::uint32_t magic;
    std::uint32_t platform;
    std::uint32_t flags;
    std::uint32_t manufacturer;
    std::uint32_t model;
    std::uint8_t attributes[8];
    std::uint32_t renderingIntent;
    std::int32_t illuminant[3];
    std::uint32_t creator;
    std::uint8_t reserved[44];
};
static_assert(sizeof(IccHeader) == 128);

struct TagEntry {
    std::uint32_t signature;
    std::uint32_t offset;
    std::uint32_t size;
};

// lut16Type ("mft2"). The colour table always holds g * g * g * o entries, whatever i says.
class CLut16Type : public TV_CObject {
public:
    bool Serialize(TV_CArchive& archive) override;

    std::uint32_t type = 0;
    std::uint32_t reserved = 0;
    std::uint8_t inputChannels = 0;
    std::uint8_t outputChannels = 0;
    std::uint8_t gridPoints = 0;
    std::uint8_t pad = 0;
    std::array<std::int32_t, 9> matrix{};
    std::uint16_t inputEntries = 0;
    std::uint16_t outputEntries = 0;
    std::vector<std::uint16_t> inputTables;
    std::vector<std::uint16_t> colorTable;
    std::vector<std::uint16_t> outputTables;
};

// lut8Type ("mft1"); held but never used by the engine.
class CLut8Type : public TV_CObject {
public:
    bool Serialize(TV_CArchive& archive) override;

    std::uint32_t type = 0;
    std::uint32_t reserved = 0;
    std::uint8_t inputChannels = 0;
    std::uint8_t outputChannels = 0;
    std::uint8_t gridPoints = 0;
    std::uint8_t pad = 0;
    std::array<std::int32_t, 9> matrix{};
    std::vector<std::uint8_t> inputTables;
    std::vector<std::uint8_t> colorTable;
    std::vector<std::uint8_t> outputTables;
};

class CCurveType : public TV_CObject {
public:
    bool Serialize(TV_CArchive& archive) override;

    std::uint32_t type = 0;
    std::uint32_t reserved = 0;
    std::uint32_t count = 0;
    std::vector<std::uint16_t> entries;
};

class CXYZType : public TV_CObject {
public:
    bool Serialize(TV_CArchive& archive) override;

    std::uint32_t type = 0;
    std::uint32_t reserved = 0;
    std::array<std::int32_t, 3> xyz{};
};

// textType; longer texts are cut to the first 128 bytes.
class CTextType : public TV_CObject {
public:
    static constexpr std::size_t kTextBytes = 128;
    bool Serialize(TV_CArchive& archive) override;

    std::uint32_t type = 0;
    std::uint32_t reserved = 0;
    std::array<char, kTextBytes> text{};
    std::size_t textLength = 0;
};

// textDescriptionType; holds the first 172 bytes of the tag, the rest is dropped.
class CTextDescriptionType : public TV_CObject {
public:
    static constexpr std::size_t kTextBytes = 160;
    bool Serialize(TV_CArchive& archive) override;

    std::uint32_t type = 0;
    std::uint32_t reserved = 0;
    std::uint32_t asciiCount = 0;
    std::array<char, kTextBytes> text{};
};

// Any other tag: the type and the bytes from offset 12 to the tag's end.
class CDataType : public TV_CObject {
public:
    bool Serialize(TV_CArchive& archive) override;

    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

// A loaded profile: header, tag table and one object per table entry, in table order.
class CIccFile {
public:
    CIccFile() = default;
    virtual ~CIccFile();
    CIccFile(const CIccFile&) = delete;
    CIccFile& operator=(const CIccFile&) = delete;

    // 1 when read, -1 when the file cannot be opened, 0 when it is no readable profile
    // (the profile is then left empty).
    virtual int Load(const char* path);
    // Same as Load, reading from memory that the caller keeps alive during the call.
    int LoadFromMemory(std::span<const std::uint8_t> bytes);
    virtual bool Serialize(TV_CArchive& archive);
    // Index of the first entry with that signature, or -1.
    virtual int FindTag(std::uint32_t signature) const;

    // The tag object (owned by the profile) or null.
    TV_CObject* GetTag(std::uint32_t signature) const;
    void Reset();

    const IccHeader& Header() const { return header_; }
    std::int32_t TagCount() const { return count_; }
    const std::vector<TagEntry>& TagTable() const { return tagTable_; }
    TV_CObject* TagAt(std::size_t index) const { return tags_.at(index).get(); }

private:
    int LoadFrom(TV_CFile& file);

    IccHeader header_{};
    std::int32_t count_ = 0;
    std::vector<TagEntry> tagTable_;
    std::vector<std::unique_ptr<TV_CObject>> tags_;
};

// The object class that the reader creates for a tag signature and the type found in its first bytes.
std::unique_ptr<TV_CObject> CreateTagObject(std::uint32_t tagSignature, std::uint32_t typeSignature);

} // namespace tovarin::colour
