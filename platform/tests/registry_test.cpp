// Tests of the registry store: values, keys, the text format, access errors and concurrent writers.
#include "platform/registry.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovarin::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedRoot;

// A raw string, so each backslash is a single separator. Paths given to the store leave out the
// root name, which appears only in the text format.
constexpr std::string_view twain = R"(Software\Brimvale\TWAIN)";

// The members are type, number and text in that order; the helpers leave the one that does not
// apply at 0 or empty.
RegValue sz(std::string s) {
    return {RegType::Sz, 0, std::move(s)};
}
RegValue expandSz(std::string s) {
    return {RegType::ExpandSz, 0, std::move(s)};
}
RegValue dword(std::uint32_t v) {
    return {RegType::Dword, v, {}};
}

// Returns an empty string for a file that cannot be opened, so a comparison with expected text
// fails instead of crashing.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class RegistryTest : public ::testing::Test {
  protected:
    // Has to come before the store: members are built in order, and the store picks up its default
    // path when it is constructed, which must happen after the throwaway root is in place.
    ScopedRoot root;
    Registry reg; // at registryFile(), inside the throwaway root
};

TEST_F(RegistryTest, DefaultStoreLivesInTheRoot) {
    EXPECT_EQ(reg.file(), root.path() / "registry.reg");
}

TEST_F(RegistryTest, SetAndQueryEachTypeIgnoringCase) {
    // The key has to be made first, since setValue does not create it.
    ASSERT_EQ(reg.createKey(twain), RegStatus::Ok);
    ASSERT_EQ(reg.setValue(twain, "SUPPORTSWCALI", dword(0xdeadbeef)), RegStatus::Ok);
    ASSERT_EQ(reg.setValue(twain, "SAVEPATH", sz(R"(C:\temp\ "quoted")")), RegStatus::Ok);
    ASSERT_EQ(reg.setValue(twain, "DSLOC", expandSz("%WINDIR%/twain.ini")), RegStatus::Ok);
    // An empty name stands for the key's default value, which the text format writes as @.
    ASSERT_EQ(reg.setValue(twain, "", sz("default")), RegStatus::Ok);

    RegValue v;
    // Key path and value name both differ in case from what was stored.
    ASSERT_EQ(reg.queryValue(R"(software\BRIMVALE\twain)", "supportswcali", v), RegStatus::Ok);
    EXPECT_EQ(v.type, RegType::Dword);
    EXPECT_EQ(v.dword, 0xdeadbeefu);
    ASSERT_EQ(reg.queryValue(twain, "SAVEPATH", v), RegStatus::Ok);
    EXPECT_EQ(v.type, RegType::Sz);
    EXPECT_EQ(v.text, R"(C:\temp\ "quoted")");
    ASSERT_EQ(reg.queryValue(twain, "DSLOC", v), RegStatus::Ok);
    EXPECT_EQ(v.type, RegType::ExpandSz);
    EXPECT_EQ(v.text, "%WINDIR%/twain.ini"); // stored unexpanded
    ASSERT_EQ(reg.queryValue(twain, "", v), RegStatus::Ok);
    EXPECT_EQ(v.text, "default");

    // Replacing keeps one value of that name, with the new type.
    ASSERT_EQ(reg.setValue(twain, "savepath", dword(3)), RegStatus::Ok);
    ASSERT_EQ(reg.queryValue(twain, "SAVEPATH", v), RegStatus::Ok);
    EXPECT_EQ(v.type, RegType::Dword);
    // Still four after five writes: SUPPORTSWCALI, SAVEPATH, DSLOC and the default value. The last
    // write replaced the string SAVEPATH by a number instead of adding a second entry under the
    // lower-case name.
    EXPECT_EQ(reg.values(twain).size(), 4u);
}

