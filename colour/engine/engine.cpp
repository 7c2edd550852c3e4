// The colour engine: chooses the profile's LUT by intent, builds the three stages and converts pixels.
#include "colour/engine.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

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

CIccEngineS::CIccEngineS()
    : coefficients_(static_cast<std::size_t>(kCells) * kBlockInts), fastGrid_(17 * 17 * 17) {
    for (auto& a : output_) a.assign(65536, 0);
    for (auto& a : output8_) a.assign(kFoldedOutputs, 0);
    for (auto& a : output16_) a.assign(kFoldedOutputs, 0);
}

CIccEngineS::TagChoice CIccEngineS::ChooseTag(const CLut16Type** tag) const {
    // The colour stage can read its grid only as Lab, or as XYZ converted to Lab.
    const std::uint32_t pcs = profile_.Header().pcs;
    if (pcs != fourCc("Lab ") && pcs != fourCc("XYZ ")) return TagChoice::Missing;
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
    for (auto& a : fastInput_) {
        a.clear();
        a.shrink_to_fit();
    }
}

void CIccEngineS::DeriveFastInput() {
    constexpr std::uint32_t kStrides[3] = {289, 17, 1};
    for (std::size_t c = 0; c < 3; ++c) {
        const auto& cell = input_[2 * c];
        const auto& fraction = input_[2 * c + 1];
        fastInput_[c].resize(cell.size());
        for (std::size_t v = 0; v < cell.size(); ++v) {
            // The pixel path reads the cell's far corner and weights fractions up to 64; other values would
            // step outside the grid or break the carry-free lanes.
            if (cell[v] < 0 || cell[v] > 15 || fraction[v] < 0 || fraction[v] > 64)
                throw std::logic_error("colour input stage outside the 17-point grid");
            fastInput_[c][v] = static_cast<std::uint32_t>(cell[v]) * kStrides[c] << 8 |
                               static_cast<std::uint32_t>(fraction[v]);
        }
    }
}

