// The colour engine: chooses the profile's LUT by intent, builds the three stages and converts pixels.
#include "colour/engine.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tovarin::colour {
namespace {

// Tetrahedron for the comparison bits (f0 > f1) << 2 | (f0 > f2) << 1 | (f1 > f2).
constexpr std::int32_t kTetrahedron[8] = {5, 4, 5, 3, 2, 2, 1, 0};

std::uint32_t firstSignatureFor(std::int32_t intent) {
    switch (intent) {
    case 1:
    case 3:
        return fourCc("A2B2");
    case 2:
        return fourCc("A2B1");
    default:
        return fourCc("A2B0");
    }
}

// The tables hold 4096 curve entries and a 33-point grid of at most 4 values; anything else is unusable.
bool engineCanUse(const CLut16Type& lut) {
    return lut.inputChannels == 3 && lut.outputChannels == 3 && lut.gridPoints >= 2 && lut.gridPoints <= 33 &&
           lut.inputEntries <= 4096 && lut.outputEntries <= 4096;
}

std::size_t inputSizeFor(std::int32_t dataType) { return dataType == kDataType8 ? 256 : 65536; }

} // namespace

CIccEngineS::CIccEngineS() : coefficients_(static_cast<std::size_t>(kCells) * kBlockInts) {
    for (auto& a : output_) a.assign(65536, 0);
    for (auto& a : output8_) a.assign(65536, 0);
}

CIccEngineS::TagChoice CIccEngineS::ChooseTag(const CLut16Type** tag) const {
    const TV_CObject* object = profile_.GetTag(firstSignatureFor(intent_));
    if (object == nullptr) object = profile_.GetTag(fourCc("A2B2"));
    if (object == nullptr) return TagChoice::Missing;
    const auto* lut = dynamic_cast<const CLut16Type*>(object);
    if (lut == nullptr || !engineCanUse(*lut)) return TagChoice::NotLut16;
    *tag = lut;
    return TagChoice::Usable;
}

void CIccEngineS::ResetStages() {
    for (auto& a : input_) {
        a.clear();
        a.shrink_to_fit();
    }
}

std::int32_t CIccEngineS::SetProfile(const char* path, std::int32_t intent, std::int32_t dataType, double dL,
                                     double dC, double dH) {
    bool changed = true;
    if (path != nullptr) {
        if (profileName_ && *profileName_ == path) changed = false;
        else profileName_ = path;
    }
    // An unchanged name is not read again, even when the file changed on disk.
    if (!changed && status_ != kStatusNone && intent == intent_ && dataType == dataType_) return status_;

    ResetStages();
    status_ = kStatusNone;
    adjustL_ = adjustC_ = adjustH_ = 0;
    DeleteWorkingBuffer();
    dataType_ = dataType;
    profile_.Reset();

    if (path == nullptr || std::strcmp(path, "NULL") == 0 || std::strcmp(path, "Lab") == 0) return status_;
    if (dataType != kDataType8 && dataType != kDataType16) return status_;
    if (profile_.Load(path) != 1) return status_;
    const CLut16Type* tag = nullptr;
    if (ChooseTag(&tag) != TagChoice::Usable) return status_;
    return BuildAll(*tag, dL, dC, dH);
}

std::int32_t CIccEngineS::SetProfileFromMemory(std::span<const std::uint8_t> bytes, std::int32_t dataType) {
    profileName_.reset();
    ResetStages();
    status_ = kStatusNone;
    adjustL_ = adjustC_ = adjustH_ = 0;
    DeleteWorkingBuffer();
    dataType_ = dataType;
    profile_.Reset();
    if (dataType != kDataType8 && dataType != kDataType16) return status_;
    if (profile_.LoadFromMemory(bytes) != 1) return status_;
    const CLut16Type* tag = nullptr;
    if (ChooseTag(&tag) != TagChoice::Usable) return status_;
    return BuildAll(*tag, 0, 0, 0);
}

std::int32_t CIccEngineS::SetIntent(std::int32_t intent, std::int32_t dataType) {
    if (dataType == dataType_ && intent == intent_) return status_;
    dataType_ = dataType;
    intent_ = intent;
    const CLut16Type* tag = nullptr;
    if (ChooseTag(&tag) != TagChoice::Usable) {
        status_ = kStatusNone;
        return status_;
    }
    return BuildAll(*tag, adjustL_, adjustC_, adjustH_);
}

