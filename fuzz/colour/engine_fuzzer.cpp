// Feeds arbitrary bytes as profiles to the colour engine and converts pixels through what it builds.
#include "colour/engine.h"

#include <cstddef>
#include <cstdint>
#include <span>

using namespace tovarin::colour;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    static CIccEngineS engine;
    const std::int32_t dataType = size > 0 && (data[size - 1] & 1) ? kDataType16 : kDataType8;
    if (engine.SetProfileFromMemory(bytes, dataType) != kStatusReady) return 0;
    const std::size_t pixelCount = dataType == kDataType8 ? 32 : 16;
    std::uint8_t pixels[96];
    for (std::size_t k = 0; k < sizeof pixels; ++k) pixels[k] = data[(k * 7) % size];
    (void)engine.Convert(pixels, pixelCount);
    // The rebuilds cost as much as the first build, so only one input in four goes through them.
    if ((data[size - 1] & 6) != 0) return 0;
    const double shift = size > 1 ? static_cast<std::int8_t>(data[size - 2]) : 0;
    if (engine.AdjustLch(shift, -shift / 2, shift * 3) == kStatusReady) (void)engine.Convert(pixels, pixelCount);
    std::uint8_t curve[300];
    for (std::size_t k = 0; k < sizeof curve; ++k) curve[k] = data[(k * 3) % size];
    (void)engine.SetOutputCurves(curve, curve, curve, static_cast<int>(size % 300));
    (void)engine.SetIntent(static_cast<std::int32_t>(size % 5), dataType);
    if (engine.Status() == kStatusReady) (void)engine.Convert(pixels, pixelCount);
    return 0;
}
