// The colour engine: chooses the profile's LUT by intent, builds the three stages and converts pixels.
#include "colour/engine.h"

#include "conformant_tables.h"
#include "pixel_paths.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>

namespace tovarin::colour {
namespace {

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

bool CIccEngineS::PathAvailable(PixelPath path) {
    return path == PixelPath::Portable || detail::Avx2Available();
}

bool CIccEngineS::UsePixelPath(PixelPath path) {
    if (!PathAvailable(path)) return false;
    path_ = path;
    return true;
}

CIccEngineS::CIccEngineS()
    : path_(PathAvailable(PixelPath::Avx2) ? PixelPath::Avx2 : PixelPath::Portable),
      threads_(std::max(1u, std::thread::hardware_concurrency())),
      fastGrid_(17 * 17 * 17) {
    // The coefficient and full output tables belong to the historical arithmetic alone: they are made by its
    // first build, so a process that converts by the ICC encodings never holds them.
    output8_.assign(3 * kFoldedOutputs, 0);
    output16_.assign(3 * kFoldedOutputs, 0);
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
    fastInput_.clear();
    fastInput_.shrink_to_fit();
    inputCodes_.clear();
    inputCodes_.shrink_to_fit();
    wordEntries_.clear();
    wordEntries_.shrink_to_fit();
}

void CIccEngineS::DeriveFastInput() {
    constexpr std::uint32_t kStrides[3] = {289, 17, 1};
    const std::size_t size = input_[0].size();
    fastInput_.resize(3 * size);
    for (std::size_t c = 0; c < 3; ++c) {
        const auto& cell = input_[2 * c];
        const auto& fraction = input_[2 * c + 1];
        for (std::size_t v = 0; v < cell.size(); ++v) {
            // The pixel path reads the cell's far corner and weights fractions up to 64; other values would
            // step outside the grid or break the carry-free lanes.
            if (cell[v] < 0 || cell[v] > 15 || fraction[v] < 0 || fraction[v] > 64)
                throw std::logic_error("colour input stage outside the 17-point grid");
            fastInput_[c * size + v] = static_cast<std::uint32_t>(cell[v]) * kStrides[c] << 16 |
                                       static_cast<std::uint32_t>(fraction[v]) << 9 | kStrides[c];
        }
    }
    if (size != 65536) return;
    inputCodes_.resize(3 * size);
    codeEntries_.assign(3 * 2048, 0);
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t v = 0; v < size; ++v) {
            const auto code = static_cast<std::uint16_t>(input_[2 * c][v] << 7 | input_[2 * c + 1][v]);
            inputCodes_[c * size + v] = code;
            codeEntries_[c * 2048 + code] = fastInput_[c * size + v];
        }
}

void CIccEngineS::DeriveFastGrid(const CIccEngineColorTable33& grid) {
    fastGrid_.assign(17 * 17 * 17, 0);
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

const TV_CObject* CIccEngineS::ChooseConformantTag() const {
    const TV_CObject* object = profile_.GetTag(firstSignatureFor(intent_));
    if (object == nullptr) object = profile_.GetTag(fourCc("A2B2"));
    if (object == nullptr || !detail::LutView::Of(*object, profile_.Header().pcs)) return nullptr;
    return object;
}

void CIccEngineS::IdentityConformantOutputs() {
    folded_ = dataType_ == kDataType8 ? 256 : 65536;
    identityOutput_ = true;
    if (dataType_ == kDataType8) {
        output8_.resize(3 * folded_);
        for (std::size_t k = 0; k < output8_.size(); ++k) output8_[k] = static_cast<std::uint8_t>(k % folded_);
    } else {
        output16_.resize(3 * folded_);
        for (std::size_t k = 0; k < output16_.size(); ++k) output16_[k] = static_cast<std::uint16_t>(k % folded_);
    }
}

std::int32_t CIccEngineS::BuildConformant(double dL, double dC, double dH, bool keepOutputs) {
    const TV_CObject* tag = ChooseConformantTag();
    if (tag == nullptr || (dataType_ != kDataType8 && dataType_ != kDataType16)) {
        ResetStages();
        status_ = kStatusNone;
        return status_;
    }
    const auto lut = *detail::LutView::Of(*tag, profile_.Header().pcs);
    const bool words = dataType_ == kDataType16;
    try {
        auto in = detail::BuildConformantInput(lut, words);
        // Black point scaling for the perceptual and saturation tables, not the colorimetric one.
        const bool scaleBlack = outputSpace_->blackPointScaling && tag != profile_.GetTag(fourCc("A2B1"));
        auto grid = detail::BuildConformantGrid(lut, *outputSpace_, words, dL, dC, dH, scaleBlack);
        ResetStages();
        input_ = std::move(in.stages);
        fastInput_ = std::move(in.entries);
        fastGrid_ = std::move(grid);
        if (words) {
            // Every value of a run of 1 << kWordShift has the run's entry (see BuildConformantInput).
            constexpr unsigned kShift = detail::ConformantFormat::kWordShift;
            constexpr std::size_t kRuns = 65536 >> kShift;
            wordEntries_.resize(3 * kRuns);
            for (std::size_t c = 0; c < 3; ++c)
                for (std::size_t run = 0; run < kRuns; ++run)
                    wordEntries_[c * kRuns + run] = fastInput_[c * 65536 + (run << kShift)];
        }
        // A shift rebuilds the grid only; the caller's curves of the output stage stay, as they do for the
        // historical arithmetic.
        if (!keepOutputs) IdentityConformantOutputs();
        status_ = kStatusReady;
    } catch (const std::bad_alloc&) {
        ResetStages();
        status_ = kStatusNone;
    }
    return status_;
}

std::int32_t CIccEngineS::SetProfile(const char* path, std::int32_t intent, std::int32_t dataType, double dL,
                                     double dC, double dH, std::optional<OutputSpace> output) {
    bool changed = true;
    if (path != nullptr) {
        if (profileName_ && *profileName_ == path) changed = false;
        else profileName_ = path;
    }
    // Another output space (or none instead of one) is another table.
    const auto outputName = [](const std::optional<OutputSpace>& o) { return o ? o->name : std::string(); };
    if (outputName(output) != outputName(outputSpace_) || (output && output->name != "sRGB")) changed = true;
    outputSpace_ = std::move(output);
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
    if (outputSpace_) return BuildConformant(dL, dC, dH);
    const CLut16Type* tag = nullptr;
    if (ChooseTag(&tag) != TagChoice::Usable) return status_;
    return BuildAll(*tag, dL, dC, dH);
}

std::int32_t CIccEngineS::SetProfileFromMemory(std::span<const std::uint8_t> bytes, std::int32_t dataType,
                                               std::optional<OutputSpace> output) {
    profileName_.reset();
    outputSpace_ = std::move(output);
    ResetStages();
    status_ = kStatusNone;
    adjustL_ = adjustC_ = adjustH_ = 0;
    DeleteWorkingBuffer();
    dataType_ = dataType;
    profile_.Reset();
    if (dataType != kDataType8 && dataType != kDataType16) return status_;
    if (profile_.LoadFromMemory(bytes) != 1) return status_;
    if (outputSpace_) return BuildConformant(0, 0, 0);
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
    if (outputSpace_) return BuildConformant(adjustL_, adjustC_, adjustH_);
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
    if (outputSpace_) {
        if (ChooseConformantTag() == nullptr) return kStatusNone;
        if (input_[0].size() != inputSizeFor(dataType_)) return status_;
        return BuildConformant(dL, dC, dH, true);
    }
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
    if (outputSpace_) {
        if (ChooseConformantTag() == nullptr) return kStatusNone;
        if (c0 == nullptr || c1 == nullptr || c2 == nullptr || count < 2 || status_ != kStatusReady) return status_;
        // The caller's byte curves act on the output space's encoded values, read across their whole length.
        count = std::min(count, 4096);
        const std::uint8_t* curves[3] = {c0, c1, c2};
        const std::size_t size = dataType_ == kDataType8 ? 256 : 65536;
        for (std::size_t c = 0; c < 3; ++c)
            for (std::size_t v = 0; v < size; ++v) {
                const double at = static_cast<double>(v) / static_cast<double>(size - 1) * (count - 1);
                const auto i = std::min(static_cast<std::size_t>(at), static_cast<std::size_t>(count - 2));
                const double y = curves[c][i] + (at - static_cast<double>(i)) * (curves[c][i + 1] - curves[c][i]);
                if (dataType_ == kDataType8) output8_[c * size + v] = static_cast<std::uint8_t>(std::lround(y));
                else output16_[c * size + v] = static_cast<std::uint16_t>(std::lround(y * 257.0));
            }
        identityOutput_ = false;
        return status_;
    }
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
    coefficients_.resize(static_cast<std::size_t>(kCells) * kBlockInts);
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
    folded_ = kFoldedOutputs;
    identityOutput_ = false;
    output8_.resize(3 * kFoldedOutputs);
    output16_.resize(3 * kFoldedOutputs);
    for (int c = 0; c < 3; ++c) {
        const std::int32_t* src = builder.Output(c);
        output_[static_cast<std::size_t>(c)].assign(src, src + 65536);
        for (std::size_t i = 0; i < kFoldedOutputs; ++i) {
            output8_[static_cast<std::size_t>(c) * kFoldedOutputs + i] = static_cast<std::uint8_t>(src[4 * i]);
            output16_[static_cast<std::size_t>(c) * kFoldedOutputs + i] = static_cast<std::uint16_t>(src[4 * i]);
        }
    }
}

namespace {

// Orders two sort keys, larger first, as conditional moves: on noisy scans the order of the fractions is
// random and a branch would be mispredicted half the time.
inline void orderPair(std::uint32_t& a, std::uint32_t& b) {
    const std::uint32_t larger = a > b ? a : b;
    b = a > b ? b : a;
    a = larger;
}

// The packed sum of one pixel from its three input entries: the interpolated value times the weights' total
// in the format's three lanes.
template <class Format>
inline std::uint64_t packedSum(const std::uint64_t* grid, std::uint32_t e0, std::uint32_t e1, std::uint32_t e2) {
    const std::uint64_t* v0 = grid + (e0 >> 16) + (e1 >> 16) + (e2 >> 16);
    // Fraction << 9 | stride, sorted: the path through the cell steps along the axis of the largest
    // fraction first. Equal fractions give the same sum whichever of their axes comes first.
    std::uint32_t hi = e0 & 0xFFFF, mid = e1 & 0xFFFF, lo = e2 & 0xFFFF;
    orderPair(hi, mid);
    orderPair(mid, lo);
    orderPair(hi, mid);
    const std::uint32_t inner1 = hi & Format::kStrideMask, inner2 = inner1 + (mid & Format::kStrideMask);
    const std::uint64_t fHi = hi >> Format::kFractionShift, fMid = mid >> Format::kFractionShift,
                        fLo = lo >> Format::kFractionShift;
    // All weights are >= 0 and sum to kWeights, so the three lanes never carry into each other.
    return v0[0] * (Format::kWeights - fHi) + v0[inner1] * (fHi - fMid) + v0[inner2] * (fMid - fLo) +
           v0[Format::kFarCorner] * fLo;
}

} // namespace

template <class Format, class Sample> void CIccEngineS::ConvertPixels(std::uint8_t* p, std::size_t count) {
    // Locals, because stores through byte pointers would otherwise make the compiler reload every table;
    // one pointer each for the inputs and outputs of all three channels keeps them all in registers.
    constexpr std::size_t kSize = std::size_t{1} << (8 * sizeof(Sample));
    const std::uint32_t* in = fastInput_.data();
    const std::uint64_t* grid = fastGrid_.data();
    const std::size_t folded = folded_;
    const bool identity = identityOutput_;
    const Sample* out;
    if constexpr (sizeof(Sample) == 1) out = output8_.data();
    else out = output16_.data();
    auto store = [](std::uint8_t* at, Sample v) { std::memcpy(at, &v, sizeof v); };
    Sample last[3] = {};
    if constexpr (sizeof(Sample) == 1) {
        // Runs of equal pixels (flat areas of a scan) reuse the previous result. The wide read reaches into
        // the next pixel, so the last pixel is read byte by byte.
        constexpr std::uint64_t kPixelMask = 0xFFFFFF;
        std::uint64_t lastKey = ~std::uint64_t{0};
        for (std::size_t i = 0; i < count; ++i, p += 3) {
            std::uint64_t key;
            if (std::endian::native == std::endian::little && i + 1 < count) {
                std::uint32_t w;
                std::memcpy(&w, p, sizeof w);
                key = w & kPixelMask;
            } else {
                key = p[0] | std::uint64_t{p[1]} << 8 | std::uint64_t{p[2]} << 16;
            }
            if (key != lastKey) {
                lastKey = key;
                const std::uint64_t sum = packedSum<Format>(grid, in[key & 0xFF], in[kSize + ((key >> 8) & 0xFF)],
                                                            in[2 * kSize + (key >> 16)]);
                last[0] = detail::outValue<Format, Sample>(out, folded, identity, sum, 0);
                last[1] = detail::outValue<Format, Sample>(out, folded, identity, sum, 1);
                last[2] = detail::outValue<Format, Sample>(out, folded, identity, sum, 2);
            }
            store(p, last[0]);
            store(p + 1, last[1]);
            store(p + 2, last[2]);
        }
    } else {
        // About 64 neighbouring 16-bit values share one input entry, so on smooth images neighbours that
        // differ still meet the same three entries; the result depends on the entries alone.
        std::uint32_t l0 = ~std::uint32_t{0}, l1 = 0, l2 = 0;
        for (std::size_t i = 0; i < count; ++i, p += 6) {
            Sample v[3];
            std::memcpy(v, p, sizeof v);
            const std::uint32_t e0 = in[v[0]], e1 = in[kSize + v[1]], e2 = in[2 * kSize + v[2]];
            if (((e0 ^ l0) | (e1 ^ l1) | (e2 ^ l2)) != 0) {
                l0 = e0;
                l1 = e1;
                l2 = e2;
                const std::uint64_t sum = packedSum<Format>(grid, e0, e1, e2);
                last[0] = detail::outValue<Format, Sample>(out, folded, identity, sum, 0);
                last[1] = detail::outValue<Format, Sample>(out, folded, identity, sum, 1);
                last[2] = detail::outValue<Format, Sample>(out, folded, identity, sum, 2);
            }
            store(p, last[0]);
            store(p + 2, last[1]);
            store(p + 4, last[2]);
        }
    }
}

void CIccEngineS::ConvertRange(std::uint8_t* p, std::size_t count) {
#if defined(__x86_64__)
    if (path_ == PixelPath::Avx2) {
        const detail::PixelTables tables{fastInput_.data(),  inputCodes_.data(),       codeEntries_.data(),
                                         wordEntries_.data(), fastGrid_.data(),         outputSpace_.has_value(),
                                         output8_.data(),     output16_.data(),         folded_,
                                         identityOutput_};
        if (dataType_ == kDataType8) detail::ConvertAvx2Bytes(tables, p, count);
        else detail::ConvertAvx2Words(tables, p, count);
        return;
    }
#endif
    if (outputSpace_) {
        if (dataType_ == kDataType8) ConvertPixels<detail::ConformantFormat, std::uint8_t>(p, count);
        else ConvertPixels<detail::ConformantFormat, std::uint16_t>(p, count);
    } else {
        if (dataType_ == kDataType8) ConvertPixels<detail::PartsFormat, std::uint8_t>(p, count);
        else ConvertPixels<detail::PartsFormat, std::uint16_t>(p, count);
    }
}

std::int32_t CIccEngineS::Convert(void* pixels, std::size_t count) {
    if (input_[0].size() != inputSizeFor(dataType_)) return 0;
    auto* bytes = static_cast<std::uint8_t*>(pixels);
    const std::size_t threads = std::min<std::size_t>(threads_, count / kPixelsPerThread);
    if (threads < 2) {
        ConvertRange(bytes, count);
        return 0;
    }
    // Every pixel depends on itself alone, so any split gives the same bytes. The buffer goes out in
    // chunks to whichever thread is free: on a busy machine a thread that gets less processor time
    // takes fewer chunks instead of holding the others up with a fixed share.
    constexpr std::size_t kChunkPixels = kPixelsPerThread / 4;
    const std::size_t pixelBytes = dataType_ == kDataType8 ? 3 : 6;
    const std::size_t chunks = (count + kChunkPixels - 1) / kChunkPixels;
    std::atomic<std::size_t> nextChunk{0};
    auto work = [&] {
        for (std::size_t k; (k = nextChunk.fetch_add(1, std::memory_order_relaxed)) < chunks;)
            ConvertRange(bytes + k * kChunkPixels * pixelBytes, std::min(kChunkPixels, count - k * kChunkPixels));
    };
    std::vector<std::jthread> helpers;
    try {
        helpers.reserve(threads - 1);
        for (std::size_t k = 1; k < threads; ++k) helpers.emplace_back(work);
    } catch (const std::exception&) {
        // No further thread to be had: the chunks are shared by those that started and this one.
    }
    work();
    return 0; // the helpers join as they go out of scope
}

} // namespace tovarin::colour
