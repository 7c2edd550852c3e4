// Tests of INI reads (defaults, truncation, letter case) and in-place writes.
#include "platform/ini_file.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace tovarin::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedRoot;

// Binary mode keeps the line ends exactly as given, so a test can store \r\n and compare bytes
// later. The temporary stream is destroyed at the end of the statement, which closes the file
// before the code under test opens it.
void writeText(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}
// Also binary, so a changed line end shows in the comparison. A file that cannot be opened gives
// an empty string here, the same as an empty file.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class IniFile : public ::testing::Test {
  protected:
    // Must stay declared before the path below: members are initialised in declaration order, and
    // that initialiser already calls root.path().
    ScopedRoot root;
    fs::path file = root.path() / "tvdrv.ini";
};

TEST_F(IniFile, ReadStringCases) {
    writeText(file, "; model aliases\r\n"
                    "[SCSI]\r\n"
                    "TR5200D = TR5200D-OEM  \r\n"
                    "Quoted=\"  padded  \"\r\n"
                    "Single='x'\r\n"
                    "Half=\"open\r\n"
                    "Empty=\r\n"
                    "Long=0123456789\r\n"
                    "[GammaData]\r\n"
                    "GAMMAOFFSET=12abc\r\n"
                    "[scsi]\r\n"
                    "Later=ignored\r\n");
    // The size counts the terminating null of a C buffer, as the rows for Long show: its ten
    // digits need a size of 11, a size of 10 drops the last digit, and a size of 1 leaves room for
    // the null alone. A size of 0 must also give an empty string, so size minus one may not be
    // computed without a check.
    struct Case {
        const char* section;
        const char* key;
        const char* fallback;
        std::size_t size;
        const char* expected;
    };
    const Case cases[] = {
        {"SCSI", "TR5200D", "d", 128, "TR5200D-OEM"},
        {"scsi", "tr5200d", "d", 128, "TR5200D-OEM"}, // names ignore letter case
        {"SCSI", "Quoted", "d", 128, "  padded  "},   // one pair of quotes goes, blanks inside stay
        {"SCSI", "Single", "d", 128, "x"},
        {"SCSI", "Half", "d", 128, "\"open"},
        {"SCSI", "Empty", "d", 128, ""},  // present but empty: not the default
        {"SCSI", "Long", "d", 5, "0123"}, // buffer of 5 holds 4 characters
        {"SCSI", "Long", "d", 11, "0123456789"},
        {"SCSI", "Long", "d", 10, "012345678"},
        {"SCSI", "Long", "d", 1, ""},
        {"SCSI", "Long", "d", 0, ""},
        {"SCSI", "Missing", "fallback", 128, "fallback"},
        {"SCSI", "Missing", "fallback", 4, "fal"}, // the default is truncated too
        {"NOPE", "TR5200D", "d", 128, "d"},
        {"SCSI", "GAMMAOFFSET", "d", 128, "d"}, // keys belong to their section
        {"SCSI", "Later", "d", 128, "d"},       // only the first section of a name counts
        {"SCSI", "; model aliases", "d", 128, "d"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(iniReadString(file, c.section, c.key, c.fallback, c.size), c.expected)
            << c.section << "/" << c.key << " size " << c.size;
    // A missing file is not an error for a reader; it behaves like a missing key and gives the
    // default.
    EXPECT_EQ(iniReadString(root.path() / "missing.ini", "SCSI", "TR5200D", "dflt", 128), "dflt");
}

TEST_F(IniFile, ReadIntCases) {
    // Parsing takes an optional sign and then digits up to the first other character, so 12abc
    // gives 12. Text without digits gives 0, but an empty value gives the default, unlike the
    // string read, which returns the empty text. H is 2^32 + 1, of which the low 32 bits remain:
    // 1.
    writeText(file, "[GAMMADATA]\nA=12\nB=-7\nC=+3\nD=12abc\nE=abc\nF=\nG= 42 \nH=4294967297\n");
    struct Case {
        const char* key;
        int expected;
    };
    const Case cases[] = {{"A", 12}, {"B", -7}, {"C", 3}, {"D", 12},      {"E", 0},
                          {"F", 99}, {"G", 42}, {"H", 1}, {"Missing", 99}};
    // 99 is stored under no key, so a result of 99 can only be the default.
    for (const auto& c : cases)
        EXPECT_EQ(iniReadInt(file, "gammadata", c.key, 99), c.expected) << c.key;
    EXPECT_EQ(iniReadInt(root.path() / "none.ini", "GAMMADATA", "A", -3), -3);
}

TEST_F(IniFile, WriteCreatesFileAndSectionAndReplacesInPlace) {
    const fs::path twain = root.path() / "twain32.ini";
    ASSERT_TRUE(iniWriteString(twain, "TWAIN", "SAVEPATH", "/tmp/x/"));
    // A file made by the write itself gets plain \n line ends and no leading blank line.
    EXPECT_EQ(readText(twain), "[TWAIN]\nSAVEPATH=/tmp/x/\n");
    // The lower-case section name must find [TWAIN] and add to it, not open a second section.
    // Likewise savepath below replaces the value on its existing line and leaves the stored
    // spelling SAVEPATH, while the new section is set off by a blank line.
    ASSERT_TRUE(iniWriteString(twain, "twain", "TESTNTFS", "OK"));
    ASSERT_TRUE(iniWriteString(twain, "Other", "k", "v"));
    ASSERT_TRUE(iniWriteString(twain, "TWAIN", "savepath", "/new/"));
    EXPECT_EQ(readText(twain), "[TWAIN]\nSAVEPATH=/new/\nTESTNTFS=OK\n\n[Other]\nk=v\n");
    EXPECT_EQ(iniReadString(twain, "TWAIN", "SAVEPATH", "", 60), "/new/");

    // Comments, blank separators and the file's line ends survive a write.
    writeText(file, "; keep me\r\n[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n");
    // The new entry goes after the last entry of its section, ahead of the blank line that
    // separates [B], and takes over the file's \r\n.
    ASSERT_TRUE(iniWriteString(file, "A", "z", "3"));
    EXPECT_EQ(readText(file), "; keep me\r\n[A]\r\nx=1\r\nz=3\r\n\r\n[B]\r\ny=2\r\n");
}

TEST_F(IniFile, WriteFailures) {
    // Missing folder, folder marked read-only, file marked read-only, and entries that would corrupt the
    // file.
    EXPECT_FALSE(iniWriteString(root.path() / "no" / "such.ini", "S", "k", "v"));

    // The kernel does not hold root to permission bits, so when the tests run as root the refusals
    // below depend on iniWriteString looking at the modes itself.
    const fs::path lockedDir = root.path() / "locked";
    fs::create_directory(lockedDir);
    ::chmod(lockedDir.c_str(), 0555);
    EXPECT_FALSE(iniWriteString(lockedDir / "a.ini", "S", "k", "v"));
    EXPECT_FALSE(fs::exists(lockedDir / "a.ini"));

    writeText(file, "[S]\nk=old\n");
    ::chmod(file.c_str(), 0444);
    EXPECT_FALSE(iniWriteString(file, "S", "k", "new"));
    EXPECT_EQ(iniReadString(file, "S", "k", "", 10), "old");
    ::chmod(file.c_str(), 0644);

    // The file is writable again at this point, so these refusals come from the entries: a line
    // break in the value, an equals sign in the key, an empty section name and a key of blanks
    // only.
    EXPECT_FALSE(iniWriteString(file, "S", "k", "two\nlines"));
    EXPECT_FALSE(iniWriteString(file, "S", "a=b", "v"));
    EXPECT_FALSE(iniWriteString(file, "", "k", "v"));
    EXPECT_FALSE(iniWriteString(file, "S", " ", "v"));
    EXPECT_EQ(readText(file), "[S]\nk=old\n");
}

} // namespace
} // namespace tovarin::platform