std::int32_t CIccEngineS::AdjustLch(double dL, double dC, double dH) {
    const std::int32_t l = Trunc(dL), c = Trunc(dC), h = Trunc(dH);
    if (l == adjustL_ && c == adjustC_ && h == adjustH_) return status_;
    adjustL_ = l;
    adjustC_ = c;
    adjustH_ = h;
    const CLut16Type* tag = nullptr;
    switch (ChooseTag(&tag)) {
    case TagChoice::Missing:
        return kStatusNone;
    case TagChoice::NotLut16:
        return status_;
    case TagChoice::Usable:
        break;
    }
    // Only the colour stage is rebuilt, so the other two must already match the data type.
    if (input_[0].size() != inputSizeFor(dataType_)) return status_;
    try {
        BuildColorStage(*tag, dL, dC, dH);
        status_ = kStatusReady;
    } catch (const std::bad_alloc&) {
        ResetStages();
        status_ = kStatusNone;
    }
    return status_;
}

std::int32_t CIccEngineS::SetOutputCurves(const std::uint8_t* c0, const std::uint8_t* c1, const std::uint8_t* c2,
                                          int count) {
    const CLut16Type* tag = nullptr;
    switch (ChooseTag(&tag)) {
    case TagChoice::Missing:
        return kStatusNone;
    case TagChoice::NotLut16:
        return status_;
    case TagChoice::Usable:
        break;
    }
    if (c0 == nullptr || c1 == nullptr || c2 == nullptr) return status_;
    try {
        auto builder = std::make_unique<CIccEngineOutputTable33>();
        builder->Load(*tag);
        builder->SetCurves8(c0, c1, c2, count);
        if (dataType_ == kDataType8) builder->ReduceTo8Bit();
        CopyOutputs(*builder);
    } catch (const std::bad_alloc&) {
        // The previous output stage stays in place.
    }
    return status_;
}

std::int32_t CIccEngineS::BuildAll(const CLut16Type& tag, double dL, double dC, double dH) {
    try {
        BuildInputStage(tag);
        BuildColorStage(tag, dL, dC, dH);
        BuildOutputStage(tag);
        status_ = kStatusReady;
    } catch (const std::bad_alloc&) {
        ResetStages();
        status_ = kStatusNone;
    }
    return status_;
}

void CIccEngineS::BuildInputStage(const CLut16Type& tag) {
    auto builder = std::make_unique<CIccEngineInputTable33>();
    builder->Build(tag, dataType_);
    std::int32_t node[17];
    for (int k = 0; k <= 16; ++k) node[k] = Trunc(k * 4095.9375);
    ResetStages();
    const std::size_t size = inputSizeFor(dataType_);
    for (auto& a : input_) a.resize(size);
    for (int c = 0; c < 3; ++c) {
        const std::int32_t* mapped = builder->Mapped(c);
        auto& cell = input_[static_cast<std::size_t>(2 * c)];
        auto& fraction = input_[static_cast<std::size_t>(2 * c + 1)];
        for (std::size_t v = 0; v < size; ++v) {
            const std::int32_t m = mapped[v] & 0xFFFF;
            cell[v] = m >> 12;
            fraction[v] = (m - node[cell[v]]) >> 6;
        }
    }
}

