// A virtual bus served by a tvemu child and a copy of fwloader in its own folder.
#pragma once

#include "test_support.h"
#include "tvemu/child.h"
#include "updater/aspi_channel.h"
#include "updater/firmware_image.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tovarin::updater::testing {

// Gives each test a private folder with a copy of fwloader, a virtual bus served by a child
// process, and helpers to see what happened on that bus. Locations and the completion mode are
// passed through environment variables, which the programs started here and the ASPI manager in
// the test process both see. A test constructs the fixture, calls serve, runs the program, and
// then reads the server's log or the flash itself. The log is parsed afresh on each call, so it
// shows the traffic up to that moment.
struct LoggedCommand {
    int bus = 0;
    int target = 0;
    std::vector<std::uint8_t> cdb;
    std::size_t moved = 0;
    bool ok = false;
};

class TvemuFixture {
public:
    explicit TvemuFixture(bool async) {
        std::filesystem::create_directories(folder.path() / "dev");
        std::filesystem::create_directories(program());
        setenv("TOVARIN_DEVICE_DIR", (folder.path() / "dev").c_str(), 1);
        setenv("TOVARIN_SYSTEM_DIR", FWLOADER_LIB_DIR, 1);
        if (async) setenv("TOVARIN_ASPI_ASYNC", "1", 1);
        else unsetenv("TOVARIN_ASPI_ASYNC");
        std::filesystem::copy_file(FWLOADER_PATH, program() / "fwloader");
        // The content is a placeholder and not an image: the tests expect the built-in image in
        // the flash even with this file in place.
        writeProgramFile("TR5200D_134.scc", "firmware data file");
    }
    ~TvemuFixture() {
        // The server is stopped before the folder that holds its log and devices is deleted.
        server.reset();
        unsetenv("TOVARIN_ASPI_ASYNC");
    }

    // Starts the server with `args` (bus and device options); false when it did not come up.
    bool serve(std::vector<std::string> args) {
        args.insert(args.end(), {"--log", (folder.path() / "log").string()});
        std::string error;
        server = tvemu::ServerProcess::start(TVEMU_PATH, args, error);
        // The failure is recorded here with the reason; callers wrap serve in ASSERT_TRUE to stop
        // the test as well.
        if (!server) ADD_FAILURE() << "tvemu: " << error;
        return server != nullptr;
    }

    [[nodiscard]] std::filesystem::path program() const { return folder.path() / "prog"; }
    void writeProgramFile(const std::string& name, const std::string& content) const {
        std::ofstream(program() / name, std::ios::binary) << content;
    }

    struct Run {
        int exitCode = -1;
        std::string out;
        std::string err;
    };
    // Runs the copied fwloader (or `binary`) with `args`, collecting its output.
    Run runProgram(const std::vector<std::string>& args, const std::filesystem::path& binary = {}) const {
        const auto out = folder.path() / "out.txt";
        const auto err = folder.path() / "err.txt";
        // The shell takes the binary as $0 and the arguments as "$@", so none of them needs
        // quoting. Because of exec the exit code is the program's own. The output paths travel in
        // OUT and ERR.
        std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" >\"$OUT\" 2>\"$ERR\"",
                                         binary.empty() ? (program() / "fwloader").string() : binary.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        setenv("OUT", out.c_str(), 1);
        setenv("ERR", err.c_str(), 1);
        const auto result = platform::runProcess(argv);
        Run run;
        run.exitCode = result.started ? result.exitCode : -1;
        run.out = folder.read("out.txt");
        run.err = folder.read("err.txt");
        return run;
    }