TEST_F(RegistryTest, BufferLimitGivesMoreDataWithTheValue) {
    ASSERT_EQ(reg.createKey("K"), RegStatus::Ok);
    ASSERT_EQ(reg.setValue("K", "s", sz("abc")), RegStatus::Ok);
    ASSERT_EQ(reg.setValue("K", "d", dword(7)), RegStatus::Ok);
    struct Case {
        const char* name;
        std::size_t limit;
        RegStatus expected;
    };
    // A string needs its length plus a terminating null, so "abc" fits into 4 bytes but not into
    // 3; a DWORD needs 4 bytes.
    const Case cases[] = {{"s", 3, RegStatus::MoreData},
                          {"s", 4, RegStatus::Ok},
                          {"s", 0, RegStatus::MoreData},
                          {"d", 3, RegStatus::MoreData},
                          {"d", 4, RegStatus::Ok}};
    for (const auto& c : cases) {
        // Made anew for each case, so a value left over from the previous one cannot satisfy the
        // check below that the value arrives even with MoreData.
        RegValue v;
        EXPECT_EQ(reg.queryValue("K", c.name, v, c.limit), c.expected) << c.name << " " << c.limit;
        EXPECT_TRUE(v.text == "abc" || v.dword == 7) << c.name;
    }
}

TEST_F(RegistryTest, MissingAndMalformedNames) {
    // One call makes the missing parent A as well.
    ASSERT_EQ(reg.createKey("A\\B"), RegStatus::Ok);
    RegValue v;
    EXPECT_EQ(reg.queryValue("A\\B", "none", v), RegStatus::NotFound);
    // A missing key and a missing value give the same status, so a caller that must tell them
    // apart has to ask keyExists.
    EXPECT_EQ(reg.queryValue("A\\C", "x", v), RegStatus::NotFound);
    EXPECT_EQ(reg.setValue("A\\C", "x", dword(1)), RegStatus::NotFound); // the key must exist
    EXPECT_FALSE(reg.keyExists("A\\C"));
    EXPECT_EQ(reg.deleteValue("A\\B", "none"), RegStatus::NotFound);
    EXPECT_EQ(reg.deleteKey("A\\C"), RegStatus::NotFound);

    // An empty path, a separator at the start, at the end or doubled, and a line break, which
    // would split the key's line in the file. Reads refuse these names just as writes do, while
    // keyExists simply answers false.
    for (std::string_view bad : {"", "\\A", "A\\", "A\\\\B", "A\nB"}) {
        EXPECT_EQ(reg.createKey(bad), RegStatus::BadName) << bad;
        EXPECT_EQ(reg.queryValue(bad, "x", v), RegStatus::BadName) << bad;
        EXPECT_EQ(reg.setValue(bad, "x", dword(1)), RegStatus::BadName) << bad;
        EXPECT_EQ(reg.deleteKey(bad), RegStatus::BadName) << bad;
        EXPECT_FALSE(reg.keyExists(bad)) << bad;
    }
    EXPECT_EQ(reg.setValue("A\\B", "two\nlines", dword(1)), RegStatus::BadName);
    // A type other than those the store can write must be refused here, before it reaches the
    // file.
    EXPECT_EQ(reg.setValue("A\\B", "x", RegValue{static_cast<RegType>(3), 0, {}}), RegStatus::BadName);
}

TEST_F(RegistryTest, KeysEnumerateInCreationOrderAndDeleteWithTheirSubtree) {
    const std::string cls =
        R"(System\CurrentControlSet\Control\Class\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F})";
    // Made out of numeric order, so the listing below can tell creation order from sorted order.
    for (const char* sub : {"0002", "0000", "0001"})
        ASSERT_EQ(reg.createKey(cls + "\\" + sub), RegStatus::Ok);
    ASSERT_EQ(reg.createKey(cls + "\\0000"), RegStatus::Ok); // exists already: no new entry
    ASSERT_EQ(reg.setValue(cls + "\\0000", "CreateFileName", sz(R"(\\.\Scanner0)")), RegStatus::Ok);
    std::vector<std::string> names;
    // The listing ends at the first index without a subkey. Indexes move up when a key is deleted,
    // so a loop like this must not delete as it goes.
    for (std::size_t i = 0;; ++i) {
        auto name = reg.enumSubkey(cls, i);
        if (!name) break;
        names.push_back(*name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"0002", "0000", "0001"}));
    // A missing parent looks the same as the end of the list.
    EXPECT_FALSE(reg.enumSubkey(cls + "\\none", 0));

    // Removes the class key together with everything under it, but leaves its parent Control in
    // place.
    ASSERT_EQ(reg.deleteKey(R"(System\CurrentControlSet\Control\Class)"), RegStatus::Ok);
    EXPECT_FALSE(reg.keyExists(cls + "\\0000"));
    EXPECT_TRUE(reg.keyExists(R"(SYSTEM\CurrentControlSet\Control)"));
}

