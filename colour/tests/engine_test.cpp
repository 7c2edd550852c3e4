// Colour engine: encodings, the three stage builders, tag choice, rebuild rules and conversion.
#include "colour/engine.h"
#include "profile_bytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace tovarin::colour {
namespace {

using test::Bytes;
using test::Lut16;

TEST(Encodings, DecodeAndEncodeAsTheTablesStoreThem) {
    EXPECT_DOUBLE_EQ(DecodeL16(0), 0.0);
    EXPECT_DOUBLE_EQ(DecodeL16(65535), 65535 * 0.0015259021896696422);
    const struct {
        std::uint16_t v;
        double ab;
    } ab[] = {{0x8000, 0.0}, {0x8180, 1.5}, {0x7F80, -0.5}, {0x0000, -128.0}, {0xFF00, 127.0}};
    for (const auto& c : ab) EXPECT_EQ(DecodeAb16(c.v), c.ab) << c.v;

    const struct {
        double L;
        std::uint16_t encoded;
    } l[] = {{-0.1, 0}, {0.0, 0}, {50.0, 0x7F00}, {100.0, 0xFF00},
             // The high byte is (trunc(L) * 255) / 100 and the low byte the rounded fraction in 1/256.
             {99.999, 0xFC00}, {DecodeL16(0xFF00), 0xFC9C}, {DecodeL16(0x8000), 0x7F00}};
    for (const auto& c : l) EXPECT_EQ(EncodeL16(c.L), c.encoded) << c.L;

    const struct {
        double x;
        std::uint16_t encoded;
    } e[] = {{127.5, 0xFF00}, {127.0, 0xFF00}, {1.5, 0x8180}, {0.0, 0x8000},
             {-0.5, 0x7F80},  {-128.0, 0},     {-129.0, 0},  {0.001, 0x8000}};
    for (const auto& c : e) EXPECT_EQ(EncodeAb16(c.x), c.encoded) << c.x;
}

TEST(LchColor, ShiftClampsLightnessAndChromaAndWrapsTheHueOnce) {
    const struct {
        double dL, dC, dH;
        double L, chroma, hue;
    } cases[] = {
        {10, 0, 0, 60, 20, 90},    {60, 0, 0, 100, 20, 90},  {-70, 0, 0, 0, 20, 90},
        {0, 90, 0, 50, 100, 90},   {0, -30, 0, 50, 0, 90},   {0, 0, 280, 50, 20, 10},
        {0, 0, -100, 50, 20, 350}, {0, 0, 720, 50, 20, 450}, {0, 0, -460, 50, 20, -10},
    };
    for (const auto& c : cases) {
        LchColor colour;
        colour.SetLab(50, 0, 20); // hue 90 degrees (atan2 times 57.2958)
        colour.Shift(c.dL, c.dC, c.dH);
        SCOPED_TRACE(c.dH);
        EXPECT_EQ(colour.L, c.L);
        EXPECT_EQ(colour.chroma, c.chroma);
        EXPECT_NEAR(colour.hue, c.hue, 1e-3);
        // The angle is used as it stands, even outside one turn.
        EXPECT_EQ(colour.a, colour.chroma * std::cos(colour.hue * 0.0174533));
        EXPECT_EQ(colour.b, colour.chroma * std::sin(colour.hue * 0.0174533));
    }
    LchColor negative;
    negative.SetLab(40, 0, -5);
    EXPECT_NEAR(negative.hue, 270, 1e-3);
}

TEST(LchColor, ToRgbFromD50Lab) {
    const struct {
        double L, a, b, R, G, B;
    } cases[] = {
        {0, 0, 0, 0.5, 0.5, 0.5},
        {100, 0, 0, 255, 255, 255},
        // Worked through by hand: fy = 66 / 116, X = 0.60897^3 * 0.9643, Z = 0.71897^3 * 0.8251.
        {50, 20, -30, 60.2031895119841, 38.766471417419915, 103.63669062825123},
        {5, -10, 10, 0.5954443721118539, 2.4843102902464302, 0},
    };
    for (const auto& c : cases) {
        LchColor colour;
        colour.SetLab(c.L, c.a, c.b);
        EXPECT_DOUBLE_EQ(colour.R, c.R) << c.L;
        EXPECT_DOUBLE_EQ(colour.G, c.G) << c.L;
        EXPECT_DOUBLE_EQ(colour.B, c.B) << c.L;
    }
}

CLut16Type loadLut(const Lut16& shape) {
    CIccFile profile;
    EXPECT_EQ(profile.LoadFromMemory(test::makeProfile({{fourCc("A2B0"), test::lut16Tag(shape)}})), 1);
    return *dynamic_cast<const CLut16Type*>(profile.GetTag(fourCc("A2B0")));
}

std::unique_ptr<CIccEngineS> engineFor(const Bytes& profile, std::int32_t dataType) {
    auto engine = std::make_unique<CIccEngineS>();
    engine->SetProfileFromMemory(profile, dataType);
    return engine;
}

Bytes profileWith(const Lut16& shape) { return test::makeProfile({{fourCc("A2B0"), test::lut16Tag(shape)}}); }

// The same profile with another connection space in the header.
Bytes withConnectionSpace(Bytes profile, std::uint32_t pcs) {
    test::set32(profile, 20, pcs);
    return profile;
}

TEST(InputStage, CellAndFractionOfIdentityAndTabulatedCurves) {
    const struct {
        int entries;
        std::int32_t dataType;
        int value, cell, fraction;
    } cases[] = {
        {2, kDataType8, 0, 0, 0},        {2, kDataType8, 1, 0, 4},         {2, kDataType8, 128, 8, 0},
        {2, kDataType8, 254, 15, 56},    {2, kDataType8, 255, 15, 64},     {1, kDataType8, 255, 15, 64},
        {2, kDataType16, 4095, 0, 63},   {2, kDataType16, 4096, 1, 0},     {2, kDataType16, 61438, 14, 63},
        {2, kDataType16, 61439, 14, 64}, {2, kDataType16, 61440, 15, 0},  {2, kDataType16, 65535, 15, 64},  {1, kDataType16, 100, 0, 1},
        // Three entries {0, 40000, 65535}: 16384 reads 20000 (cell 4, node 16383).
        {3, kDataType16, 16384, 4, 56},  {3, kDataType16, 65535, 15, 64},  {3, kDataType8, 64, 4, 56},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.entries << " entries, value " << c.value);
        Lut16 shape;
        shape.inEntries = c.entries;
        shape.inCurve = [](int, int k) { return std::uint16_t(k == 0 ? 0 : k == 1 ? 40000 : 65535); };
        auto engine = engineFor(profileWith(shape), c.dataType);
        ASSERT_EQ(engine->Status(), kStatusReady);
        ASSERT_EQ(engine->InputArray(0).size(), c.dataType == kDataType8 ? 256u : 65536u);
        for (int channel = 0; channel < 3; ++channel) {
            EXPECT_EQ(engine->InputArray(2 * channel)[static_cast<std::size_t>(c.value)], c.cell);
            EXPECT_EQ(engine->InputArray(2 * channel + 1)[static_cast<std::size_t>(c.value)], c.fraction);
        }
    }
}

