// Feeds arbitrary bytes to the profile reader and to the table-file path.
#include "colour/icc_file.h"
#include "colour/tetra_lut.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

using namespace tovarin::colour;

namespace {

void walkTags(const CIccFile& profile) {
    // Volatile, so the compiler must keep the size reads that feed it.
    volatile std::size_t sink = 0;
    for (std::size_t k = 0; k < profile.TagTable().size(); ++k) {
        // A null tag would match no branch, since dynamic_cast of null gives null.
        const TV_CObject* tag = profile.TagAt(k);
        if (const auto* lut = dynamic_cast<const CLut16Type*>(tag))
            sink = sink + lut->colorTable.size() + lut->inputTables.size() + lut->outputTables.size();
        else if (const auto* text = dynamic_cast<const CTextType*>(tag))
            sink = sink + text->textLength;
        else if (const auto* curve = dynamic_cast<const CCurveType*>(tag))
            sink = sink + curve->entries.size();
    }
    (void)profile.FindTag(fourCc("A2B0"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);

    auto profile = std::make_unique<CIccFile>();
    if (profile->LoadFromMemory(bytes) == 1) walkTags(*profile);

    // The same bytes as a table file.
    static CTetraLut33 lut;
    // Odd values from 1 to 511 (a byte of 255 gives 511); inputs under three bytes have no
    // data[size - 3] and take 220. The table object is static, so both settings are assigned anew
    // for each input.
    lut.GammaPercent = static_cast<std::uint16_t>(size > 2 ? 1 + data[size - 3] * 2 : 220);
    lut.ByteOrder = size > 0 ? data[0] & 1 : 1;
    lut.LoadBytes(bytes);
    std::uint8_t pixels[99];
    // Steps of 13 wrap at the input's end: with 10 bytes, pixel byte 1 is data[3]. The size check
    // also keeps an empty input from dividing by zero.
    for (std::size_t k = 0; k < sizeof pixels; ++k) pixels[k] = size > 0 ? data[(k * 13) % size] : 255;
    lut.Apply(pixels, sizeof pixels / 3);
    return 0;
}