TEST_F(RegistryTest, FileIsRegedit4Text) {
    // This single call makes four keys, and each of them gets its own section in the file, even
    // those without values.
    ASSERT_EQ(reg.createKey(R"(Software\Scanner\Keyrelay\Scan)"), RegStatus::Ok);
    ASSERT_EQ(reg.setValue(R"(Software\Scanner\Keyrelay)", "First Load", dword(15)), RegStatus::Ok);
    // Both the name and the text contain a quote and a backslash, the two characters that need a
    // backslash in front of them within quotes.
    ASSERT_EQ(reg.setValue(R"(Software\Scanner\Keyrelay)", R"(Q"\)", sz(R"(a\b"c)")), RegStatus::Ok);
    ASSERT_EQ(reg.setValue(R"(Software\Scanner\Keyrelay\Scan)", "E", expandSz("ab")), RegStatus::Ok);
    // A line break cannot stand inside a quoted string of a line-based format, so this plain
    // string is written as hex(1) bytes with a closing 00. Reading it back must give an ordinary
    // string again.
    ASSERT_EQ(reg.setValue(R"(Software\Scanner\Keyrelay\Scan)", "M", sz("two\nlines")), RegStatus::Ok);
    // Compared byte for byte, which fixes the order too: parents before children, and a key's
    // values before its subkeys. Numbers have eight lower-case hex digits, so 15 becomes 0000000f.
    const std::string expected = "REGEDIT4\n\n"
                                 "[HKEY_LOCAL_MACHINE\\Software]\n\n"
                                 "[HKEY_LOCAL_MACHINE\\Software\\Scanner]\n\n"
                                 "[HKEY_LOCAL_MACHINE\\Software\\Scanner\\Keyrelay]\n"
                                 "\"First Load\"=dword:0000000f\n"
                                 "\"Q\\\"\\\\\"=\"a\\\\b\\\"c\"\n\n"
                                 "[HKEY_LOCAL_MACHINE\\Software\\Scanner\\Keyrelay\\Scan]\n"
                                 "\"E\"=hex(2):61,62,00\n"
                                 "\"M\"=hex(1):74,77,6f,0a,6c,69,6e,65,73,00\n\n";
    EXPECT_EQ(readText(reg.file()), expected);
    EXPECT_EQ(reg.exportText(), expected);
    RegValue v;
    ASSERT_EQ(reg.queryValue(R"(Software\Scanner\Keyrelay\Scan)", "M", v), RegStatus::Ok);
    EXPECT_EQ(v.text, "two\nlines");
}

TEST_F(RegistryTest, ImportMergesDeletesAndReadsWrappedLines) {
    ASSERT_EQ(reg.createKey("Old\\Gone"), RegStatus::Ok);
    ASSERT_EQ(reg.createKey("Keep"), RegStatus::Ok);
    ASSERT_EQ(reg.setValue("Keep", "drop", dword(1)), RegStatus::Ok);
    ASSERT_EQ(reg.setValue("Keep", "stay", dword(2)), RegStatus::Ok);
    // Gathers what a file edited elsewhere may contain: a byte order mark, \r\n line ends, a
    // comment, the root name in lower case, deletions of a key and of a value, and a number with
    // fewer than eight digits. The hex bytes go on after the backslash at the line's end; joined,
    // 25,57,49,4e,44,49,52,25 spell %WINDIR%, and the final 00 is dropped.
    const std::string text = "\xEF\xBB\xBFREGEDIT4\r\n"
                             "; provisioning\r\n"
                             "[-HKEY_LOCAL_MACHINE\\Old]\r\n"
                             "[hkey_local_machine\\Keep]\r\n"
                             "\"drop\"=-\r\n"
                             "@=\"dflt\"\r\n"
                             "\"Long\"=hex(2):25,57,49,4e,\\\r\n"
                             "  44,49,52,25,00\r\n"
                             "\"D\"=dword:FF\r\n";
    ASSERT_EQ(reg.importText(text), RegStatus::Ok);
    EXPECT_FALSE(reg.keyExists("Old"));
    RegValue v;
    EXPECT_EQ(reg.queryValue("Keep", "drop", v), RegStatus::NotFound);
    // A value the text does not mention survives, since an import merges into the store and does
    // not replace it.
    ASSERT_EQ(reg.queryValue("Keep", "stay", v), RegStatus::Ok);
    EXPECT_EQ(v.dword, 2u);
    ASSERT_EQ(reg.queryValue("Keep", "", v), RegStatus::Ok);
    EXPECT_EQ(v.text, "dflt");
    ASSERT_EQ(reg.queryValue("Keep", "Long", v), RegStatus::Ok);
    EXPECT_EQ(v.type, RegType::ExpandSz);
    EXPECT_EQ(v.text, "%WINDIR%");
    ASSERT_EQ(reg.queryValue("Keep", "D", v), RegStatus::Ok);
    EXPECT_EQ(v.dword, 255u);
}

