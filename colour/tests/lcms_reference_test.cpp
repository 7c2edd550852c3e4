// The reader against Little CMS: tag table, header fields, LUT dimensions and contents of real profiles.
#include "colour/icc_file.h"

#include <gtest/gtest.h>
#include <lcms2.h>
#include <lcms2_plugin.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>

namespace tovarin::colour {
namespace {

namespace fs = std::filesystem;

// A Little CMS profile handle is a void pointer, which the default deleter of unique_ptr cannot
// handle. The deleter is not run for null, so a failed open needs no special case.
struct ProfileCloser {
    void operator()(void* h) const { cmsCloseProfile(h); }
};
using Handle = std::unique_ptr<void, ProfileCloser>;

// Collects .icc and .icm files from the test data and from two system folders. A folder that does
// not exist sets ec and yields no entries, so the system profiles are optional. The order is
// whatever the file system gives.
std::vector<fs::path> testProfiles() {
    std::vector<fs::path> out;
    std::set<std::string> seen;
    const char* folders[] = {COLOUR_TESTDATA_DIR, "/usr/share/color/icc", "/usr/share/color/argyll/ref"};
    for (const char* folder : folders) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            std::string ext = entry.path().extension().string();
            // tolower is undefined for negative values other than EOF, hence the step through
            // unsigned char.
            for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            // The size is asked for only once the extension matches; files of 1,000,000 bytes or
            // more are left out.
            if ((ext == ".icc" || ext == ".icm") && entry.file_size() < 1'000'000) out.push_back(entry.path());
        }
    }
    return out;
}

// Borrowed pointers into a pipeline, valid as long as it lives. Null means that no such stage was
// found.
struct StageTables {
    const cmsStage* input = nullptr;
    const cmsStage* clut = nullptr;
    const cmsStage* output = nullptr;
};

// Both curve sets have the same stage type, so position tells them apart: one met before the
// colour table is the input set, one after it the output set. Other stages, such as a matrix, are
// passed over.
StageTables stagesOf(const cmsPipeline* pipeline) {
    StageTables s;
    for (const cmsStage* st = cmsPipelineGetPtrToFirstStage(pipeline); st != nullptr; st = cmsStageNext(st)) {
        if (cmsStageType(st) == cmsSigCLutElemType) s.clut = st;
        else if (cmsStageType(st) == cmsSigCurveSetElemType) (s.clut ? s.output : s.input) = st;
    }
    return s;
}

// Our tables lie one channel after another: with 256 entries, entry 3 of channel 2 is at 2 * 256 +
// 3 = 515. A failed ASSERT leaves this helper only, and the caller goes on.
void expectCurvesEqual(const cmsStage* stage, const std::vector<std::uint16_t>& ours, int channels, int entries) {
    ASSERT_NE(stage, nullptr);
    const auto* data = static_cast<const _cmsStageToneCurvesData*>(cmsStageData(stage));
    ASSERT_EQ(static_cast<int>(data->nCurves), channels);
    for (int c = 0; c < channels; ++c) {
        const cmsToneCurve* curve = data->TheCurves[c];
        // The lengths must agree before the loop below indexes both tables.
        ASSERT_EQ(static_cast<int>(cmsGetToneCurveEstimatedTableEntries(curve)), entries);
        const cmsUInt16Number* table = cmsGetToneCurveEstimatedTable(curve);
        for (int k = 0; k < entries; ++k)
            ASSERT_EQ(table[k], ours[static_cast<std::size_t>(c * entries + k)]) << "channel " << c << " entry " << k;
    }
}

// The reader keeps the attributes as file bytes while Little CMS returns a host number. The first
// byte ends up highest, so seven zeros and a 1 give 1.
std::uint64_t bigEndian64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | p[k];
    return v;
}