    // The server's command log.
    [[nodiscard]] std::vector<LoggedCommand> log() const {
        std::vector<LoggedCommand> commands;
        std::istringstream in(folder.read("log"));
        std::string line;
        while (std::getline(in, line)) {
            LoggedCommand c;
            const auto colon = line.find(": ");
            // Lines that do not name a bus and target, or have no colon, are not commands and are
            // skipped. The first word is read but not counted, hence 2.
            if (std::sscanf(line.c_str(), "%*s bus %d target %d", &c.bus, &c.target) != 2 ||
                colon == std::string::npos)
                continue;
            std::istringstream words(line.substr(colon + 2));
            std::string word;
            // The command bytes end at the first word that is not a two-character hex byte. An
            // arrow also has two characters, but its dash fails the digit test.
            while (words >> word && word.size() == 2 && std::isxdigit(static_cast<unsigned char>(word[0])))
                c.cdb.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
            c.ok = line.find("-> ok status 0x00") != std::string::npos;
            const auto moved = line.find(" moved ");
            if (moved != std::string::npos) c.moved = std::stoul(line.substr(moved + 7));
            commands.push_back(c);
        }
        return commands;
    }

    // The scanner's flash block of type 2, read back through the ASPI manager.
    [[nodiscard]] static std::vector<std::uint8_t> readFlash(std::uint8_t adapter, std::uint8_t target) {
        AspiChannel channel;
        if (((channel.AspiOpen() >> 8) & 0xFF) != 1) return {};
        channel.select(adapter, target);
        std::array<std::uint8_t, 40> info{};
        // This read is logged too, so a test that counts information reads must call flashTraffic
        // before readFlash.
        if (channel.ReadData(info.data(), 40, 0x6A) != 0) return {}; // also rewinds the flash cursors
        std::vector<std::uint8_t> flash(0x30000);
        for (std::uint32_t offset = 0; offset < flash.size();) {
            // 0x30000 is 196608 bytes: six pieces of 32767 and a last one of 6.
            const std::uint32_t piece = std::min<std::uint32_t>(0x7FFF, static_cast<std::uint32_t>(flash.size()) - offset);
            // The length is stored high byte first in bytes 6 to 8, so 32767 becomes 00 7F FF. No
            // offset is sent; the scanner continues from its own cursor.
            const std::array<std::uint8_t, 10> cdb{0x28, 0, 0x6B, 0, 0, 2, static_cast<std::uint8_t>(piece >> 16),
                                                   static_cast<std::uint8_t>(piece >> 8),
                                                   static_cast<std::uint8_t>(piece), 0};
            if (channel.ExecScsi(cdb, flash.data() + offset, piece, kDataIn) != 0) return {};
            offset += piece;
        }
        return flash;
    }

    static std::vector<std::uint8_t> expectedFlash() {
        // The first 16 bytes of the image are not written to the flash. The remaining 184456 are
        // followed by 12152 zeros.
        std::vector<std::uint8_t> flash(FirmwareImage().begin() + 16, FirmwareImage().end());
        flash.resize(0x30000, 0);
        return flash;
    }

    // Flash information reads and flash data writes in the log, with the lengths written.
    struct FlashTraffic {
        int infoReads = 0;
        std::vector<std::size_t> writes;
        int accepted = 0;
    };
    [[nodiscard]] FlashTraffic flashTraffic() const {
        FlashTraffic t;
        for (const auto& c : log()) {
            if (c.cdb.size() == 10 && c.cdb[0] == 0x28 && c.cdb[2] == 0x6A) ++t.infoReads;
            if (c.cdb.size() == 10 && c.cdb[0] == 0x2A && c.cdb[2] == 0x86) {
                // The length is the one requested in the command, so a write that failed or hung
                // is listed here but not counted as accepted.
                t.writes.push_back(static_cast<std::size_t>(c.cdb[6] << 16 | c.cdb[7] << 8 | c.cdb[8]));
                t.accepted += c.ok;
            }
        }
        return t;
    }

    // Declared first so that it is taken before the folder is made and released after everything
    // else is gone.
    InstanceLock serial;
    TempFolder folder;
    std::unique_ptr<tvemu::ServerProcess> server;
};

} // namespace tovarin::updater::testing