TEST_F(RegistryTest, MalformedImportChangesNothing) {
    ASSERT_EQ(reg.createKey("K"), RegStatus::Ok);
    // The whole store as text, so the comparison at the end would also notice a key or value
    // applied before the faulty line was reached.
    const std::string before = reg.exportText();
    const char* const bad[] = {
        "[HKEY_LOCAL_MACHINE\\K]\n",                                  // no REGEDIT4 line
        "REGEDIT4\n\"x\"=dword:1\n",                                  // value before any key
        "REGEDIT4\n[HKEY_CURRENT_USER\\K]\n",                         // other root
        "REGEDIT4\n[HKEY_LOCAL_MACHINE]\n",                           // the root itself
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K\n",                         // unclosed
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"x\"=dword:123456789\n", // nine digits
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"x\"=dword:xyz\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"x\"=hex:01,02\n", // binary is not held
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"x\"=hex(2):1g,00\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"x\"=\"open\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"x\"\"y\"\n",
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\nnoquotes=1\n",
    };
    for (const char* text : bad)
        EXPECT_EQ(reg.importText(text), RegStatus::BadName) << text;
    EXPECT_EQ(reg.exportText(), before);
}

TEST_F(RegistryTest, ReadOnlyStoreDeniesWritesButStillReads) {
    ASSERT_EQ(reg.createKey(twain), RegStatus::Ok);
    ASSERT_EQ(reg.setValue(twain, "TESTNTFS", sz("OK")), RegStatus::Ok);
    const std::string before = readText(reg.file());

    ::chmod(reg.file().c_str(), 0444);
    // Replacing a file by a rename needs rights on the folder only, and root is not held to
    // permission bits, so the store has to look at the file's mode itself to deny this.
    EXPECT_EQ(reg.setValue(twain, "TESTNTFS", sz("NO")), RegStatus::AccessDenied);
    EXPECT_EQ(reg.createKey("New"), RegStatus::AccessDenied);
    EXPECT_EQ(reg.createKey(twain), RegStatus::Ok); // opening an existing key needs no write
    EXPECT_EQ(reg.deleteKey(twain), RegStatus::AccessDenied);
    EXPECT_EQ(reg.importText("REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n"), RegStatus::AccessDenied);
    RegValue v;
    ASSERT_EQ(reg.queryValue(twain, "TESTNTFS", v), RegStatus::Ok);
    EXPECT_EQ(v.text, "OK");
    EXPECT_EQ(readText(reg.file()), before);
    ::chmod(reg.file().c_str(), 0644);

    // A read-only folder: the rename could not happen.
    const fs::path locked = root.path() / "locked";
    fs::create_directory(locked);
    Registry other(locked / "registry.reg");
    ::chmod(locked.c_str(), 0555);
    EXPECT_EQ(other.createKey("K"), RegStatus::AccessDenied);
    // The refusal must not leave an empty store behind.
    EXPECT_FALSE(fs::exists(locked / "registry.reg"));
}

