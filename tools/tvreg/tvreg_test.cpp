// Tests of the tvreg command: provisioning, queries, errors and an export/import round trip.
#include "tvreg_command.h"

#include "platform/process.h"
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace tovarin::tools {
namespace {

namespace fs = std::filesystem;

// Exercises the tvreg command on throwaway stores. The fixture makes a new temporary directory for
// each test, and its run helper calls tvregMain in process with string streams, so a test sees the
// exit code and both outputs. The last test starts the built program instead, passes data through
// two stores by import and export, and compares the resulting files byte for byte. Commands within
// a test share store files, so their order matters.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Tvreg : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the
        // path can be used only after the call.
        std::string templ = (fs::temp_directory_path() / "tvreg-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir = templ;
        store = dir / "store.reg";
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }
    struct Run {
        int code;
        std::string out, err;
    };
    Run run(std::vector<std::string> args, const std::string& input = {}) {
        // The list is taken by value, so the store option can go in front without touching the
        // caller's copy: {query, K} runs as --file, the store path, query, K.
        args.insert(args.begin(), {"--file", store.string()});
        std::istringstream in(input);
        std::ostringstream out, err;
        const int code = tvregMain(args, in, out, err);
        return {code, out.str(), err.str()};
    }
    fs::path dir, store;
};

TEST_F(Tvreg, SetQueryAndDelete) {
    const std::string key = R"(Software\Scanner\Keyrelay)";
    struct Step {
        std::vector<std::string> args;
        int code;
        std::string out;
    };
    // Each row builds on the store left by the rows above it. 0x10 is stored as a number and
    // printed as decimal 16, "current guid" finds "Current Guid", and a listing gives the values
    // in the order they were set, then subkeys with a trailing backslash. Deleting the key must
    // take its Scan subkey along, which the last row checks.
    const Step steps[] = {
        {{"query", key}, TvregNotFound, ""},
        {{"set", key, "First Load", "dword", "0x10"}, TvregOk, ""},
        {{"set", key, "Current Guid", "sz", "{ABC} x"}, TvregOk, ""},
        {{"set", key, "@", "expand_sz", "%WINDIR%"}, TvregOk, ""},
        {{"set", key + "\\Scan", "Resolution", "REG_DWORD", "300"}, TvregOk, ""},
        {{"query", key, "First Load"}, TvregOk, "16\n"},
        {{"query", key, "current guid"}, TvregOk, "{ABC} x\n"},
        {{"query", key},
         TvregOk,
         "First Load\tREG_DWORD\t16\nCurrent Guid\tREG_SZ\t{ABC} x\n@\tREG_EXPAND_SZ\t%WINDIR%\nScan\\\n"},
        {{"delete", key, "First Load"}, TvregOk, ""},
        {{"query", key, "First Load"}, TvregNotFound, ""},
        {{"delete", key, "First Load"}, TvregNotFound, ""},
        {{"delete", key}, TvregOk, ""},
        {{"query", key + "\\Scan", "Resolution"}, TvregNotFound, ""},
    };
    for (const auto& s : steps) {
        const auto r = run(s.args);
        EXPECT_EQ(r.code, s.code) << s.args[0] << " " << s.args.back() << ": " << r.err;
        EXPECT_EQ(r.out, s.out) << s.args[0] << " " << s.args.back();
    }
}

TEST_F(Tvreg, UsageErrors) {
    // The two numbers probe the dword parser: 12x has a tail after its digits, and 4294967296 is 2
    // to the power 32, one above the largest 32-bit value.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"frobnicate"},
        {"query"},
        {"set", "K", "N", "dword"},
        {"set", "K", "N", "dword", "12x"},
        {"set", "K", "N", "dword", "4294967296"},
        {"set", "K", "N", "binary", "00"},
        {"set", "", "N", "sz", "x"},
        {"export", "a", "b"},
        {"import"},
    };
    for (const auto& args : bad) {
        const auto r = run(args);
        EXPECT_EQ(r.code, TvregUsage) << (args.empty() ? "(none)" : args[0]);
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_NE(run({"frobnicate"}).err.find("Usage: tvreg"), std::string::npos);
    // run would put a path after --file, so the option without its value needs a direct call.
    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(tvregMain({"--file"}, in, out, err), TvregUsage);
    EXPECT_EQ(run({"import", "-"}, "not regedit text").code, TvregUsage);
    EXPECT_EQ(run({"import", (dir / "missing.reg").string()}).code, TvregFailed);
    // /dev/zero never reaches an end, so this returns only if import stops reading by itself.
    const auto endless = run({"import", "/dev/zero"});
    EXPECT_EQ(endless.code, TvregFailed);
    EXPECT_NE(endless.err.find("not imported"), std::string::npos) << endless.err;
}

TEST_F(Tvreg, ReadOnlyAndCorruptStores) {
    ASSERT_EQ(run({"set", "K", "v", "sz", "x"}).code, TvregOk);
    ::chmod(store.c_str(), 0444);
    // Renaming a new file over the store needs only a writable directory, so a command that saves
    // that way must look at the file's own mode to be refused here. TvregDenied and TvregFailed
    // have the same value, so the code alone does not tell a refusal from another file error.
    EXPECT_EQ(run({"set", "K", "v", "sz", "y"}).code, TvregDenied);
    EXPECT_EQ(run({"import", "-"}, "REGEDIT4\n[HKEY_LOCAL_MACHINE\\New]\n").code, TvregDenied);
    EXPECT_EQ(run({"query", "K", "v"}).out, "x\n");
    ::chmod(store.c_str(), 0644);

    std::ofstream(store) << "garbage";
    const auto r = run({"export"});
    EXPECT_EQ(r.code, TvregFailed);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("line 1: the text does not begin with REGEDIT4"), std::string::npos) << r.err;

    // A store in place of which stands a link is named as such, and the link is left alone.
    fs::remove(store);
    // The target is a well-formed store holding K, which leaves the link itself as the reason for
    // the commands to fail.
    std::ofstream(dir / "real.reg") << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\K]\n\"v\"=\"x\"\n";
    fs::create_symlink(dir / "real.reg", store);
    for (const auto& args : {std::vector<std::string>{"query", "K"}, {"set", "K", "v", "sz", "y"}}) {
        const auto linked = run(args);
        EXPECT_EQ(linked.code, TvregFailed);
        EXPECT_NE(linked.err.find("is a symbolic link"), std::string::npos) << linked.err;
    }
    EXPECT_TRUE(fs::is_symlink(store));
}