// A grid whose L channel rises along the first axis, so resampling can be followed by hand.
Lut16 rampGrid(int points) {
    Lut16 shape;
    shape.grid = points;
    shape.node = [points](int a, int, int) {
        return std::array<std::uint16_t, 3>{static_cast<std::uint16_t>(a * 65535 / (points - 1)), 0x8000, 0x8000};
    };
    return shape;
}

TEST(ColourStage, GridsAreLoadedAndResampledTo17Points) {
    const struct {
        int points;
        int loadedPoints;
        std::int32_t loadedShift;
        std::uint16_t lastNode; // grids resampled twice lose one unit at the top
    } cases[] = {{33, 33, 11, 65535}, {17, 17, 12, 65535}, {9, 9, 13, 65535}, {5, 33, 11, 65534}, {2, 33, 11, 65533}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.points);
        const CLut16Type lut = loadLut(rampGrid(c.points));
        CIccEngineColorTable33 grid;
        grid.Load(lut);
        EXPECT_EQ(grid.points, c.loadedPoints);
        EXPECT_EQ(grid.gridShift, c.loadedShift);
        grid.Resample(17);
        EXPECT_EQ(grid.points, 17);
        EXPECT_EQ(grid.step, 4096.0);
        EXPECT_EQ(grid.gridShift, 12);
        // Resampling places node k at k * 4096 (65536 for the last one).
        EXPECT_EQ(grid.positions[16], 65536);
        EXPECT_EQ(grid.Node(0, 5, 5)[0], 0);
        EXPECT_EQ(grid.Node(16, 0, 0)[0], c.lastNode);
        EXPECT_EQ(grid.Node(7, 3, 1)[1], 0x8000);
    }
    // Loading places node k at trunc(k * 65535 / 16) while the step is 4096, so even a 17-point grid
    // resampled to 17 points moves: node 1 is read at 4095, in cell 0 with fraction 4095 / 4096.
    CIccEngineColorTable33 grid;
    grid.Load(loadLut(rampGrid(17)));
    EXPECT_EQ(grid.positions[1], 4095);
    EXPECT_EQ(grid.Node(1, 0, 0)[0], 4095);
    grid.Resample(17);
    EXPECT_EQ(grid.Node(1, 0, 0)[0], 4094);
}