TEST_F(RegistryTest, CorruptStoreIsNeitherReadNorOverwritten) {
    std::ofstream(reg.file()) << "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"x\"=garbage\n";
    RegValue v;
    // Bad text on disk is IoError, whereas the same kind of text passed to importText is BadName:
    // the first is the state of the store, the second the caller's input.
    EXPECT_EQ(reg.queryValue("K", "x", v), RegStatus::IoError);
    // A write has to read the existing content first. If it went ahead after a failed read, it
    // would replace the damaged file and lose whatever could still be recovered by hand.
    EXPECT_EQ(reg.setValue("K", "y", dword(1)), RegStatus::IoError);
    EXPECT_EQ(reg.createKey("K2"), RegStatus::IoError);
    EXPECT_EQ(readText(reg.file()), "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"x\"=garbage\n");
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
    constexpr int perProcess = 500;
    // On memory-backed storage when there is one: this is about the lock, and a thousand flushes
    // to a busy disk would only make the test slow.
    std::error_code ec;
    fs::path folder = root.path();
    // The error-code form does not throw where the folder is missing; the test then stays in its
    // throwaway root.
    if (fs::is_directory("/dev/shm", ec)) {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer and the string
        // then holds the real path.
        std::string templ = "/dev/shm/tovarin-registry-XXXXXX";
        if (::mkdtemp(templ.data()) != nullptr) folder = templ;
    }
    // Removes the folder only if it was made here; the throwaway root belongs to the fixture. The
    // children end through _exit, so they do not delete it under the parent.
    struct Cleanup {
        fs::path folder;
        bool owned;
        ~Cleanup() {
            std::error_code e;
            if (owned) fs::remove_all(folder, e);
        }
    } cleanup{folder, folder != root.path()};
    Registry store(folder / "registry.reg");
    // Made before the fork, because setValue in the children needs an existing key.
    ASSERT_EQ(store.createKey("Stress"), RegStatus::Ok);
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            // Each child has its own store object and writes names the other does not use, p0_0 to
            // p0_499 and p1_0 to p1_499. As each write replaces the whole file, a writer that read
            // before the other one finished would drop that one's value, and a name would be
            // missing below.
            Registry mine(store.file());
            for (int i = 0; i < perProcess; ++i)
                if (mine.setValue("Stress", "p" + std::to_string(c) + "_" + std::to_string(i),
                                  dword(static_cast<std::uint32_t>(i))) != RegStatus::Ok)
                    ::_exit(1);
            ::_exit(0);
        }
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto values = store.values("Stress");
    // Checked on the list, before the map merges equal names, so a duplicate entry would be
    // noticed as well: 2 * 500 = 1000.
    ASSERT_EQ(values.size(), 2u * perProcess);
    std::map<std::string, std::uint32_t> seen;
    for (const auto& [name, v] : values)
        seen[name] = v.dword;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < perProcess; ++i) {
            const auto it = seen.find("p" + std::to_string(c) + "_" + std::to_string(i));
            ASSERT_NE(it, seen.end()) << c << " " << i;
            EXPECT_EQ(it->second, static_cast<std::uint32_t>(i));
        }
}

TEST_F(RegistryTest, WriterKilledMidwayLeavesAWholeFile) {
    ASSERT_EQ(reg.createKey("Big"), RegStatus::Ok);
    // Fifty such values bring the file to about 1 MB, so each write takes long enough for the kill
    // to have a good chance of landing in the middle of one.
    const std::string filler(20000, 'x');
    // The delay before the kill grows from 20 ms to 48 ms in steps of 7 ms, so that the rounds
    // interrupt the writer at different points.
    for (int round = 0; round < 5; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Registry mine(reg.file());
            for (int i = 0;; ++i)
                (void)mine.setValue("Big", "v" + std::to_string(i % 50), sz(filler));
        }
        ::usleep(static_cast<useconds_t>(20000 + round * 7000));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // Every value present is whole, and the lock died with the writer.
        for (const auto& [name, v] : reg.values("Big"))
            if (name != "after") {
                // A torn write would show as a shorter or different text. The value "after" is
                // left out because it is the number that the test itself stores below.
                EXPECT_TRUE(v.text == filler) << name;
            }
        // Succeeds only if the dead writer's lock is gone, without any cleanup by the process that
        // held it.
        ASSERT_EQ(reg.setValue("Big", "after", dword(static_cast<std::uint32_t>(round))), RegStatus::Ok);
        RegValue v;
        ASSERT_EQ(reg.queryValue("Big", "after", v), RegStatus::Ok);
        EXPECT_EQ(v.dword, static_cast<std::uint32_t>(round));
    }
    // The next writer swept up what the killed ones left half-written.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(reg.file().parent_path()))
        ++entries;
    // A temporary file left by a killed writer would raise the count.
    EXPECT_EQ(entries, 3u); // run/, registry.reg, registry.reg.lock
}

