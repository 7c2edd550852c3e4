// Profile reader: header and tag table, tag classes, sizes held, and files that must be refused.
#include "colour/icc_file.h"
#include "profile_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <typeinfo>

namespace tovarin::colour {
namespace {

using test::Bytes;
using test::Lut16;
using test::Tag;

// Three signed numbers in 16.16 fixed point, so 0x10000 is 1.0. The cast keeps the two's
// complement bits, which lets a negative coordinate go through put32 unchanged.
Bytes xyzTag(std::int32_t x, std::int32_t y, std::int32_t z) {
    Bytes body;
    test::put32(body, static_cast<std::uint32_t>(x));
    test::put32(body, static_cast<std::uint32_t>(y));
    test::put32(body, static_cast<std::uint32_t>(z));
    return test::typedTag("XYZ ", body);
}

// The count is written from the list itself, so it agrees with the entries that follow it. An
// empty list gives a bare count of 0; a curve whose count is wrong has to be built by hand, as the
// refusal test does.
Bytes curveTag(std::vector<std::uint16_t> entries) {
    Bytes body;
    test::put32(body, static_cast<std::uint32_t>(entries.size()));
    for (auto e : entries) test::put16(body, e);
    return test::typedTag("curv", body);
}

TEST(IccReader, HeaderFieldsAndTagTableInHostOrder) {
    const Bytes file = test::makeProfile({{fourCc("wtpt"), xyzTag(0xF6D6, 0x10000, -0x2D33)},
                                          {fourCc("rTRC"), curveTag({0, 0x1234, 0xFFFF})}});
    CIccFile profile;
    ASSERT_EQ(profile.LoadFromMemory(file), 1);
    const IccHeader& h = profile.Header();
    EXPECT_EQ(h.size, file.size());
    EXPECT_EQ(h.cmmType, fourCc("lcms"));
    EXPECT_EQ(h.version, 0x02100000u);
    EXPECT_EQ(h.deviceClass, fourCc("scnr"));
    EXPECT_EQ(h.colorSpace, fourCc("RGB "));
    EXPECT_EQ(h.pcs, fourCc("Lab "));
    EXPECT_EQ(h.magic, fourCc("acsp"));
    EXPECT_EQ(h.platform, fourCc("APPL"));
    EXPECT_EQ(h.flags, 3u);
    EXPECT_EQ(h.manufacturer, fourCc("TVRN"));
    EXPECT_EQ(h.model, 0x5200u);
    EXPECT_EQ(h.renderingIntent, 1u);
    EXPECT_EQ(h.illuminant[0], 0xF6D6);
    EXPECT_EQ(h.illuminant[2], 0xD32D);
    EXPECT_EQ(h.creator, fourCc("tvcf"));
    // Year, month, day, hour, minute and second as 16-bit numbers. The six values differ, so two
    // swapped fields would show.
    const std::uint16_t date[6] = {2026, 12, 15, 3, 4, 5};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(h.date[k], date[k]);
    // Device attributes stay as they were in the file.
    EXPECT_EQ(h.attributes[0], 0x10);
    // Both ends are checked because reversing the eight bytes as one 64-bit number would exchange
    // 0x10 and 0x17.
    EXPECT_EQ(h.attributes[7], 0x17);

    ASSERT_EQ(profile.TagCount(), 2);
    EXPECT_EQ(profile.TagTable()[1].signature, fourCc("rTRC"));
    // 8 bytes of type signature and reserved space, 4 of count and three 2-byte entries make 18.
    // The size is the tag's own length, without any padding in the file.
    EXPECT_EQ(profile.TagTable()[1].size, 18u);
    // GetTag returns the base class, so the cast also tests which class the reader built: a wrong
    // one gives null and stops the test here.
    const auto* white = dynamic_cast<const CXYZType*>(profile.GetTag(fourCc("wtpt")));
    ASSERT_NE(white, nullptr);
    EXPECT_EQ(white->type, fourCc("XYZ "));
    EXPECT_EQ(white->xyz[1], 0x10000);
    // A negative coordinate shows that the 32 bits are taken as signed after the byte order is
    // changed.
    EXPECT_EQ(white->xyz[2], -0x2D33);
    const auto* curve = dynamic_cast<const CCurveType*>(profile.GetTag(fourCc("rTRC")));
    ASSERT_NE(curve, nullptr);
    EXPECT_EQ(curve->entries, (std::vector<std::uint16_t>{0, 0x1234, 0xFFFF}));
}

// Lookup by signature and by position. A profile without tags is a valid file: it loads with 1,
// and lookups in it give -1 or null.
TEST(IccReader, FindAndGetTagOverTheTable) {
    CIccFile empty;
    ASSERT_EQ(empty.LoadFromMemory(test::makeProfile({})), 1);
    EXPECT_EQ(empty.TagCount(), 0);
    EXPECT_EQ(empty.FindTag(fourCc("A2B0")), -1);
    EXPECT_EQ(empty.GetTag(fourCc("A2B0")), nullptr);

    // Duplicate signatures: the first entry wins. Shared data: two independent objects.
    CIccFile profile;
    // The last entry brings no data of its own; its third member makes it share the data of entry
    // 1.
    ASSERT_EQ(profile.LoadFromMemory(test::makeProfile({{fourCc("wtpt"), xyzTag(1, 2, 3)},
                                                        {fourCc("bkpt"), xyzTag(4, 5, 6)},
                                                        {fourCc("wtpt"), xyzTag(7, 8, 9)},
                                                        {fourCc("rXYZ"), {}, 1}})),
              1);
    EXPECT_EQ(profile.FindTag(fourCc("wtpt")), 0);
    // The two wtpt entries start with 1 and 7, so the value tells which of them was returned.
    EXPECT_EQ(dynamic_cast<const CXYZType*>(profile.GetTag(fourCc("wtpt")))->xyz[0], 1);
    EXPECT_EQ(profile.FindTag(fourCc("gXYZ")), -1);
    // TagAt goes by table position, which also reaches entries that a signature lookup passes
    // over, such as the second wtpt at index 2.
    const auto* black = dynamic_cast<const CXYZType*>(profile.TagAt(1));
    const auto* red = dynamic_cast<const CXYZType*>(profile.TagAt(3));
    ASSERT_NE(red, nullptr);
    EXPECT_NE(black, red);
    EXPECT_EQ(red->xyz, black->xyz);

    profile.Reset();
    EXPECT_EQ(profile.TagCount(), 0);
    EXPECT_EQ(profile.GetTag(fourCc("bkpt")), nullptr);
    // Resetting a profile that is already empty has to be harmless.
    profile.Reset();
}

// The type signature inside the data matters as well as the tag name: gTRC holding curv becomes a
// CCurveType, while bTRC holding para falls back to CDataType, as does A2B2 holding mAB.
TEST(IccReader, ClassFollowsTagAndTypeSignatures) {
    Lut16 lut;
    Lut16 lut8Shape = lut; // lut8 layout of the same dimensions, built by hand below
    // Three input channels, three output channels, two grid points per axis and a padding byte.
    Bytes lut8 = test::typedTag("mft1", {3, 3, 2, 0});
    // The 3 by 3 matrix as an identity: k % 4 is 0 at entries 0, 4 and 8, the diagonal, and these
    // get 1.0 in 16.16 fixed point.
    for (int k = 0; k < 9; ++k) test::put32(lut8, k % 4 == 0 ? 0x10000 : 0);
    // Three input tables of 256 bytes, 2 * 2 * 2 = 8 grid nodes of 3 bytes and three output tables
    // of 256 bytes: 1560 bytes after the 48 of the head.
    lut8.resize(lut8.size() + 3 * 256 + 8 * 3 + 3 * 256, 0x55);
    const struct {
        const char* tag;
        Bytes data;
        // type_info cannot be copied, so the table keeps a reference; the objects typeid refers to
        // last until the program ends.
        const std::type_info& expected;
    } cases[] = {
        {"A2B0", test::lut16Tag(lut), typeid(CLut16Type)},
        {"B2A2", test::lut16Tag(lut), typeid(CLut16Type)},
        {"A2B1", lut8, typeid(CLut8Type)},
        {"A2B2", test::typedTag("mAB ", Bytes(40, 0)), typeid(CDataType)},
        {"gTRC", curveTag({7}), typeid(CCurveType)},
        {"bTRC", test::typedTag("para", Bytes(8, 0)), typeid(CDataType)},
        {"bkpt", xyzTag(0, 0, 0), typeid(CXYZType)},
        {"cprt", test::typedTag("text", Bytes(4, 'c')), typeid(CTextType)},
        {"desc", test::typedTag("desc", Bytes(20, 0)), typeid(CTextDescriptionType)},
        {"chad", test::typedTag("sf32", Bytes(36, 1)), typeid(CDataType)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        // fourCc is given an array of five chars, as a four-letter literal would be, but the table
        // holds a pointer. The zero fill supplies the terminator.
        char sig[5] = {};
        std::memcpy(sig, c.tag, 4);
        const std::uint32_t signature = fourCc(reinterpret_cast<const char(&)[5]>(sig));
        CIccFile profile;
        ASSERT_EQ(profile.LoadFromMemory(test::makeProfile({{signature, c.data}})), 1);
        const TV_CObject* object = profile.GetTag(signature);
        ASSERT_NE(object, nullptr);
        // On a dereferenced pointer typeid gives the exact class of the object, where a
        // dynamic_cast would also accept a class derived from the expected one.
        EXPECT_EQ(typeid(*object), c.expected);
    }
}

TEST(IccReader, LutAndCurveSizesAsHeld) {
    Lut16 lut;
    lut.inputs = 1;
    lut.grid = 17;
    lut.inEntries = 5;
    lut.outEntries = 3;
    // Every node stores its own grid coordinates, so a value read back tells which node it came
    // from.
    lut.node = [](int a, int b, int c) {
        return std::array<std::uint16_t, 3>{static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b),
                                            static_cast<std::uint16_t>(c)};
    };
    CIccFile profile;
    ASSERT_EQ(profile.LoadFromMemory(test::makeProfile({{fourCc("A2B0"), test::lut16Tag(lut)},
                                                        {fourCc("rTRC"), curveTag({})}})),
              1);
    const auto* table = dynamic_cast<const CLut16Type*>(profile.GetTag(fourCc("A2B0")));
    ASSERT_NE(table, nullptr);
    // The colour table is read as a three-input table whatever the input count says.
    EXPECT_EQ(table->colorTable.size(), 17u * 17 * 17 * 3);
    EXPECT_EQ(table->inputTables.size(), 5u);
    EXPECT_EQ(table->outputTables.size(), 9u);
    // Node (a, b, c) sits at ((a * 17 + b) * 17 + c) * 3, first axis slowest.
    const std::size_t node = ((16 * 17 + 2) * 17 + 9) * 3;
    // The index is (274 * 17 + 9) * 3 = 14001. Swapped axes would put other coordinates here.
    EXPECT_EQ(table->colorTable[node], 16);
    EXPECT_EQ(table->colorTable[node + 1], 2);
    EXPECT_EQ(table->colorTable[node + 2], 9);
    // The output tables follow the colour table in the file, so their last value comes out right
    // only if the colour table was given its full 14739 values. Sized for one input it would have
    // 17 * 3 = 51, and grid data would be read as curves.
    EXPECT_EQ(table->outputTables[8], 65535);
    const auto* curve = dynamic_cast<const CCurveType*>(profile.GetTag(fourCc("rTRC")));
    ASSERT_NE(curve, nullptr);
    // A count of 0 is a valid curve, not a reason to refuse the file.
    EXPECT_EQ(curve->count, 0u);
    EXPECT_TRUE(curve->entries.empty());
}

TEST(IccReader, LongTextsAreCutToWhatTheObjectsHold) {
    Bytes longText(300, 'x');
    // The markers sit on both sides of the cut: y at index 127 is the last character kept, z at
    // 128 the first one dropped.
    longText[127] = 'y';
    longText[128] = 'z';
    Bytes description;
    test::put32(description, 390);
    description.resize(4 + 390, 'd');
    // The 4 skips the count in front of the text.
    description[4 + 159] = 'e';
    CIccFile profile;
    ASSERT_EQ(profile.LoadFromMemory(test::makeProfile({{fourCc("cprt"), test::typedTag("text", longText)},
                                                        {fourCc("desc"), test::typedTag("desc", description)},
                                                        {fourCc("wtpt"), xyzTag(1, 2, 3)}})),
              1);
    const auto* text = dynamic_cast<const CTextType*>(profile.GetTag(fourCc("cprt")));
    EXPECT_EQ(text->textLength, 128u);
    EXPECT_EQ(text->text[127], 'y');
    const auto* desc = dynamic_cast<const CTextDescriptionType*>(profile.GetTag(fourCc("desc")));
    // The count stays as the file gives it, whereas textLength above is cut to 128. Do not treat
    // the two alike as the length of the text held.
    EXPECT_EQ(desc->asciiCount, 390u);
    EXPECT_EQ(desc->text[159], 'e');
}

// Offsets into a one-tag profile: the tag count at 128, the entry at 132, the tag's data at 144.
Bytes oneTag(std::uint32_t signature, const Bytes& data) { return test::makeProfile({{signature, data}}); }

TEST(IccReader, RefusesFilesThatDoNotHoldTogether) {
    Lut16 lut;
    lut.grid = 3;
    const Bytes good = oneTag(fourCc("A2B0"), test::lut16Tag(lut));
    // Works on a fresh copy, so a case differs from the good file in one 32-bit field: 128 is the
    // tag count, 136 the tag's offset and 140 its size.
    auto with = [&](std::size_t at, std::uint32_t value) {
        Bytes b = good;
        test::set32(b, at, value);
        return b;
    };
    auto truncated = [&](std::size_t size) { return Bytes(good.begin(), good.begin() + static_cast<long>(size)); };
    // 33 grid points per axis need 33 * 33 * 33 * 3 = 107811 bytes of colour table, but the data
    // ends after the 48-byte head and the input tables.
    Bytes lut8 = test::typedTag("mft1", {3, 3, 33, 0});
    lut8.resize(48 + 3 * 256, 0);

    // The wrap case needs care: with offset 0xFFFFFFF0 a 32-bit sum of offset and size comes to
    // size - 16, which looks as if it were inside the file. The first lut16 case leaves 52 bytes
    // of head, the input tables and 27 nodes, but nothing for the output tables.
    const struct {
        const char* what;
        Bytes file;
    } cases[] = {
        {"empty file", {}},
        {"shorter than the header", truncated(100)},
        {"no tag count", truncated(130)},
        {"tag table past the end", with(128, 1000)},
        {"huge tag count", with(128, 0xFFFFFFFF)},
        {"tag past the end", with(136, static_cast<std::uint32_t>(good.size()))},
        {"tag size past the end", with(140, static_cast<std::uint32_t>(good.size()))},
        {"offset and size wrap around", with(136, 0xFFFFFFF0)},
        {"tag smaller than its type", with(140, 4)},
        {"lut16 tables do not fit the tag", with(140, 52 + 2 * (3 * 2 + 27 * 3))},
        {"lut16 grid larger than the tag", [&] {
             Bytes b = good;
             // Byte 10 of the tag is the grid size. With three inputs, 200 points per axis would
             // need 200 * 200 * 200 * 3 * 2 = 48,000,000 bytes.
             b[144 + 10] = 200;
             return b;
         }()},
        {"lut8 tables do not fit", oneTag(fourCc("A2B1"), lut8)},
        {"curve count past the tag", oneTag(fourCc("rTRC"), test::typedTag("curv", {0, 0, 0x10, 0}))},
        {"XYZ shorter than one triple", oneTag(fourCc("wtpt"), test::typedTag("XYZ ", Bytes(8, 0)))},
        {"description without its count", oneTag(fourCc("desc"), test::typedTag("desc", Bytes(2, 0)))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CIccFile profile;
        EXPECT_EQ(profile.LoadFromMemory(c.file), 0);
        // A refused file leaves no partial result: the tag count is 0 even where the header and
        // the table were readable.
        EXPECT_EQ(profile.TagCount(), 0);
        EXPECT_EQ(profile.GetTag(fourCc("A2B0")), nullptr);
    }
    // The unaltered file loads, so the refusals of its changed copies come from the changes.
    CIccFile profile;
    EXPECT_EQ(profile.LoadFromMemory(good), 1);
}

// Load tells a file it cannot open (-1) from one whose content it refuses (0); 1 means loaded.
// After the missing file the same object is used again for a good one.
TEST(IccReader, LoadsFromAPathAndReportsAMissingFile) {
    test::TempDir dir;
    Lut16 lut;
    const Bytes bytes = oneTag(fourCc("A2B0"), test::lut16Tag(lut));
    test::writeFile(dir.path() / "p.icc", bytes);
    CIccFile profile;
    EXPECT_EQ(profile.Load((dir.path() / "missing.icc").c_str()), -1);
    ASSERT_EQ(profile.Load((dir.path() / "p.icc").c_str()), 1);
    EXPECT_NE(dynamic_cast<const CLut16Type*>(profile.GetTag(fourCc("A2B0"))), nullptr);
    profile.Reset();
    // The tag's data starts at 144, so 200 bytes keep the header and tag table whole and cut into
    // the LUT.
    test::writeFile(dir.path() / "short.icc", Bytes(bytes.begin(), bytes.begin() + 200));
    EXPECT_EQ(profile.Load((dir.path() / "short.icc").c_str()), 0);
}

} // namespace
} // namespace tovarin::colour
