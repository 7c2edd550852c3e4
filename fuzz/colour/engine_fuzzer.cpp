// Feeds arbitrary bytes as profiles to the colour engine and converts pixels through what it builds (by either
// arithmetic), on every pixel path this processor has: the paths must agree byte for byte.
#include "colour/engine.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

using namespace tovarin::colour;

namespace {

// 43 pixels: more than the wide path's 8-pixel steps and 32-byte reads cover, so its tail runs too.
constexpr std::size_t kPixels = 43;

void convertOnEveryPath(CIccEngineS& engine, std::uint8_t* pixels, std::size_t count, std::size_t bytes) {
    std::uint8_t portable[kPixels * 6];
    std::memcpy(portable, pixels, bytes);
    (void)engine.Convert(pixels, count);
    if (!CIccEngineS::PathAvailable(CIccEngineS::PixelPath::Avx2)) return;
    const CIccEngineS::PixelPath chosen = engine.CurrentPixelPath();
    (void)engine.UsePixelPath(CIccEngineS::PixelPath::Portable);
    (void)engine.Convert(portable, count);
    (void)engine.UsePixelPath(chosen);
    if (std::memcmp(portable, pixels, bytes) != 0) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    static CIccEngineS engine;
    const std::int32_t dataType = size > 0 && (data[size - 1] & 1) ? kDataType16 : kDataType8;
    // One input in two builds the tables by the ICC encodings into sRGB instead of the historical ones.
    std::optional<OutputSpace> space;
    if (size > 0 && (data[size - 1] & 8) != 0) space = OutputSpace::Srgb();
    if (engine.SetProfileFromMemory(bytes, dataType, space) != kStatusReady) return 0;
    const std::size_t pixelBytes = dataType == kDataType8 ? 3 : 6;
    std::uint8_t pixels[kPixels * 6];
    for (std::size_t k = 0; k < sizeof pixels; ++k) pixels[k] = data[(k * 7) % size];
    // Runs of equal pixels as well as differing ones, so the run cache is taken and left.
    for (std::size_t i = 1; i < kPixels; i += 3)
        std::memcpy(pixels + i * pixelBytes, pixels + (i - 1) * pixelBytes, pixelBytes);
    const std::size_t used = kPixels * pixelBytes;
    convertOnEveryPath(engine, pixels, kPixels, used);
    // The rebuilds cost as much as the first build, so only one input in four goes through them.
    if ((data[size - 1] & 6) != 0) return 0;
    const double shift = size > 1 ? static_cast<std::int8_t>(data[size - 2]) : 0;
    if (engine.AdjustLch(shift, -shift / 2, shift * 3) == kStatusReady)
        convertOnEveryPath(engine, pixels, kPixels, used);
    std::uint8_t curve[300];
    for (std::size_t k = 0; k < sizeof curve; ++k) curve[k] = data[(k * 3) % size];
    (void)engine.SetOutputCurves(curve, curve, curve, static_cast<int>(size % 300));
    (void)engine.SetIntent(static_cast<std::int32_t>(size % 5), dataType);
    if (engine.Status() == kStatusReady) convertOnEveryPath(engine, pixels, kPixels, used);
    return 0;
}
