// The TWAIN settings store: registry first, the INI fallback when the registry cannot be written.
#include "settings/twain_store.h"

#include "test_env.h"

#include "platform/ini_file.h"
#include "platform/locations.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tovarin::buttons {
namespace {

namespace fs = std::filesystem;

// Puts one store through three states of the registry: writable, read-only without a SAVEPATH
// value, and read-only with one. Each test fills the registry first, takes the write permission
// away if its case needs that, and only then builds the store and writes through it. The outcome
// is read back through the store, from the registry or from the INI file, so a value that lands in
// the wrong place shows up.
class TwainStoreTest : public ::testing::Test {
  protected:
    // Makes the registry file read-only (root included: the store checks the mode bits).
    void makeReadOnly() {
        // The file has to exist before its mode can change, so the read-only tests create a key
        // first. A failed ASSERT here leaves this helper only, not the test that called it.
        ASSERT_TRUE(fs::exists(registry.file()));
        fs::permissions(registry.file(),
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    fs::path ini() const { return platform::fallbackDir() / "twain32.ini"; }

    // Declared ahead of the registry, so it is built before the registry and destroyed after it.
    platform::testing::ScopedRoot root;
    platform::Registry registry;
};

TEST_F(TwainStoreTest, WritableRegistryKeepsEverything) {
    TwainStore store(registry);
    EXPECT_TRUE(store.SetTwainValue("TESTNTFS", "OK"));
    EXPECT_TRUE(store.SetTwainValue("Count", 7U));
    platform::RegValue value;
    ASSERT_EQ(registry.queryValue(kTwainKey, "TESTNTFS", value), platform::RegStatus::Ok);
    EXPECT_EQ(value.type, platform::RegType::ExpandSz);
    EXPECT_EQ(value.text, "OK");
    std::uint32_t number = 0;
    EXPECT_TRUE(store.GetTwainValue("Count", number));
    EXPECT_EQ(number, 7U);
    std::string text = "old";
    // A missing value also clears the caller's string: "old" becomes empty.
    EXPECT_FALSE(store.GetTwainValue("Missing", text, 50));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(store.useIniFallback());
    EXPECT_FALSE(fs::exists(ini()));
}

TEST_F(TwainStoreTest, ReadOnlyRegistryWithoutSavePathFallsBackToIni) {
    ASSERT_EQ(registry.createKey(kTwainKey), platform::RegStatus::Ok);
    makeReadOnly();
    TwainStore store(registry);
    // False says the registry did not take the value, although the INI file did.
    EXPECT_FALSE(store.SetTwainValue("TESTNTFS", "OK"));
    EXPECT_TRUE(store.useIniFallback());
    ASSERT_TRUE(fs::exists(ini()));
    EXPECT_EQ(platform::iniReadString(ini(), "TWAIN", "SAVEPATH", "", 260),
              platform::fallbackDir().string() + "/");
    EXPECT_EQ(platform::iniReadString(ini(), "TWAIN", "TESTNTFS", "", 260), "OK");

    // Later values go to the file too, and reads come from it (text and number).
    EXPECT_FALSE(store.SetTwainValue("DSLOC", "/opt/ds/ds.ini"));
    EXPECT_FALSE(store.SetTwainValue("Count", 12U));
    std::string text;
    EXPECT_FALSE(store.GetTwainValue("DSLOC", text, 144));
    EXPECT_EQ(text, "/opt/ds/ds.ini");
    std::uint32_t number = 0;
    store.GetTwainValue("Count", number);
    EXPECT_EQ(number, 12U);
}

TEST_F(TwainStoreTest, ReadOnlyRegistryWithSavePathKeepsReadingTheRegistry) {
    ASSERT_EQ(registry.createKey(kTwainKey), platform::RegStatus::Ok);
    platform::RegValue save;
    save.type = platform::RegType::Sz;
    save.text = "/srv/scans/";
    ASSERT_EQ(registry.setValue(kTwainKey, "SAVEPATH", save), platform::RegStatus::Ok);
    save.text = "/opt/ds/ds.ini";
    ASSERT_EQ(registry.setValue(kTwainKey, "DSLOC", save), platform::RegStatus::Ok);
    makeReadOnly();

    TwainStore store(registry);
    EXPECT_FALSE(store.SetTwainValue("TESTNTFS", "OK"));
    EXPECT_TRUE(store.useIniFallback());
    EXPECT_TRUE(store.fallbackPath().empty());
    // A SAVEPATH in the registry means no INI file is started: the fallback flag is set, yet its
    // path stays empty.
    EXPECT_FALSE(fs::exists(ini()));
    std::string text;
    EXPECT_TRUE(store.GetTwainValue("DSLOC", text, 144));
    EXPECT_EQ(text, "/opt/ds/ds.ini");
}

} // namespace
} // namespace tovarin::buttons