TEST(LittleCmsReference, ReaderAgreesOnEveryTestProfile) {
    const auto profiles = testProfiles();
    // Without this a missing test data folder would leave the loop nothing to do and the test
    // would pass.
    ASSERT_GE(profiles.size(), 7u);
    int lutsCompared = 0;
    for (const auto& path : profiles) {
        SCOPED_TRACE(path.string());
        CIccFile ours;
        ASSERT_EQ(ours.Load(path.c_str()), 1);
        Handle theirs(cmsOpenProfileFromFile(path.c_str(), "r"));
        ASSERT_TRUE(theirs);
        void* h = theirs.get();

        // Tag table: count, order, signatures and sizes.
        ASSERT_EQ(static_cast<std::int32_t>(cmsGetTagCount(h)), ours.TagCount());
        for (std::int32_t k = 0; k < ours.TagCount(); ++k) {
            const TagEntry& entry = ours.TagTable()[static_cast<std::size_t>(k)];
            EXPECT_EQ(cmsGetTagSignature(h, static_cast<cmsUInt32Number>(k)), entry.signature);
            // Little CMS looks the size up by signature, which cannot tell duplicates apart, so a
            // later duplicate is not compared.
            if (ours.FindTag(entry.signature) == k) {
                // With a null buffer the call copies nothing and returns the tag's size.
                EXPECT_EQ(cmsReadRawTag(h, static_cast<cmsTagSignature>(entry.signature), nullptr, 0), entry.size);
            }
        }

        // Header fields.
        const IccHeader& header = ours.Header();
        EXPECT_EQ(cmsGetDeviceClass(h), header.deviceClass);
        EXPECT_EQ(cmsGetColorSpace(h), header.colorSpace);
        EXPECT_EQ(cmsGetPCS(h), header.pcs);
        // Little CMS clears the two reserved bytes of the version; the reader keeps them as read.
        EXPECT_EQ(cmsGetEncodedICCversion(h), header.version & 0xFFFF0000u);
        EXPECT_EQ(cmsGetHeaderFlags(h), header.flags);
        EXPECT_EQ(cmsGetHeaderManufacturer(h), header.manufacturer);
        EXPECT_EQ(cmsGetHeaderModel(h), header.model);
        EXPECT_EQ(cmsGetHeaderCreator(h), header.creator);
        EXPECT_EQ(cmsGetHeaderRenderingIntent(h), header.renderingIntent);
        cmsUInt64Number attributes = 0;
        cmsGetHeaderAttributes(h, &attributes);
        EXPECT_EQ(attributes, bigEndian64(header.attributes));
        std::tm date{};
        ASSERT_TRUE(cmsGetHeaderCreationDateTime(h, &date));
        // tm counts years from 1900 and months from 0; the profile stores both as people write
        // them.
        EXPECT_EQ(date.tm_year + 1900, header.date[0]);
        EXPECT_EQ(date.tm_mon + 1, header.date[1]);
        EXPECT_EQ(date.tm_mday, header.date[2]);
        EXPECT_EQ(date.tm_hour, header.date[3]);
        EXPECT_EQ(date.tm_min, header.date[4]);
        EXPECT_EQ(date.tm_sec, header.date[5]);

        // The class our reader chose decides what is compared. Tags of other classes pass through
        // without a check.
        for (std::int32_t k = 0; k < ours.TagCount(); ++k) {
            const TagEntry& entry = ours.TagTable()[static_cast<std::size_t>(k)];
            const TV_CObject* tag = ours.TagAt(static_cast<std::size_t>(k));
            const auto sig = static_cast<cmsTagSignature>(entry.signature);
            if (const auto* lut = dynamic_cast<const CLut16Type*>(tag)) {
                // LUT dimensions and every table entry.
                SCOPED_TRACE("LUT tag " + std::to_string(k));
                // What cmsReadTag returns belongs to the profile, so it is not freed here and must
                // not be used after the handle closes.
                const auto* pipeline = static_cast<const cmsPipeline*>(cmsReadTag(h, sig));
                ASSERT_NE(pipeline, nullptr);
                EXPECT_EQ(cmsPipelineInputChannels(pipeline), lut->inputChannels);
                EXPECT_EQ(cmsPipelineOutputChannels(pipeline), lut->outputChannels);
                const StageTables stages = stagesOf(pipeline);
                ASSERT_NE(stages.clut, nullptr);
                const auto* clut = static_cast<const _cmsStageCLutData*>(cmsStageData(stages.clut));
                for (int axis = 0; axis < lut->inputChannels; ++axis)
                    EXPECT_EQ(clut->Params->nSamples[axis], lut->gridPoints);
                // Besides guarding the memcmp, this holds only for three-input LUTs. Little CMS
                // sizes the table by the real input count, our reader by three axes: a one-input
                // LUT of 17 points would give 51 against 14739.
                ASSERT_EQ(clut->nEntries, lut->colorTable.size());
                EXPECT_EQ(std::memcmp(clut->Tab.T, lut->colorTable.data(), lut->colorTable.size() * 2), 0);
                expectCurvesEqual(stages.input, lut->inputTables, lut->inputChannels, lut->inputEntries);
                expectCurvesEqual(stages.output, lut->outputTables, lut->outputChannels, lut->outputEntries);
                ++lutsCompared;
            } else if (const auto* xyz = dynamic_cast<const CXYZType*>(tag)) {
                const auto* theirXyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(h, sig));
                ASSERT_NE(theirXyz, nullptr);
                // Exact comparison is right here: a 32-bit integer divided by a power of two has
                // an exact double.
                EXPECT_EQ(theirXyz->X, xyz->xyz[0] / 65536.0);
                EXPECT_EQ(theirXyz->Y, xyz->xyz[1] / 65536.0);
                EXPECT_EQ(theirXyz->Z, xyz->xyz[2] / 65536.0);
            } else if (const auto* text = dynamic_cast<const CTextType*>(tag); text && text->type == fourCc("text")) {
                const auto* mlu = static_cast<const cmsMLU*>(cmsReadTag(h, sig));
                ASSERT_NE(mlu, nullptr);
                char buffer[1024] = {};
                cmsMLUgetASCII(mlu, cmsNoLanguage, cmsNoCountry, buffer, sizeof buffer);
                const std::string theirText(buffer);
                // The text may fill its array without a terminator, so the search for a zero stops
                // at textLength.
                const std::string held(text->text.data(), strnlen(text->text.data(), text->textLength));
                // Our copy may be cut, so only its length is compared: of a 300-character text,
                // the first 128.
                EXPECT_EQ(theirText.substr(0, held.size()), held);
            } else if (const auto* curve = dynamic_cast<const CCurveType*>(tag); curve && curve->count > 1) {
                // Counts 0 and 1 are excluded because they mean identity and a single gamma value,
                // for which Little CMS makes a table of its own instead of keeping the file's
                // entries.
                const auto* tone = static_cast<const cmsToneCurve*>(cmsReadTag(h, sig));
                ASSERT_NE(tone, nullptr);
                ASSERT_EQ(cmsGetToneCurveEstimatedTableEntries(tone), curve->count);
                EXPECT_EQ(std::memcmp(cmsGetToneCurveEstimatedTable(tone), curve->entries.data(), curve->count * 2), 0);
            }
        }
    }
    // Guards against a run in which the reader gave LUT tags another class and the comparison
    // above was skipped.
    EXPECT_GE(lutsCompared, 5);
}

} // namespace
} // namespace tovarin::colour
