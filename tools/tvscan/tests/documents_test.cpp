// tvscan collecting a feeder batch into one multi-page TIFF or one PDF.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Runs the tvscan executable through the shell on a virtual feeder and judges the TIFF and PDF
// files it leaves with other programs: tiffinfo, pdfinfo, pdfimages and a Python script. The
// fixture points tvscan's locations at a per-process directory through environment variables,
// which the child processes inherit, so they have to be set before a scan starts. Commands are
// judged by the text they print and the files they write, because exit statuses are dropped here.
std::string Capture(const std::string& command) {
    std::string out;
    // A failed popen gives the same empty string as a silent command, so a tool that is not
    // installed shows up as a failed text search in the test.
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        // A line longer than 511 characters arrives in pieces, which the appending joins again.
        while (std::fgets(buf, sizeof buf, p) != nullptr)
            out += buf;
        ::pclose(p);
    }
    return out;
}

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened yields an empty string, not an error.
    s << in.rdbuf();
    return s.str();
}

class Documents : public ::testing::Test {
  protected:
    // Private locations for the tvscan runs; the test process's own are given back afterwards.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tvscan-documents-" + std::to_string(::getpid()));
        // Tests in one process share this name, so each starts by clearing what an earlier one may
        // have left.
        fs::remove_all(dir_);
        for (const char* sub : {"home", "dev", "run", "tmp", "out"})
            fs::create_directories(dir_ / sub);
        set("TOVARIN_HOME", dir_ / "home");
        set("TOVARIN_DEVICE_DIR", dir_ / "dev");
        set("TOVARIN_SYSTEM_DIR", dir_ / "home");
        set("XDG_RUNTIME_DIR", dir_ / "run");
        set("TMPDIR", dir_ / "tmp");
    }
    void TearDown() override {
        // Entries are replayed oldest first, which restores the original values only while each
        // name is set once per test.
        for (const auto& [name, old] : saved_) {
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        fs::remove_all(dir_);
    }
    void set(const std::string& name, const fs::path& value) {
        const char* old = std::getenv(name.c_str());
        // The old value is copied before setenv, which may invalidate getenv's pointer; nullopt
        // marks a name to be unset again.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;

    // Runs tvscan on a three-sheet virtual feeder, verifying every page against its document.
    std::string scan(const std::vector<std::string>& args) {
        std::string command = std::string(TVSCAN_PROGRAM) + " --library " + SCANLINK32_LIBRARY +
                              " --no-progress --verify --virtual TR5200D:sheets=3,duplex=0 -s feeder -r 100";
        // Single quotes carry blanks and %d through the shell unchanged; an argument must not
        // contain a single quote itself.
        for (const auto& a : args)
            command += " '" + a + "'";
        return Capture(command + " 2>&1");
    }
    // Pillow's view of a file: "mode width height xdpi ydpi frames profile" and the first frame's pixels.
    std::pair<std::string, std::string> read(const fs::path& file) {
        // Calls share this base name, so the contents are returned as strings, not as paths.
        const fs::path out = dir_ / "read";
        Capture(std::string(PILLOW_PYTHON) + " " + READ_BACK_SCRIPT + " '" + file.string() + "' '" +
                out.string() + "'");
        return {Slurp(out.string() + ".txt"), Slurp(out.string() + ".raw")};
    }
    fs::path dir_;
};

TEST_F(Documents, ABatchBecomesOneMultiPageTiff) {
    const fs::path tif = dir_ / "out" / "batch.tif";
    const std::string out = scan({"-m", "grey", "-o", tif.string()});
    EXPECT_NE(out.find("verify: all 3 pages equal the documents"), std::string::npos) << out;
    ASSERT_TRUE(fs::exists(tif)) << out;
    EXPECT_FALSE(fs::exists(tif.string() + ".part"));
    const auto [head, pixels] = read(tif);
    std::istringstream fields(head);
    std::string mode;
    int width = 0, height = 0, xdpi = 0, ydpi = 0, frames = 0;
    // Extraction stops before the profile field, which this test does not need.
    fields >> mode >> width >> height >> xdpi >> ydpi >> frames;
    EXPECT_EQ(frames, 3) << head;
    // The first frame is the page a single-page scan of the first sheet gives.
    const fs::path single = dir_ / "out" / "single.png";
    // A new run begins again at sheet 1, and -n 1 ends it after that page.
    scan({"-m", "grey", "-n", "1", "-o", single.string()});
    EXPECT_TRUE(read(single).second == pixels) << "first page differs from a scan of sheet 1 alone";

    // Deflated with the predictor at the level --compression names; bi-level pages in Group 4.
    const std::string info = Capture("tiffinfo '" + tif.string() + "' 2>&1");
    EXPECT_NE(info.find("Compression Scheme: AdobeDeflate"), std::string::npos) << info;
    EXPECT_NE(info.find("Predictor: horizontal differencing"), std::string::npos) << info;
    const fs::path best = dir_ / "out" / "best.tif";
    scan({"-m", "grey", "--compression", "best", "-o", best.string()});
    // Both files hold the same three pages, so only the compression setting can make one smaller.
    EXPECT_LT(fs::file_size(best), fs::file_size(tif));
    const fs::path lineart = dir_ / "out" / "lineart.tif";
    scan({"-m", "lineart", "-o", lineart.string()});
    EXPECT_NE(Capture("tiffinfo '" + lineart.string() + "' 2>&1").find("Compression Scheme: CCITT Group 4"),
              std::string::npos);
}

TEST_F(Documents, PdfPutsTheBatchInOneFileAndNumberedPatternsStillSplit) {
    const fs::path pdf = dir_ / "out" / "batch.pdf";
    // The name is given without an extension; -f pdf makes it batch.pdf.
    const std::string out = scan({"-m", "lineart", "-f", "pdf", "-o", (dir_ / "out" / "batch").string()});
    EXPECT_NE(out.find("verify: all 3 pages equal the documents"), std::string::npos) << out;
    const std::string info = Capture("pdfinfo '" + pdf.string() + "'");
    // The blanks are pdfinfo's column padding and must match exactly.
    EXPECT_NE(info.find("Pages:           3"), std::string::npos) << info;
    EXPECT_NE(Capture("pdfimages -list '" + pdf.string() + "'").find("ccitt"), std::string::npos);

    // With %d in the pattern the same batch becomes page-1.pdf to page-3.pdf, one page each.
    scan({"-f", "pdf", "-o", (dir_ / "out" / "page-%d").string()});
    for (int i = 1; i <= 3; ++i)
        EXPECT_NE(
            Capture("pdfinfo '" + (dir_ / "out" / ("page-" + std::to_string(i) + ".pdf")).string() + "'")
                .find("Pages:           1"),
            std::string::npos)
            << i;
}

} // namespace