void CIccEngineS::DeriveFastGrid(const CIccEngineColorTable33& grid) {
    for (int x = 0; x < 17; ++x)
        for (int y = 0; y < 17; ++y)
            for (int z = 0; z < 17; ++z) {
                const std::uint16_t* node = grid.Node(x, y, z);
                std::uint64_t packed = 0;
                for (int k = 0; k < 3; ++k) {
                    if ((node[k] & 0xFF) != 0) throw std::logic_error("colour grid node not a whole byte");
                    packed |= std::uint64_t{node[k]} >> 8 << (16 * k);
                }
                fastGrid_[static_cast<std::size_t>((x * 17 + y) * 17 + z)] = packed;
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
    // Other data types would make Convert walk the buffer with the wrong sample size.
    if (dataType != kDataType8 && dataType != kDataType16) {
        ResetStages();
        status_ = kStatusNone;
        return status_;
    }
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
        builder->identityCurves = profile_.Header().pcs == fourCc("XYZ ");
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
    DeriveFastInput();
}

void CIccEngineS::BuildColorStage(const CLut16Type& tag, double dL, double dC, double dH) {
    auto grid = std::make_unique<CIccEngineColorTable33>();
    grid->xyzConnection = profile_.Header().pcs == fourCc("XYZ ");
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
    // The per-pixel path relies on this shift being 6, which the resampling to 17 points guarantees.
    if (s != 6) throw std::logic_error("colour grid not resampled to 17 points");
    DeriveFastGrid(*grid);
}

void CIccEngineS::BuildOutputStage(const CLut16Type& tag) {
    auto builder = std::make_unique<CIccEngineOutputTable33>();
    // An XYZ-based profile's output curves act on the XYZ values, so the colour stage has applied them.
    builder->identityCurves = profile_.Header().pcs == fourCc("XYZ ");
    builder->Load(tag);
    if (dataType_ == kDataType8) builder->ReduceTo8Bit();
    CopyOutputs(*builder);
}

void CIccEngineS::CopyOutputs(CIccEngineOutputTable33& builder) {
    for (int c = 0; c < 3; ++c) {
        const std::int32_t* src = builder.Output(c);
        std::copy(src, src + 65536, output_[static_cast<std::size_t>(c)].begin());
        for (std::size_t i = 0; i < kFoldedOutputs; ++i) {
            output8_[static_cast<std::size_t>(c)][i] = static_cast<std::uint8_t>(src[4 * i]);
            output16_[static_cast<std::size_t>(c)][i] = static_cast<std::uint16_t>(src[4 * i]);
        }
    }
}

namespace {

// For each comparison pattern of the fractions: the grid offsets of the two inner vertices of the tetrahedron's
// path, and the bit positions (in the packed fractions) of its largest, middle and smallest fraction.
struct PathStep {
    std::uint32_t inner1, inner2;
    std::uint32_t shiftHi, shiftMid, shiftLo;
};
constexpr PathStep kPaths[6] = {{289, 306, 0, 8, 16}, {289, 290, 0, 16, 8}, {1, 290, 16, 0, 8},
                                {17, 306, 8, 0, 16},  {17, 18, 8, 16, 0},   {1, 18, 16, 8, 0}};
constexpr std::array<PathStep, 8> kPathFor = [] {
    std::array<PathStep, 8> table{};
    for (std::size_t i = 0; i < 8; ++i) table[i] = kPaths[kTetrahedron[i]];
    return table;
}();

} // namespace

template <class Sample> void CIccEngineS::ConvertPixels(std::uint8_t* p, std::size_t count) {
    // Locals, because stores through byte pointers would otherwise make the compiler reload every table.
    const std::uint32_t* in0 = fastInput_[0].data();
    const std::uint32_t* in1 = fastInput_[1].data();
    const std::uint32_t* in2 = fastInput_[2].data();
    const std::uint64_t* grid = fastGrid_.data();
    const Sample* out0;
    const Sample* out1;
    const Sample* out2;
    if constexpr (sizeof(Sample) == 1) {
        out0 = output8_[0].data(), out1 = output8_[1].data(), out2 = output8_[2].data();
    } else {
        out0 = output16_[0].data(), out1 = output16_[1].data(), out2 = output16_[2].data();
    }
    // 16-bit buffers need not be aligned, so samples are copied rather than dereferenced.
    auto load = [](const std::uint8_t* at) {
        Sample v;
        std::memcpy(&v, at, sizeof v);
        return static_cast<std::size_t>(v);
    };
    auto store = [](std::uint8_t* at, Sample v) { std::memcpy(at, &v, sizeof v); };
    // Runs of equal pixels (flat areas of a scan) reuse the previous result.
    std::uint64_t lastKey = ~std::uint64_t{0};
    Sample last[3] = {};
    for (std::size_t i = 0; i < count; ++i, p += 3 * sizeof(Sample)) {
        const std::size_t s0 = load(p), s1 = load(p + sizeof(Sample)), s2 = load(p + 2 * sizeof(Sample));
        const std::uint64_t key = s0 | s1 << 16 | std::uint64_t{s2} << 32;
        if (key != lastKey) {
            lastKey = key;
            const std::uint32_t e0 = in0[s0], e1 = in1[s1], e2 = in2[s2];
            const std::uint32_t f0 = e0 & 0xFF, f1 = e1 & 0xFF, f2 = e2 & 0xFF;
            // Comparisons as bits, not branches: on noisy scans the order of the fractions is random.
            const PathStep& path = kPathFor[static_cast<std::size_t>((f0 > f1) << 2 | (f0 > f2) << 1 | (f1 > f2))];
            const std::uint64_t* v0 = grid + (e0 >> 8) + (e1 >> 8) + (e2 >> 8);
            const std::uint32_t packed = f0 | f1 << 8 | f2 << 16;
            const std::uint64_t hi = (packed >> path.shiftHi) & 0xFF;
            const std::uint64_t mid = (packed >> path.shiftMid) & 0xFF;
            const std::uint64_t lo = (packed >> path.shiftLo) & 0xFF;
            // All weights are >= 0 and sum to 64, so the three 16-bit lanes never carry into each other.
            const std::uint64_t sum =
                v0[0] * (64 - hi) + v0[path.inner1] * (hi - mid) + v0[path.inner2] * (mid - lo) + v0[307] * lo;
            last[0] = out0[sum & 0xFFFF];
            last[1] = out1[(sum >> 16) & 0xFFFF];
            last[2] = out2[(sum >> 32) & 0xFFFF];
        }
        store(p, last[0]);
        store(p + sizeof(Sample), last[1]);
        store(p + 2 * sizeof(Sample), last[2]);
    }
}

std::int32_t CIccEngineS::Convert(void* pixels, std::size_t count) {
    if (input_[0].size() != inputSizeFor(dataType_)) return 0;
    if (dataType_ == kDataType8) ConvertPixels<std::uint8_t>(static_cast<std::uint8_t*>(pixels), count);
    else ConvertPixels<std::uint16_t>(static_cast<std::uint8_t*>(pixels), count);
    return 0;
}

} // namespace tovarin::colour