void CIccEngineS::BuildColorStage(const CLut16Type& tag, double dL, double dC, double dH) {
    auto grid = std::make_unique<CIccEngineColorTable33>();
    grid->Load(tag);
    if (dL != 0.0 || dC != 0.0 || dH != 0.0) grid->AdjustLch(dL, dC, dH);
    grid->Resample(17);
    grid->ConvertNodesToRgb();
    const int s = grid->gridShift / 2;
    for (int x = 0; x < 16; ++x)
        for (int y = 0; y < 16; ++y)
            for (int z = 0; z < 16; ++z) {
                std::int32_t* block = &coefficients_[static_cast<std::size_t>((x * 16 + y) * 16 + z) * kBlockInts];
                for (int k = 0; k < 3; ++k) {
                    auto V = [&](int a, int b, int c) {
                        return static_cast<std::int32_t>(grid->Node(x + a, y + b, z + c)[k]);
                    };
                    const std::int32_t v000 = V(0, 0, 0), v100 = V(1, 0, 0), v010 = V(0, 1, 0), v001 = V(0, 0, 1);
                    const std::int32_t v110 = V(1, 1, 0), v101 = V(1, 0, 1), v011 = V(0, 1, 1), v111 = V(1, 1, 1);
                    const std::int32_t slopes[6][3] = {
                        {v100 - v000, v110 - v100, v111 - v110}, {v100 - v000, v111 - v101, v101 - v100},
                        {v101 - v001, v111 - v101, v001 - v000}, {v110 - v010, v010 - v000, v111 - v110},
                        {v111 - v011, v010 - v000, v011 - v010}, {v111 - v011, v011 - v001, v001 - v000}};
                    for (int t = 0; t < 6; ++t) {
                        std::int32_t* g = block + t * 12 + k * 4;
                        g[0] = v000;
                        for (int d = 0; d < 3; ++d) g[1 + d] = slopes[t][d] >> s;
                    }
                }
            }
}

void CIccEngineS::BuildOutputStage(const CLut16Type& tag) {
    auto builder = std::make_unique<CIccEngineOutputTable33>();
    builder->Load(tag);
    if (dataType_ == kDataType8) builder->ReduceTo8Bit();
    CopyOutputs(*builder);
}

void CIccEngineS::CopyOutputs(CIccEngineOutputTable33& builder) {
    for (int c = 0; c < 3; ++c) {
        const std::int32_t* src = builder.Output(c);
        std::copy(src, src + 65536, output_[static_cast<std::size_t>(c)].begin());
        std::transform(src, src + 65536, output8_[static_cast<std::size_t>(c)].begin(),
                       [](std::int32_t v) { return static_cast<std::uint8_t>(v); });
    }
}

template <class Sample> void CIccEngineS::ConvertPixels(std::uint8_t* p, std::size_t count) {
    const std::int32_t* cell0 = input_[0].data();
    const std::int32_t* frac0 = input_[1].data();
    const std::int32_t* cell1 = input_[2].data();
    const std::int32_t* frac1 = input_[3].data();
    const std::int32_t* cell2 = input_[4].data();
    const std::int32_t* frac2 = input_[5].data();
    const std::int32_t* coefficients = coefficients_.data();
    // 16-bit buffers need not be aligned, so samples are copied rather than dereferenced.
    auto load = [](const std::uint8_t* at) {
        Sample v;
        std::memcpy(&v, at, sizeof v);
        return static_cast<std::size_t>(v);
    };
    for (std::size_t i = 0; i < count; ++i, p += 3 * sizeof(Sample)) {
        const std::size_t s0 = load(p), s1 = load(p + sizeof(Sample)), s2 = load(p + 2 * sizeof(Sample));
        const std::int32_t f0 = frac0[s0], f1 = frac1[s1], f2 = frac2[s2];
        const int t = kTetrahedron[(f0 > f1) << 2 | (f0 > f2) << 1 | (f1 > f2)];
        const std::int32_t* g =
            coefficients + ((cell0[s0] * 16 + cell1[s1]) * 16 + cell2[s2]) * kBlockInts + t * 12;
        for (int k = 0; k < 3; ++k, g += 4) {
            // The arithmetic-shift slopes can step a little outside the output arrays.
            const std::int32_t value = std::clamp(g[0] + g[1] * f0 + g[2] * f1 + g[3] * f2, 0, 65535);
            if constexpr (sizeof(Sample) == 1) {
                p[k] = output8_[static_cast<std::size_t>(k)][static_cast<std::size_t>(value)];
            } else {
                const auto out = static_cast<Sample>(output_[static_cast<std::size_t>(k)][static_cast<std::size_t>(value)]);
                std::memcpy(p + k * sizeof(Sample), &out, sizeof out);
            }
        }
    }
}

std::int32_t CIccEngineS::Convert(void* pixels, std::size_t count) {
    if (input_[0].size() != inputSizeFor(dataType_)) return 0;
    if (dataType_ == kDataType8) ConvertPixels<std::uint8_t>(static_cast<std::uint8_t*>(pixels), count);
    else ConvertPixels<std::uint16_t>(static_cast<std::uint8_t*>(pixels), count);
    return 0;
}

} // namespace tovarin::colour