TEST(ColourStage, CoefficientsFollowTheTetrahedraOfTheCell) {
    // L rises along the first axis only, so in every tetrahedron the step along x carries the whole
    // difference and the other two slopes are 0.
    auto engine = engineFor(profileWith(rampGrid(17)), kDataType8);
    ASSERT_EQ(engine->Status(), kStatusReady);
    CIccEngineColorTable33 grid;
    grid.Load(loadLut(rampGrid(17)));
    grid.Resample(17);
    grid.ConvertNodesToRgb();
    const int x = 9, y = 4, z = 11;
    const std::int32_t* block = &engine->Coefficients()[static_cast<std::size_t>((x * 16 + y) * 16 + z) * 72];
    for (int k = 0; k < 3; ++k) {
        const std::int32_t v0 = grid.Node(x, y, z)[k];
        const std::int32_t v1 = grid.Node(x + 1, y, z)[k];
        const std::int32_t t0[4] = {block[k * 4], block[k * 4 + 1], block[k * 4 + 2], block[k * 4 + 3]};
        EXPECT_EQ(t0[0], v0);
        EXPECT_EQ(t0[1], (v1 - v0) >> 6);
        EXPECT_EQ(t0[2], 0);
        EXPECT_EQ(t0[3], 0);
        // Tetrahedron 5 (z, y, x) carries the x difference in kx as well.
        const std::int32_t* t5 = block + 5 * 12 + k * 4;
        EXPECT_EQ(t5[1], (v1 - v0) >> 6);
        EXPECT_EQ(t5[2], 0);
    }
}

TEST(OutputStage, IdentityTablesAndCallerCurves) {
    // One- and two-entry tables become 16 * k curves read with steps 65535 / 4095 and 15.
    const std::pair<int, std::int32_t> expected[] = {{0, 0},       {1, 1},         {100, 100},   {1000, 1000},
                                                     {32768, 32761}, {65280, 65265}, {65534, 65520}, {65535, 65535}};
    for (int entries : {1, 2}) {
        Lut16 shape;
        shape.outEntries = entries;
        auto engine = engineFor(profileWith(shape), kDataType16);
        ASSERT_EQ(engine->Status(), kStatusReady);
        for (auto [x, out] : expected)
            EXPECT_EQ(engine->OutputArray(1)[static_cast<std::size_t>(x)], out) << entries << " entries at " << x;
        auto engine8 = engineFor(profileWith(shape), kDataType8);
        for (auto [x, out] : expected) EXPECT_EQ(engine8->OutputArray(2)[static_cast<std::size_t>(x)], out >> 8);
    }

    // Identity byte curves: cell = x / 257, fraction (x - 257 cell) / 256, so x reads x - x / 257.
    std::uint8_t identity[256];
    for (int k = 0; k < 256; ++k) identity[k] = static_cast<std::uint8_t>(k);
    for (std::int32_t dataType : {kDataType16, kDataType8}) {
        auto engine = engineFor(profileWith(Lut16{}), dataType);
        EXPECT_EQ(engine->SetOutputCurves(identity, identity, identity, 256), kStatusReady);
        for (int x : {0, 1000, 32768, 65534, 65535}) {
            const std::int32_t out = x == 65535 ? 65535 : x - x / 257;
            EXPECT_EQ(engine->OutputArray(0)[static_cast<std::size_t>(x)], dataType == kDataType8 ? out >> 8 : out);
        }
        // A null curve leaves the output stage as it was.
        const std::int32_t before = engine->OutputArray(0)[1000];
        EXPECT_EQ(engine->SetOutputCurves(identity, nullptr, identity, 256), kStatusReady);
        EXPECT_EQ(engine->OutputArray(0)[1000], before);
    }
}