TEST_F(RegistryTest, NestingIsLimitedTo512Levels) {
    std::string deepest = "K";
    // Starts from one level and adds 511, which gives exactly the 512 that are allowed; the extra
    // level tried below is the 513th.
    for (std::size_t i = 1; i < kMaxKeyDepth; ++i)
        deepest += "\\K";
    ASSERT_EQ(reg.createKey(deepest), RegStatus::Ok);
    ASSERT_EQ(reg.setValue(deepest, "v", dword(1)), RegStatus::Ok);
    EXPECT_EQ(reg.createKey(deepest + "\\K"), RegStatus::BadName);
    EXPECT_NE(Registry::lastError().find("deeper than 512"), std::string::npos) << Registry::lastError();
    RegValue v;
    ASSERT_EQ(reg.queryValue(deepest, "v", v), RegStatus::Ok);
    // Kept as valid text from a store at the limit, for the last import below.
    const std::string atLimit = reg.exportText();

    // A crafted store a million levels deep is refused with its line, not walked recursively.
    std::string crafted = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE";
    for (int i = 0; i < 1000000; ++i)
        crafted += "\\a";
    std::ofstream(reg.file(), std::ios::binary | std::ios::trunc) << crafted << "]\n\"v\"=\"x\"\n";
    // The reader must give up while it is still counting levels. A tree this deep, if it were
    // built, could exhaust the stack as soon as something recursed through it.
    EXPECT_EQ(reg.queryValue("a", "v", v), RegStatus::IoError);
    EXPECT_NE(Registry::lastError().find("line 3: key nested deeper than 512 levels"), std::string::npos)
        << Registry::lastError();
    // The store on disk is still corrupt here, yet the answer is BadName: the text is checked
    // before the store is read. Valid text gets past that check in the next call and then meets
    // the corrupt store, hence IoError.
    EXPECT_EQ(reg.importText(crafted), RegStatus::BadName);
    EXPECT_EQ(reg.importText(atLimit), RegStatus::IoError) << "the corrupt store stays untouched";
}

// A store with one key "Wide" of `count` subkeys "Sub<i>", each with a DWORD "n" = i.
std::string wideStore(int count) {
    std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Wide]\n\n";
    // Eight hex digits and the terminating null; 12345 becomes 00003039.
    char value[9];
    for (int i = 0; i < count; ++i) {
        std::snprintf(value, sizeof value, "%08x", i);
        text += "[HKEY_LOCAL_MACHINE\\Wide\\Sub" + std::to_string(i) + "]\n\"n\"=dword:" + value + "\n\n";
    }
    return text;
}

TEST_F(RegistryTest, KeyWithTwentyThousandSubkeysListsFromOneRead) {
    constexpr int count = 20000;
    // Written as one file, because 20000 single setValue calls would each rewrite the growing
    // store.
    std::ofstream(reg.file(), std::ios::binary) << wideStore(count);
    std::vector<std::pair<std::string, RegValue>> values;
    std::vector<std::string> subkeys;
    // Keeps the faster of two rounds, so one interruption by other load does not decide the
    // result.
    auto best = std::chrono::steady_clock::duration::max();
    for (int round = 0; round < 2; ++round) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(reg.listKey("WIDE", values, subkeys), RegStatus::Ok);
        best = std::min(best, std::chrono::steady_clock::now() - start);
    }
#if !defined(__SANITIZE_ADDRESS__)
    // About 0.1 s here; searching the siblings one by one took 10 s. (The sanitizers' build is too
    // slow and too loaded in CI for a time limit to mean anything.)
    EXPECT_LT(best, std::chrono::seconds(5));
