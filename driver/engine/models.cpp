// The built-in capability tables of the older models.
#include "models.h"

#include <algorithm>
#include <initializer_list>

namespace tovarin::engine {

namespace {

// Answers capability questions about a scanner from its model code, refined in places by an
// INQUIRY byte or the firmware revision. The functions are independent, keep no state and can be
// called in any order. Each tests the code against fixed lists, mostly through this helper, and a
// code on no list gets that function's fallback instead of an error.
bool isOneOf(int value, std::initializer_list<int> set)
{
    return std::find(set.begin(), set.end(), value) != set.end();
}

} // namespace

// Depth bits and model bits add up: model 10 with depth 0x10 gives 0x80 | 0x40 | 0x20 = 0xE0.
// Models 14 and 18 ignore the INQUIRY byte.
std::uint8_t ImageTypeBits(int model, std::uint8_t inquiry36)
{
    if (model == 14 || model == 18)
        return 0xE0;
    unsigned bits = 0x80;
    const unsigned depth = inquiry36 & 0x70u;
    // The rows name bits to set; a bit named twice stays one bit.
    if (depth == 0x20 || depth == 0x50)
        bits |= 0x60;
    else if (depth == 0x10)
        bits |= 0x40;
    if (isOneOf(model, {1, 2, 3, 5, 6}))
        bits |= 0x40;
    else if (isOneOf(model, {7, 8, 11, 12, 13}))
        bits |= 0x60;
    else if (isOneOf(model, {10, 16}))
        bits |= 0x20;
    return static_cast<std::uint8_t>(bits);
}

std::uint8_t LegacyFeatureBits(int model, std::uint8_t inquiry36)
{
    if (model == 19)
        return 0x10;
    unsigned bits = 0;
    if ((inquiry36 & 0x08u) == 0)
        bits |= 0x80;
    // Must run before the model lists, as it looks at 0x80 as set by the INQUIRY byte alone. Model
    // 1 with 0x88 gets 0x40 here and 0x80 below, 0xC0 in all; after the lists it would get 0xA0.
    if (inquiry36 & 0x80u)
        bits |= (bits & 0x80u) ? 0x20 : 0x40;
    if (isOneOf(model, {1, 2, 3, 5, 6, 7, 8, 11, 12, 13, 14, 18}))
        bits |= 0x80;
    if (isOneOf(model, {3, 6, 11, 12, 13, 14, 18}))
        bits |= 0x20;
    if (isOneOf(model, {4, 10, 16}))
        bits |= 0x40;
    return static_cast<std::uint8_t>(bits);
}

// The numbers count only when overrides is true; other models get false and zeros. For model 10,
// revision 160 is still overridden and 161 is not.
LegacyResolutions LegacyResolutionTable(int model, int revision)
{
    if (model == 11 || model == 12)
        return {true, 300, 300, 300};
    if (model == 19)
        return {true, 240, 240, 240};
    if (model == 10 && revision <= 160)
        return {true, 300, 300, 600};
    return {};
}

Area LegacyAreas(int model)
{
    Area a;
    if (model == 6) {
        a.flatbedWidth = 2550;
        a.flatbedLength = 3450;
    } else if (isOneOf(model, {3, 11, 12, 13, 14, 15, 17, 18, 20, 21, 23})) {
        a.flatbedWidth = 2550;
        a.flatbedLength = 3510;
    } else if (model == 8) {
        a.flatbedWidth = 3510;
        a.flatbedLength = 4960;
    } else {
        a.flatbedWidth = 2550;
        a.flatbedLength = 4200;
    }
    a.feederWidth = 2550;
    // Chosen apart from the flatbed: model 19 has the fallback flatbed length of 4200 but a feeder
    // length of 5100.
    a.feederLength = isOneOf(model, {11, 12, 19}) ? 5100 : 4200;
    return a;
}

LegacyHalftone LegacyHalftoneRule(int model)
{
    const bool firstGroup = isOneOf(model, {7, 8, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 21, 22, 23});
    LegacyHalftone h;
    if (firstGroup) {
        h.count = 5;
        h.extraFlag = 1;
        h.shortCount = 6;
    } else if (model == 3) {
        h.count = 5;
        h.extraFlag = 0;
        h.shortCount = 5;
    } else {
        h.count = 7;
        h.extraFlag = 0;
        h.shortCount = 7;
    }
    // The patterns do not follow the counts: model 4 takes the fallback counts of 7 yet shares
    // this row with model 3, whose counts are 5.
    if (isOneOf(model, {3, 4, 19}))
        h.patterns = {1, 0, 3, 4, 1, 0, 3, 0};
    else if (firstGroup)
        h.patterns = {3, 4, 5, 6, 0, 0, 0, 0};
    else
        h.patterns = {0, 1, 2, 3, 4, 5, 6, 0};
    return h;
}

bool LegacyScannerGamma(int model)
{
    return isOneOf(model, {7, 8, 10, 13, 15, 16, 17, 20, 21, 22, 23});
}

// The revision limits differ in form: model 10 leaves coarse at 171, models 11 and 12 at 103, and
// 13, 14 and 18 at 100. The two fine sets differ only in biLevelFirst, 32 against 8.
Granularity LegacyGranularity(int model, int revision)
{
    constexpr Granularity coarse{32, 4, 4, 32, 32};
    constexpr Granularity fineFeeder{8, 1, 4, 32, 8};
    constexpr Granularity fine{8, 1, 4, 8, 8};
    if (isOneOf(model, {7, 8, 16}))
        return coarse;
    if (model == 10)
        return revision > 170 ? fineFeeder : coarse;
    if (isOneOf(model, {15, 17, 20, 21, 22, 23}))
        return fineFeeder;
    if (model == 11 || model == 12)
        return revision >= 103 ? fine : coarse;
    if (isOneOf(model, {13, 14, 18}))
        return revision >= 100 ? fine : coarse;
    return coarse;
}

} // namespace tovarin::engine

