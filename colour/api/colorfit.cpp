// The ten exported functions of libcolorfit and the process state they share.
#include "colorfit.h"

#include "colour/engine.h"
#include "colour/tetra_lut.h"
#include "platform/message_sink.h"

#include <cstring>

namespace tovarin::colour {
namespace {

// Everything the library keeps for the life of the process; constructed at load, destroyed at unload.
struct ProcessState {
    CIccEngineS engine;
    CTetraLut33 lut;
    std::int32_t TetraMode = 0; // 0 nothing loaded, 1 table file, 2 profile in the engine
};

ProcessState gState;

} // namespace
} // namespace tovarin::colour

using tovarin::colour::gState;
using tovarin::colour::kStatusNone;

extern "C" {

int32_t Load_3DLut_Tetra(const char* path, int32_t byteOrder, int32_t gamma) {
    try {
        auto& lut = gState.lut;
        lut.path = path;
        lut.ByteOrder = byteOrder;
        lut.GammaPercent = static_cast<std::uint16_t>(gamma);
        gState.TetraMode = 0;
        // A gamma of zero or below has no usable exponent.
        if (gamma <= 0 || lut.GammaPercent == 0) return 0;
        if (gamma == 100)
            tovarin::platform::showMessage("TetraHedral", "Gamma is 100", tovarin::platform::MessageKind::Information);
        const int found = lut.Load();
        lut.path = nullptr;
        if (found == 1) {
            gState.TetraMode = 1;
            return 1;
        }
        if (gState.engine.SetProfile(path, 0, tovarin::colour::kDataType8, 0, 0, 0) == kStatusNone) return 0;
        gState.TetraMode = 2;
        return 1;
    } catch (...) {
        return 0;
    }
}

uint32_t ColorMatch_Tetra(uint8_t* pixels, uint32_t byteCount) {
    switch (gState.TetraMode) {
    case 1:
        if (pixels != nullptr) gState.lut.Apply(pixels, byteCount / 3);
        return 1;
    case 2: {
        auto& engine = gState.engine;
        if (engine.Status() == kStatusNone) return byteCount;
        // 16-bit pixels are six bytes each: only whole pixels inside the buffer are converted.
        const std::size_t bytesPerPixel = engine.DataType() == tovarin::colour::kDataType8 ? 3 : 6;
        if (pixels != nullptr) engine.Convert(pixels, byteCount / bytesPerPixel);
        return 0;
    }
    default:
        return 0xFFFFFFFFu;
    }
}

int32_t TV_Icc_SetProfile(const char* profile, const char* outputSpace, int32_t intent, int32_t dataType, int32_t) {
    try {
        // "sRGB" or an RGB display profile: tables that follow the ICC encodings, into that space. Any other
        // name keeps the historical arithmetic.
        return gState.engine.SetProfile(profile, intent, dataType, 0, 0, 0,
                                        tovarin::colour::OutputSpace::FromName(outputSpace));
    } catch (...) {
        return kStatusNone;
    }
}

int32_t TV_Icc_SetIntent(int32_t intent, int32_t dataType, int32_t) {
    try {
        return gState.engine.SetIntent(intent, dataType);
    } catch (...) {
        return kStatusNone;
    }
}

int32_t TV_Icc_Adjust(double dL, double dC, double dH, const uint8_t* curve0, const uint8_t* curve1,
                      const uint8_t* curve2, int32_t count) {
    try {
        gState.engine.AdjustLch(dL, dC, dH);
        gState.engine.SetOutputCurves(curve0, curve1, curve2, count);
        return gState.engine.Status();
    } catch (...) {
        return gState.engine.Status();
    }
}

int32_t TV_Icc_Initial(int32_t) { return gState.engine.Status() == kStatusNone ? -1 : 1; }

int32_t TV_Icc_Convert2(void* pixels, const void*, int32_t pixelCount) {
    if (gState.engine.Status() == kStatusNone) return -1;
    if (pixels != nullptr && pixelCount > 0) gState.engine.Convert(pixels, static_cast<std::size_t>(pixelCount));
    return 0;
}

int32_t TV_Icc_Convert(void) { return gState.engine.Status() == kStatusNone ? -1 : 0; }

int32_t TV_Icc_ConvertFile(void) { return gState.engine.Status(); }

int32_t TV_Icc_DeleteWorkingBuf(void) {
    gState.engine.DeleteWorkingBuffer();
    return 1;
}

} // extern "C"
