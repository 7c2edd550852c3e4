// The string tables: one English text for every Chinese one, and the locale choice.
#include "strings/string_table.h"

#include "test_env.h"

#include <gtest/gtest.h>

namespace tovarin::buttons {
namespace {

using platform::testing::ScopedEnv;

// Only emptiness is compared: an id missing from both tables passes, while a text present in just
// one table fails and prints its id. The range ends at 61999.
TEST(StringTable, EveryIdHasBothLanguages) {
    const StringTable zh(Language::Chinese);
    const StringTable en(Language::English);
    for (int id = 10000; id < 62000; ++id)
        EXPECT_EQ(zh.text(id).empty(), en.text(id).empty()) << id;
    EXPECT_EQ(zh.text(10209), "初始化扫描器中");
    EXPECT_EQ(zh.text(40001), "离    开");
    EXPECT_TRUE(zh.text(12345).empty());
}

TEST(StringTable, LocaleChoosesTheTable) {
    struct Case {
        const char* lcAll;
        const char* lang;
        Language expected;
    };
    // LC_ALL outranks LANG: with LC_ALL "C" and LANG "zh_CN.UTF-8" English is expected, and
    // "zh_TW.UTF-8" over "en_US.UTF-8" gives Chinese.
    for (const auto& c :
         {Case{nullptr, "zh_CN.UTF-8", Language::Chinese}, Case{nullptr, "de_DE.UTF-8", Language::English},
          Case{"zh_TW.UTF-8", "en_US.UTF-8", Language::Chinese}, Case{"C", "zh_CN.UTF-8", Language::English},
          Case{nullptr, nullptr, Language::English}}) {
        ScopedEnv all("LC_ALL", c.lcAll);
        // LC_MESSAGES ranks between the other two, so a value inherited from the caller's
        // environment could decide a case.
        ScopedEnv messages("LC_MESSAGES", nullptr);
        ScopedEnv lang("LANG", c.lang);
        EXPECT_EQ(StringTable::forEnvironment().language(), c.expected)
            << (c.lcAll ? c.lcAll : "-") << " " << (c.lang ? c.lang : "-");
    }
}

} // namespace
} // namespace tovarin::buttons