struct Fixture : testing::Test {
    // Two LUTs that convert to different constant colours, to tell which tag the engine chose.
    static Bytes lutOf(std::uint16_t L) {
        Lut16 shape;
        shape.node = [L](int, int, int) { return std::array<std::uint16_t, 3>{L, 0x8000, 0x8000}; };
        return test::lut16Tag(shape);
    }
    static std::uint8_t greyThrough(CIccEngineS& engine) {
        std::uint8_t pixel[3] = {10, 200, 77};
        engine.Convert(pixel, 1);
        return pixel[0];
    }
    test::TempDir dir;
};

TEST_F(Fixture, IntentChoosesTheTagAndFallsBackToA2B2) {
    const Bytes a2b0 = lutOf(0x4000), a2b1 = lutOf(0x8000), a2b2 = lutOf(0xC000);
    auto greyOf = [&](const Bytes& tag) {
        auto engine = engineFor(test::makeProfile({{fourCc("A2B0"), tag}}), kDataType8);
        return greyThrough(*engine);
    };
    const std::uint8_t g0 = greyOf(a2b0), g1 = greyOf(a2b1), g2 = greyOf(a2b2);
    ASSERT_NE(g0, g1);
    ASSERT_NE(g1, g2);
    const struct {
        bool has0, has1, has2;
        std::int32_t intent;
        int expected; // grey of the tag used, or -1 for none
    } cases[] = {
        {true, true, true, 0, g0},   {true, true, true, 1, g2},   {true, true, true, 2, g1},
        {true, true, true, 3, g2},   {true, true, true, 9, g0},   {true, true, true, -1, g0},
        {true, false, true, 2, g2},  {false, true, true, 0, g2},  {true, false, false, 1, -1},
        {true, false, false, 3, -1}, {false, true, false, 0, -1}, {false, true, false, 2, g1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.has0 << c.has1 << c.has2 << " intent " << c.intent);
        std::vector<test::Tag> tags;
        if (c.has0) tags.push_back({fourCc("A2B0"), a2b0});
        if (c.has1) tags.push_back({fourCc("A2B1"), a2b1});
        if (c.has2) tags.push_back({fourCc("A2B2"), a2b2});
        const auto path = dir.path() / "p.icc";
        test::writeFile(path, test::makeProfile(tags));
        auto engine = std::make_unique<CIccEngineS>();
        engine->SetProfile(path.c_str(), 0, kDataType16, 0, 0, 0);
        // The intent argument of SetProfile is not stored; SetIntent chooses the tag.
        const std::int32_t status = engine->SetIntent(c.intent, kDataType8);
        EXPECT_EQ(engine->Intent(), c.intent);
        if (c.expected < 0) {
            EXPECT_EQ(status, kStatusNone);
        } else {
            ASSERT_EQ(status, kStatusReady);
            EXPECT_EQ(greyThrough(*engine), c.expected);
        }
    }
}