TEST_F(Tvreg, ProgramRoundTripsEachValueType) {
    // Run as a program, the way users and scripts provision a store.
    const fs::path input = dir / "input.reg";
    std::ofstream(input, std::ios::binary)
        << "REGEDIT4\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Brimvale\\TWAIN]\r\n"
           "\"SUPPORTSWCALI\"=dword:00000001\r\n"
           "\"SAVEPATH\"=\"C:\\\\temp\\\\ \\\"q\\\"\"\r\n"
           "\"DSLOC\"=hex(2):25,57,49,4e,44,49,52,25,2f,74,77,61,69,6e,5f,33,32,2f,\\\r\n"
           "  64,73,2e,69,6e,69,00\r\n"
           "\"Lines\"=hex(1):61,0a,62,00\r\n"
           "@=\"default\"\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Empty]\r\n";
    const fs::path first = dir / "first.reg", second = dir / "second.reg";
    const fs::path storeA = dir / "a.reg", storeB = dir / "b.reg";
    const std::string tvreg = TVREG_BINARY;
    const std::vector<std::vector<std::string>> commands = {
        {tvreg, "--file", storeA.string(), "import", input.string()},
        {tvreg, "--file", storeA.string(), "export", first.string()},
        {tvreg, "--file", storeB.string(), "import", first.string()},
        {tvreg, "--file", storeB.string(), "export", second.string()},
    };
    for (const auto& argv : commands) {
        const auto r = platform::runProcess(argv);
        // Stop at the first failure, since the next command reads the file this one writes.
        ASSERT_TRUE(r.started) << r.error;
        ASSERT_EQ(r.exitCode, 0) << argv[3];
    }
    // Equal exports show that a second pass changes nothing. The input is not compared, as its
    // layout, such as the continued hex line, need not be what export writes.
    EXPECT_EQ(readText(first), readText(second));
    EXPECT_EQ(readText(storeB), readText(first));

    // Two exports could agree and still have lost the same thing, so types and contents are also
    // read back through Registry.
    platform::Registry b(storeB);
    platform::RegValue v;
    const std::string twain = R"(Software\Brimvale\TWAIN)";
    ASSERT_EQ(b.queryValue(twain, "SUPPORTSWCALI", v), platform::RegStatus::Ok);
    EXPECT_EQ(v.type, platform::RegType::Dword);
    EXPECT_EQ(v.dword, 1u);
    ASSERT_EQ(b.queryValue(twain, "SAVEPATH", v), platform::RegStatus::Ok);
    EXPECT_EQ(v.text, R"(C:\temp\ "q")");
    ASSERT_EQ(b.queryValue(twain, "DSLOC", v), platform::RegStatus::Ok);
    EXPECT_EQ(v.type, platform::RegType::ExpandSz);
    EXPECT_EQ(v.text, "%WINDIR%/twain_32/ds.ini");
    ASSERT_EQ(b.queryValue(twain, "Lines", v), platform::RegStatus::Ok);
    EXPECT_EQ(v.type, platform::RegType::Sz);
    EXPECT_EQ(v.text, "a\nb");
    ASSERT_EQ(b.queryValue(twain, "", v), platform::RegStatus::Ok);
    EXPECT_EQ(v.text, "default");
    EXPECT_TRUE(b.keyExists(R"(Software\Empty)"));

    const auto help = platform::runProcess({tvreg, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    const auto bad = platform::runProcess({tvreg, "nonsense"});
    EXPECT_EQ(bad.exitCode, TvregUsage);
}

} // namespace
} // namespace tovarin::tools
