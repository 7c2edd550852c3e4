// Sensor model: non-uniform gain that only a correct shading table cancels exactly.
#include "sensor.h"

#include <algorithm>

namespace tovarin::emulator {

unsigned gainPermille(unsigned channel, std::uint32_t x) {
    std::uint32_t tri = (x / 3) % 2400;
    tri = tri < 1200 ? tri : 2400 - tri;
    std::uint32_t h = (x / 6) * 2654435761U + channel * 40503U;
    h ^= h >> 15;
    h *= 2246822519U;
    h ^= h >> 13;
    return 860 + tri * 60 / 1200 + h % 41;
}

std::uint16_t shadingTarget(const Profile& profile, const Behaviour& b, unsigned /*channels*/,
                            std::uint32_t column) {
    if (b.hostShading && !b.shortCalibrationInfo && profile.whiteTarget[0] != 0) {
        // The host pairs column j with target j mod 3, for one channel as for three.
        return profile.whiteTarget[column % 3];
    }
    return b.maxShadingTarget;
}

std::uint16_t whiteLevelFor(const Profile& profile, unsigned channel, std::uint32_t x, std::uint16_t target) {
    unsigned w = target * gainPermille(channel, x) / 1000U;
    if (profile.calibrationBytesPerSample != 2) {
        w &= ~15U;
    }
    return static_cast<std::uint16_t>(w);
}

unsigned correctGain(unsigned white, unsigned target, unsigned base) {
    if (white == 0) {
        return 4095;
    }
    return std::min(4095U, target * base / white);
}

std::uint8_t sensorResponse(unsigned v, unsigned white, unsigned gain, unsigned base, unsigned target) {
    const unsigned raw = (v * white + 127) / 255;
    const unsigned corrected = raw * gain / base;
    return static_cast<std::uint8_t>(std::min(255U, (corrected * 255 + target / 2) / target));
}

} // namespace tovarin::emulator