#endif

    // Both rounds filled the same vectors, so a count of 20000 also shows that listKey replaces
    // their content instead of appending to it.
    ASSERT_EQ(subkeys.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(subkeys.front(), "Sub0");
    EXPECT_EQ(subkeys.back(), "Sub19999");
    RegValue v;
    ASSERT_EQ(reg.queryValue("wide\\SUB12345", "n", v), RegStatus::Ok);
    EXPECT_EQ(v.dword, 12345u);
    // Deleting the first of many siblings shifts all the others. The write to the last one and the
    // read after it check that lookup by name still finds the right key.
    ASSERT_EQ(reg.deleteKey("Wide\\Sub0"), RegStatus::Ok);
    ASSERT_EQ(reg.setValue("Wide\\sub19999", "added", dword(7)), RegStatus::Ok);
    ASSERT_EQ(reg.queryValue("Wide\\Sub19999", "added", v), RegStatus::Ok);
    // Sub1 has moved up to index 0.
    EXPECT_EQ(reg.enumSubkey("Wide", 0), "Sub1");
    EXPECT_FALSE(reg.keyExists("Wide\\Sub0"));
    EXPECT_EQ(reg.listKey("Nowhere", values, subkeys), RegStatus::NotFound);
}

TEST_F(RegistryTest, OnlyARegularFileOfBoundedSizeServesAsTheStore) {
    Registry target(root.path() / "target.reg");
    ASSERT_EQ(target.createKey("K"), RegStatus::Ok);
    ASSERT_EQ(target.setValue("K", "v", sz("target")), RegStatus::Ok);
    // Taken before the cases run; the comparison at the end shows that no write went through a
    // link into this file.
    const std::string targetText = readText(target.file());

    // The function puts the unsuitable object at the path it is given, and the reason is the part
    // of the error text by which the store must explain its refusal.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        const char* reason;
    };
    const Case cases[] = {
        {"link to a store", [&](const fs::path& p) { fs::create_symlink(target.file(), p); }, "symbolic link"},
        {"dangling link", [&](const fs::path& p) { fs::create_symlink(root.path() / "none.reg", p); },
         "symbolic link"},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "symbolic link"},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
        {"oversized file",
         [](const fs::path& p) {
             std::ofstream(p) << "REGEDIT4\n";
             // Extends the file to one byte over the limit without writing the data, so the test
             // stays fast. The first line is valid, so only the size can be the reason.
             fs::resize_file(p, kMaxStoreBytes + 1);
         },
         "larger than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path store = root.path() / "store.reg";
        c.make(store);
        // Looks at the path itself and does not follow a link, so the later comparison notices a
        // rename that put a regular file in the link's place.
        const auto type = fs::symlink_status(store).type();
        Registry r(store);
        RegValue v;
        EXPECT_EQ(r.queryValue("K", "v", v), RegStatus::IoError);
        EXPECT_NE(Registry::lastError().find(c.reason), std::string::npos) << Registry::lastError();
        // The write must be refused for the same reason as the read. Each case checks both, since
        // a writer could otherwise replace what the reader declined to open.
        EXPECT_EQ(r.setValue("K", "v", sz("written")), RegStatus::IoError);
        EXPECT_NE(Registry::lastError().find(c.reason), std::string::npos) << Registry::lastError();
        EXPECT_EQ(r.createKey("New"), RegStatus::IoError);
        EXPECT_EQ(fs::symlink_status(store).type(), type) << "the store was replaced";
        // Nothing may be created beside an object that is no regular file. The oversized file is
        // regular, so a lock file is accepted there.
        if (type != fs::file_type::regular) {
            EXPECT_FALSE(fs::exists(fs::path(store).concat(".lock")));
        }
        // Removes the link and not what it points to, which leaves the path free for the next
        // case.
        fs::remove_all(store);
        fs::remove(fs::path(store).concat(".lock"));
    }
    EXPECT_EQ(readText(target.file()), targetText);
    // /dev/zero named directly.
    Registry zero("/dev/zero");
    // This form has no status to return and gives empty text on failure; the form with an output
    // argument below tells the caller why.
    EXPECT_EQ(zero.exportText(), "");
    std::string out;
    EXPECT_EQ(zero.exportText(out), RegStatus::IoError);
}

