// Builds small ICC profiles in memory for the colour tests: a header, a tag table and chosen tag bytes.
#pragma once

#include "colour/icc_file.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace tovarin::colour::test {

using Bytes = std::vector<std::uint8_t>;

// Builds ICC profile bytes big-endian in a growing vector and moves them to and from disk. Tag
// bodies come first, from lut16Tag or typedTag; makeProfile then lays them out behind a 128-byte
// header and a tag table, and writeFile stores the result, for instance in a TempDir. The append
// helpers grow the vector, while set32 patches bytes that already exist, which is how offsets and
// the total size are filled in once they are known.
inline void put16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
inline void put32(Bytes& b, std::uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}
// Patches in place, most significant byte first: 0x02100000 at 8 becomes 02 10 00 00 in bytes 8 to
// 11. A position past the end throws from at() instead of growing the vector.
inline void set32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b.at(at + static_cast<std::size_t>(k)) = static_cast<std::uint8_t>(v >> (24 - 8 * k));
}

struct Tag {
    std::uint32_t signature;
    Bytes data;
    // At 0 or above, this entry's own data is ignored. The index must be lower than this tag's own
    // and name a tag that holds its bytes itself, because the size is taken from that tag's data.
    int sameDataAs = -1; // index of an earlier tag whose data this entry points to
};

// Header fields are filled with recognisable values; the profile size is the real size.
inline Bytes makeProfile(const std::vector<Tag>& tags) {
    Bytes b(128, 0);
    const std::uint32_t words[][2] = {{4, fourCc("lcms")}, {8, 0x02100000}, {12, fourCc("scnr")},
                                      {16, fourCc("RGB ")}, {20, fourCc("Lab ")}, {36, fourCc("acsp")},
                                      {40, fourCc("APPL")}, {44, 0x00000003}, {48, fourCc("TVRN")},
                                      {52, 0x00005200}, {64, 1}, {68, 0x0000F6D6}, {72, 0x00010000},
                                      {76, 0x0000D32D}, {80, fourCc("tvcf")}};
    for (const auto& w : words) set32(b, w[0], w[1]);
    // Six big-endian 16-bit numbers fill bytes 24 to 35; 2026 is stored as 07 EA.
    const std::uint16_t date[6] = {2026, 12, 15, 3, 4, 5};
    for (int k = 0; k < 6; ++k) {
        b[24 + 2 * k] = static_cast<std::uint8_t>(date[k] >> 8);
        b[25 + 2 * k] = static_cast<std::uint8_t>(date[k]);
    }
    for (int k = 0; k < 8; ++k) b[56 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(0x10 + k);
    put32(b, static_cast<std::uint32_t>(tags.size()));
    // The count takes bytes 128 to 131, so the table starts at 132. Its 12 bytes per tag are
    // reserved before any data goes in: with two tags the first data lands at 156.
    const std::size_t tableAt = b.size();
    b.resize(b.size() + 12 * tags.size());
    std::vector<std::uint32_t> offsets;
    for (std::size_t k = 0; k < tags.size(); ++k) {
        std::uint32_t offset;
        std::size_t size;
        if (tags[k].sameDataAs >= 0) {
            offset = offsets[static_cast<std::size_t>(tags[k].sameDataAs)];
            size = tags[static_cast<std::size_t>(tags[k].sameDataAs)].data.size();
        } else {
            while (b.size() % 4) b.push_back(0);
            // Padding runs before each block, not after it. A 10-byte block at 156 ends at 166 and
            // the next starts at 168, but the last block gets no padding.
            offset = static_cast<std::uint32_t>(b.size());
            size = tags[k].data.size();
            b.insert(b.end(), tags[k].data.begin(), tags[k].data.end());
        }
        // Shared entries are recorded too, so offsets[k] always belongs to tags[k].
        offsets.push_back(offset);
        set32(b, tableAt + 12 * k, tags[k].signature);
        set32(b, tableAt + 12 * k + 4, offset);
        set32(b, tableAt + 12 * k + 8, static_cast<std::uint32_t>(size));
    }
    set32(b, 0, static_cast<std::uint32_t>(b.size()));
    return b;
}

struct Lut16 {
    int inputs = 3, outputs = 3, grid = 2, inEntries = 2, outEntries = 2;
    // With the default two entries this is a straight line from 0 to 65535. A longer table needs
    // its own function, as this one returns 65535 for every k above 0.
    std::function<std::uint16_t(int channel, int k)> inCurve = [](int, int k) { return k ? 65535 : 0; };
    std::function<std::array<std::uint16_t, 3>(int a, int b, int c)> node = [](int, int, int) {
        return std::array<std::uint16_t, 3>{0xFF00, 0x8000, 0x8000};
    };
    std::function<std::uint16_t(int channel, int k)> outCurve = [](int, int k) { return k ? 65535 : 0; };
    std::uint32_t type = fourCc("mft2");
};

inline Bytes lut16Tag(const Lut16& l) {
    Bytes b;
    put32(b, l.type);
    put32(b, 0);
    b.push_back(static_cast<std::uint8_t>(l.inputs));
    b.push_back(static_cast<std::uint8_t>(l.outputs));
    b.push_back(static_cast<std::uint8_t>(l.grid));
    b.push_back(0);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) put32(b, r == c ? 0x10000 : 0);
    put16(b, static_cast<std::uint32_t>(l.inEntries));
    put16(b, static_cast<std::uint32_t>(l.outEntries));
    for (int c = 0; c < l.inputs; ++c)
        for (int k = 0; k < l.inEntries; ++k) put16(b, l.inCurve(c, k));
    // The last channel varies fastest. The default grid of 2 writes 8 nodes of 3 values, 48 bytes.
    for (int a = 0; a < l.grid; ++a)
        for (int g = 0; g < l.grid; ++g)
            for (int c = 0; c < l.grid; ++c) {
                const auto v = l.node(a, g, c);
                for (int k = 0; k < l.outputs; ++k) put16(b, v[static_cast<std::size_t>(k % 3)]);
            }
    for (int c = 0; c < l.outputs; ++c)
        for (int k = 0; k < l.outEntries; ++k) put16(b, l.outCurve(c, k));
    return b;
}

// The array reference accepts a four-character literal with its terminator; another length does
// not compile.
inline Bytes typedTag(const char (&type)[5], const Bytes& body) {
    Bytes b;
    put32(b, fourCc(type));
    put32(b, 0);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

inline void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened yields an empty vector.
inline Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A fresh folder under the build's temporary directory, removed with the object.
class TempDir {
public:
    TempDir() {
        std::random_device random;
        do {
            // create_directory returns false for a folder that already exists, so the loop ends
            // only with one made by this call.
            path_ = std::filesystem::temp_directory_path() / ("colour-test-" + std::to_string(random()));
        } while (!std::filesystem::create_directory(path_));
    }
    ~TempDir() {
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace tovarin::colour::test