TEST_F(Fixture, ProfilesTheEngineCannotUseEndInStatus14) {
    auto with = [](auto change) {
        Lut16 shape;
        change(shape);
        return profileWith(shape);
    };
    Bytes lut8 = test::typedTag("mft1", {3, 3, 2, 0});
    lut8.resize(48 + 3 * 256 + 8 * 3 + 3 * 256, 0);
    const struct {
        const char* what;
        Bytes profile;
    } cases[] = {
        {"lut8 A2B0", test::makeProfile({{fourCc("A2B0"), lut8}})},
        {"no A2B tag", test::makeProfile({{fourCc("B2A0"), test::lut16Tag(Lut16{})}})},
        {"one input channel", with([](Lut16& s) { s.inputs = 1; })},
        {"four output channels", with([](Lut16& s) { s.outputs = 4; })},
        {"two output channels", with([](Lut16& s) { s.outputs = 2; })},
        {"grid of 1 point", with([](Lut16& s) { s.grid = 1; })},
        {"grid of 0 points", with([](Lut16& s) { s.grid = 0; })},
        {"grid of 34 points", with([](Lut16& s) { s.grid = 34; })},
        {"4097 input entries", with([](Lut16& s) { s.inEntries = 4097; })},
        {"5000 output entries", with([](Lut16& s) { s.outEntries = 5000; })},
        {"not a profile", Bytes(500, 0x41)},
        {"RGB connection space", withConnectionSpace(profileWith(Lut16{}), fourCc("RGB "))},
        {"no connection space", withConnectionSpace(profileWith(Lut16{}), 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir.path() / "bad.icc";
        test::writeFile(path, c.profile);
        CIccEngineS engine;
        EXPECT_EQ(engine.SetProfile(path.c_str(), 0, kDataType8, 0, 0, 0), kStatusNone);
        EXPECT_EQ(engine.SetIntent(1, kDataType16), kStatusNone);
    }
    const auto good = dir.path() / "good.icc";
    test::writeFile(good, profileWith(Lut16{}));
    CIccEngineS engine;
    EXPECT_EQ(engine.SetProfile(good.c_str(), 0, kDataType8, 0, 0, 0), kStatusReady);
    const char* refused[] = {"NULL", "Lab", nullptr};
    for (const char* path : refused) {
        EXPECT_EQ(engine.SetProfile(path, 0, kDataType8, 0, 0, 0), kStatusNone);
        EXPECT_TRUE(engine.InputArray(0).empty());
    }
    EXPECT_EQ(engine.SetProfile(good.c_str(), 0, 2, 0, 0, 0), kStatusNone);
    EXPECT_EQ(engine.SetProfile((dir.path() / "missing.icc").c_str(), 0, kDataType8, 0, 0, 0), kStatusNone);
}

TEST_F(Fixture, SetIntentRefusesTheDataTypesSetProfileRefuses) {
    const auto path = dir.path() / "p.icc";
    test::writeFile(path, profileWith(Lut16{}));
    CIccEngineS engine;
    for (std::int32_t dataType : {2, -1, 14}) {
        SCOPED_TRACE(dataType);
        ASSERT_EQ(engine.SetProfile(path.c_str(), 0, kDataType8, 0, 0, 0), kStatusReady);
        EXPECT_EQ(engine.SetIntent(0, dataType), kStatusNone);
        EXPECT_EQ(engine.Status(), kStatusNone);
        EXPECT_TRUE(engine.InputArray(0).empty());
        // Back to a valid type, the same profile converts again.
        EXPECT_EQ(engine.SetIntent(0, kDataType16), kStatusReady);
    }
}

TEST_F(Fixture, AnUnchangedNameIsNotReadAgain) {
    const auto path = dir.path() / "p.icc";
    test::writeFile(path, test::makeProfile({{fourCc("A2B0"), lutOf(0x4000)}}));
    CIccEngineS engine;
    ASSERT_EQ(engine.SetProfile(path.c_str(), 0, kDataType8, 0, 0, 0), kStatusReady);
    const std::uint8_t before = greyThrough(engine);
    test::writeFile(path, test::makeProfile({{fourCc("A2B0"), lutOf(0xC000)}}));
    EXPECT_EQ(engine.SetProfile(path.c_str(), 0, kDataType8, 0, 0, 0), kStatusReady);
    EXPECT_EQ(greyThrough(engine), before);
    // A different data type (or intent) reads the file again.
    EXPECT_EQ(engine.SetProfile(path.c_str(), 0, kDataType16, 0, 0, 0), kStatusReady);
    EXPECT_EQ(engine.SetIntent(0, kDataType8), kStatusReady);
    EXPECT_NE(greyThrough(engine), before);
    // The same data type and intent as before only rebuild when the status is 14.
    EXPECT_EQ(engine.SetIntent(0, kDataType8), kStatusReady);
    EXPECT_EQ(engine.SetProfile(path.c_str(), 1, kDataType8, 0, 0, 0), kStatusReady);
}

TEST_F(Fixture, AdjustLchRebuildsOnlyWhenTheWholeUnitsChange) {
    const auto path = dir.path() / "p.icc";
    Lut16 shape = rampGrid(9);
    shape.node = [](int a, int b, int c) {
        return std::array<std::uint16_t, 3>{static_cast<std::uint16_t>(a * 8000), static_cast<std::uint16_t>(0x7000 + b * 600),
                                            static_cast<std::uint16_t>(0x7800 + c * 400)};
    };
    test::writeFile(path, profileWith(shape));
    CIccEngineS engine;
    ASSERT_EQ(engine.SetProfile(path.c_str(), 0, kDataType8, 0, 0, 0), kStatusReady);
    const auto plain = engine.Coefficients();
    EXPECT_EQ(engine.AdjustLch(0.4, -0.9, 0.99), kStatusReady);
    EXPECT_EQ(engine.Coefficients(), plain);
    EXPECT_EQ(engine.AdjustLch(1.0, 0, 0), kStatusReady);
    const auto lighter = engine.Coefficients();
    EXPECT_NE(lighter, plain);
    // 1.7 truncates to the stored 1: nothing is rebuilt, the table from 1.0 stays.
    EXPECT_EQ(engine.AdjustLch(1.7, 0, 0), kStatusReady);
    EXPECT_EQ(engine.Coefficients(), lighter);
    // A rebuild takes the shift untruncated.
    EXPECT_EQ(engine.AdjustLch(2.5, 0, 0), kStatusReady);
    const auto shifted = engine.Coefficients();
    CIccEngineS reference;
    ASSERT_EQ(reference.SetProfile(path.c_str(), 0, kDataType8, 0, 0, 0), kStatusReady);
    EXPECT_EQ(reference.AdjustLch(2.0, 0, 0), kStatusReady);
    EXPECT_NE(reference.Coefficients(), shifted);
    // SetIntent keeps the stored whole units; SetProfile clears them.
    EXPECT_EQ(engine.SetIntent(0, kDataType16), kStatusReady);
    EXPECT_EQ(engine.SetIntent(0, kDataType8), kStatusReady);
    EXPECT_EQ(engine.Coefficients(), reference.Coefficients());
    EXPECT_EQ(engine.SetProfile(path.c_str(), 0, kDataType16, 0, 0, 0), kStatusReady);
    EXPECT_EQ(engine.Coefficients(), plain);

    // Without a usable tag nothing changes.
    EXPECT_EQ(engine.SetProfile("NULL", 0, kDataType8, 0, 0, 0), kStatusNone);
    EXPECT_EQ(engine.AdjustLch(5, 5, 5), kStatusNone);
    EXPECT_EQ(engine.Status(), kStatusNone);
}

TEST(ColourStage, XyzGridNodesConvertLikeTheirLab) {
    // Constant grids in u1Fixed15 XYZ (D50): the RGB the colour stage stores for each, as 8-bit linear values.
    auto xyz = [](double v) { return static_cast<std::uint16_t>(std::lround(v * 32768)); };
    const struct {
        const char* what;
        double X, Y, Z;
        int R, G, B;
        std::uint16_t curveTop = 65535; // the output curves' last entry; they act on XYZ, before the conversion
    } cases[] = {
        {"D50 white", 0.9642, 1.0, 0.8249, 255, 255, 255},
        {"black", 0, 0, 0, 0, 0, 0},
        {"18 % grey", 0.9642 * 0.18, 0.18, 0.8249 * 0.18, 46, 46, 46},
        // sRGB's red primary adapted to D50.
        {"red", 0.4360, 0.2225, 0.0139, 255, 0, 0},
        {"dark blue", 0.1431 * 0.1, 0.0606 * 0.1, 0.7141 * 0.1, 0, 0, 25},
        {"white through output curves that halve", 0.9642, 1.0, 0.8249, 127, 127, 127, 32768},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Lut16 shape;
        shape.node = [&](int, int, int) { return std::array<std::uint16_t, 3>{xyz(c.X), xyz(c.Y), xyz(c.Z)}; };
        shape.outCurve = [&](int, int k) { return k ? c.curveTop : std::uint16_t{0}; };
        auto engine = engineFor(withConnectionSpace(profileWith(shape), fourCc("XYZ ")), kDataType8);
        ASSERT_EQ(engine->Status(), kStatusReady);
        const auto& k = engine->Coefficients();
        // The base of tetrahedron 0 for the three channels of the first cell: trunc(RGB) << 8.
        EXPECT_NEAR(k[0] >> 8, c.R, 1);
        EXPECT_NEAR(k[4] >> 8, c.G, 1);
        EXPECT_NEAR(k[8] >> 8, c.B, 1);
        // Having acted on XYZ, the curves are not applied again to RGB: the output stage is the identity.
        EXPECT_EQ(engine->OutputArray(0)[32768], 32761 >> 8);
    }

    // The same grid read as Lab (as it was before XYZ was recognised) gives something else entirely.
    Lut16 grey;
    grey.node = [&](int, int, int) { return std::array<std::uint16_t, 3>{xyz(0.9642 * 0.18), xyz(0.18), xyz(0.8249 * 0.18)}; };
    auto asLab = engineFor(profileWith(grey), kDataType8);
    auto asXyz = engineFor(withConnectionSpace(profileWith(grey), fourCc("XYZ ")), kDataType8);
    EXPECT_NE(asLab->Coefficients(), asXyz->Coefficients());
}

TEST(OutputStage, InterpolatedValuesStayInside16Bits) {
    // Three entries are read with step1 = 32767.5 but step2 = 21845.3, so the fraction reaches 1.5.
    const struct {
        const char* what;
        std::array<std::uint16_t, 3> curve;
    } cases[] = {{"rising to the top", {0, 65535, 65535}}, {"falling to the bottom", {65535, 0, 0}},
                 {"peak", {0, 65535, 0}}, {"valley", {65535, 0, 65535}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Lut16 shape;
        shape.outEntries = 3;
        shape.outCurve = [&](int, int k) { return c.curve[static_cast<std::size_t>(k)]; };
        auto engine = engineFor(profileWith(shape), kDataType16);
        ASSERT_EQ(engine->Status(), kStatusReady);
        const auto& out = engine->OutputArray(0);
        for (std::size_t x = 0; x < out.size(); ++x) ASSERT_TRUE(out[x] >= 0 && out[x] <= 65535) << x;
    }
    // A ramp through the rising curve climbs and stays at the top instead of wrapping back to the bottom.
    Lut16 ramp;
    ramp.outEntries = 3;
    ramp.outCurve = [](int, int k) { return k == 0 ? 0 : 65535; };
    ramp.node = [](int a, int, int) {
        return std::array<std::uint16_t, 3>{static_cast<std::uint16_t>(a * 65535), 0x8000, 0x8000};
    };
    auto engine = engineFor(profileWith(ramp), kDataType8);
    std::uint8_t previous = 0;
    for (int v = 0; v < 256; ++v) {
        std::uint8_t pixel[3] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v)};
        engine->Convert(pixel, 1);
        ASSERT_GE(pixel[0], previous) << v;
        previous = pixel[0];
    }
    EXPECT_EQ(previous, 255);
}

TEST(Convert, WhiteGridThroughIdentityCurves) {
    Lut16 white; // every node L = 100, a = b = 0: RGB 255 << 8 = 65280 everywhere
    white.node = [](int, int, int) { return std::array<std::uint16_t, 3>{65535, 0x8000, 0x8000}; };
    auto engine8 = engineFor(profileWith(white), kDataType8);
    std::uint8_t bytes[7] = {0, 128, 255, 3, 4, 5, 99};
    engine8->Convert(bytes, 2);
    // 65280 through the two-entry output identity reads 65265, whose high byte is 254.
    for (int k = 0; k < 6; ++k) EXPECT_EQ(bytes[k], 254);
    EXPECT_EQ(bytes[6], 99);

    auto engine16 = engineFor(profileWith(white), kDataType16);
    std::uint16_t words[4] = {0, 65535, 1234, 777};
    engine16->Convert(words, 1);
    EXPECT_EQ(words[0], 65265);
    EXPECT_EQ(words[2], 65265);
    EXPECT_EQ(words[3], 777);
}

} // namespace
} // namespace tovarin::colour