TEST_F(RegistryTest, WritersLockIsPrivateAndItsWaitBounded) {
    ASSERT_EQ(reg.createKey("K"), RegStatus::Ok);
    const fs::path lockPath = fs::path(reg.file()).concat(".lock");
    struct stat st {};
    // Reads the mode afresh at each call and masks off the file type, so only the permission bits
    // are compared.
    const auto mode = [&] {
        EXPECT_EQ(::stat(lockPath.c_str(), &st), 0);
        return st.st_mode & 07777;
    };

    {
        SCOPED_TRACE("made with umask 0");
        // With the lock file gone, the next write has to make it again.
        fs::remove(lockPath);
        // With no umask to take bits away, the file gets exactly the mode the store asks for, so a
        // careless request would show. The umask belongs to the whole process and is put back
        // right after the call.
        const mode_t old = ::umask(0);
        EXPECT_EQ(reg.setValue("K", "a", dword(1)), RegStatus::Ok);
        ::umask(old);
        EXPECT_EQ(mode(), 0600u);
    }
    {
        SCOPED_TRACE("an older lock file open to others is tightened");
        ::chmod(lockPath.c_str(), 0644);
        EXPECT_EQ(reg.setValue("K", "a", dword(2)), RegStatus::Ok);
        EXPECT_EQ(mode(), 0600u);
    }
    // Only root can switch to another user or give a file away, so this part is left out
    // otherwise.
    if (::geteuid() == 0) {
        SCOPED_TRACE("another user can no longer open it to hold it");
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Exit code 2 means that the user could not be switched, 1 that the lock could be
            // opened or failed for another reason, and 0 that access was denied as expected.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            ::_exit(::open(lockPath.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        SCOPED_TRACE("a lock file of another user is refused, not waited on");
        ASSERT_EQ(::chown(lockPath.c_str(), 65534, 65534), 0);
        // Root could open this file, so the refusal must come from comparing its owner.
        EXPECT_EQ(reg.setValue("K", "a", dword(3)), RegStatus::AccessDenied);
        EXPECT_NE(Registry::lastError().find("belongs to user 65534"), std::string::npos) << Registry::lastError();
        // Cleared away so that the following steps can make a lock file of their own.
        fs::remove(lockPath);
    }
    {
        SCOPED_TRACE("a holder that never lets go");
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t holder = ::fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            // Takes the lock directly, without a store object, and makes the file if the step
            // above removed it. An flock lasts as long as the open file, so it is held until the
            // process ends.
            const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            (void)!::write(ready[1], "x", 1);
            ::pause();
            ::_exit(0);
        }
        char c = 0;
        // Blocks until the holder owns the lock, so the write below is certain to meet it.
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        reg.setLockTimeout(std::chrono::milliseconds(300));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(reg.setValue("K", "a", dword(4)), RegStatus::IoError);
        const auto waited = std::chrono::steady_clock::now() - start;
        // A search from position 0 that must also match there tests that the message begins with
        // this text. It has to name the holder's process id, so that a user can find the process.
        EXPECT_EQ(Registry::lastError().rfind("registry is locked by process " + std::to_string(holder), 0), 0u)
            << Registry::lastError();
        // The write must use up its full 300 ms before it gives up, but then return soon; the
        // upper bound is generous for a loaded machine.
        EXPECT_GE(waited, std::chrono::milliseconds(300));
        EXPECT_LT(waited, std::chrono::seconds(5));
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        ::close(ready[0]);
        ::close(ready[1]);
        // The kernel drops an flock when its holder dies, and waitpid above has made sure that it
        // is dead, so the same store object can write again.
        EXPECT_EQ(reg.setValue("K", "a", dword(5)), RegStatus::Ok);
    }
    {
        SCOPED_TRACE("a folder anyone may change");
        const fs::path open = root.path() / "open";
        fs::create_directory(open);
        ::chmod(open.c_str(), 0777);
        Registry shared(open / "registry.reg");
        // In such a folder other users could rename or replace the store, whatever the mode of the
        // file itself, so the writer refuses to start one there.
        EXPECT_EQ(shared.createKey("K"), RegStatus::AccessDenied);
        EXPECT_NE(Registry::lastError().find("other users"), std::string::npos) << Registry::lastError();
        EXPECT_FALSE(fs::exists(open / "registry.reg"));
        ::chmod(open.c_str(), 01777); // sticky: our own entries stay ours
        EXPECT_EQ(shared.createKey("K"), RegStatus::Ok);
    }
    RegValue v;
    ASSERT_EQ(reg.queryValue("K", "a", v), RegStatus::Ok);
    // The writes of 1, 2 and 5 succeeded, while 3 met the foreign lock file and 4 ran into the
    // timeout. Any other number would mean that a refused write had reached the store or the last
    // one had not.
    EXPECT_EQ(v.dword, 5u);
}

} // namespace
} // namespace tovarin::platform
