// The technicians' service mode: NVM record as named fields, NVM test, flash, PRNU and edge data.
#include "service_mode.h"

#include "scanlink32.h"

#include "tools/driver_api.h"
#include "tools/exit_codes.h"

#include <cerrno>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <type_traits>

namespace tovarin::tvservice {
namespace {

// An unscoped enum, so that the methods below can return its values as plain int exit codes.
enum Exit : int {
    kOk = tools::kExitDone,
    kFailed = tools::kExitFailed,
    kUsage = tools::kExitUsage,
    kNoScanner = tools::kExitNoScanner,
    kBusy = tools::kExitBusy,
    kScannerError = tools::kExitScannerError,
    kFileError = tools::kExitFileError,
};

// How messages name the program: "tvservice", or "tvscan service" inside tvscan.
std::string gProgram = "tvservice";
// The pointer is into gProgram's own buffer, so it holds until the name is assigned again;
// runServiceMode does that first, before any message is printed.
const char* program() { return gProgram.c_str(); }

// The calls the service mode needs; the others are bound when present.
const std::vector<std::string> kServiceCalls = {
    "InitializeDriver", "InitializeScanner", "TerminateDriver", "GetScannerAbility", "GetScannerAbilityEx",
    "SetScanParameter", "GetScannerStatusEx", "ReadNVMData",    "WriteNVMData",      "TestNVM",
    "ReadFlashRAMInfo", "ReadFlashRAMData",   "GetRawDataInfo", "SendEdgeData"};

using ServiceApi = tools::DriverApi;

// One field of the NVM record as the service mode names it.
struct NvmField {
    // Printed by nvm-read and matched by nvm-write, so a change here changes both.
    const char* name;
    std::size_t offset;
    std::size_t size; // 1, 2, 4, or 24 for the block printed in hex
};

// The fields follow each other without gaps, each offset being the previous offset plus its size:
// 46 + 24 = 70, 70 + 2 = 72, 72 + 1 = 73. The last ends at byte 85. Several 4-byte fields start at
// odd offsets, so values are copied bytewise and not read through a cast pointer.
constexpr std::array<NvmField, 26> kNvmFields{{
    {"dword0", 0, 4},
    {"dword4", 4, 4},
    {"dword8", 8, 4},
    {"dword12", 12, 4},
    {"FBLeading", 16, 2},
    {"FBLeftSide", 18, 2},
    {"ADF_Leading", 20, 2},
    {"ADF_Side", 22, 2},
    {"ADF_ReverseLeading", 24, 2},
    {"ADF_ReverseSide", 26, 2},
    {"month", 28, 2},
    {"day", 30, 2},
    {"year", 32, 2},
    {"word34", 34, 2},
    {"word36", 36, 2},
    {"word38", 38, 2},
    {"word40", 40, 2},
    {"word42", 42, 2},
    {"byte44", 44, 1},
    {"byte45", 45, 1},
    {"block46", 46, 24},
    {"word70", 70, 2},
    {"byte72", 72, 1},
    {"dword73", 73, 4},
    {"dword77", 77, 4},
    {"dword81", 81, 4},
}};

// Matches the exact name, case included. The result points into the constant table and stays valid
// for the whole run; it is null for an unknown name.
const NvmField* findField(std::string_view name)
{
    for (const NvmField& f : kNvmFields)
        if (name == f.name)
            return &f;
    return nullptr;
}

// Copies the field into the low bytes of a zeroed value, so the bytes 34 12 of a 2-byte field give
// 0x1234. The field may have at most 4 bytes: the 24-byte block would overrun v, and printRecord
// handles it before calling here.
std::uint32_t getValue(const std::uint8_t* record, const NvmField& f)
{
    std::uint32_t v = 0;
    std::memcpy(&v, record + f.offset, f.size); // host order, little-endian
    return v;
}

// Takes decimal or 0x hexadecimal with an optional leading minus, and the whole text must be used
// up: "-0x10" gives -16, while "12a", "-" and an empty text give nothing. Range checks are left to
// the callers, which know the width of the target.
std::optional<std::int64_t> parseNumber(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    int base = 10;
    // std::from_chars does not accept the 0x prefix itself, so it is cut off here. A bare "0x" is
    // too short for this branch and fails below, where decimal parsing stops at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return negative ? -v : v;
}

// Reads exactly two digits for each byte, so 24 bytes need 48 characters, without separators or a
// prefix.
std::optional<std::vector<std::uint8_t>> parseHex(std::string_view text, std::size_t size)
{
    if (text.size() != 2 * size)
        return std::nullopt;
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) {
        const auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, out[i], 16);
        // The end test catches a bad second digit: for "1g" the parser succeeds on the "1" but
        // stops one character early.
        if (ec != std::errc() || end != text.data() + 2 * i + 2)
            return std::nullopt;
    }
    return out;
}

void printRecord(const std::uint8_t* record)
{
    for (const NvmField& f : kNvmFields) {
        // The block is wider than getValue can return. It is printed as 48 digits in record order,
        // the form nvm-write takes back.
        if (f.size == 24) {
            std::printf("%-19s= ", f.name);
            for (std::size_t i = 0; i < 24; ++i)
                std::printf("%02x", record[f.offset + i]);
            std::printf("\n");
            continue;
        }
        const std::uint32_t v = getValue(record, f);
        // The edge offsets are signed pixel counts.
        if (f.offset >= 16 && f.offset <= 26)
            std::printf("%-19s= %d\n", f.name, static_cast<std::int16_t>(v));
        else
            std::printf("%-19s= %u\n", f.name, v);
    }
}

// One FIELD=VALUE of nvm-write, as the bytes of the field in host order.
struct Change {
    // Points into kNvmFields; bytes has exactly field->size entries, which nvmWrite relies on when
    // it copies them at the field's offset.
    const NvmField* field;
    std::vector<std::uint8_t> bytes;
};

// Parses every assignment; false with the reason printed on the first bad one.
bool parseChanges(const std::vector<std::string>& assignments, std::vector<Change>& changes)
{
    for (const std::string& a : assignments) {
        const auto eq = a.find('=');
        // Splits at the first '='. Without one the lookup is skipped, so both a missing '=' and an
        // unknown name end in the same message.
        const NvmField* f = eq == std::string::npos ? nullptr : findField(std::string_view(a).substr(0, eq));
        if (f == nullptr) {
            std::fprintf(stderr, "%s: \"%s\" is not FIELD=VALUE with a field of nvm-read\n", program(), a.c_str());
            return false;
        }
        const std::string_view text = std::string_view(a).substr(eq + 1);
        Change c{f, {}};
        if (f->size == 24) {
            const auto hex = parseHex(text, 24);
            if (!hex) {
                std::fprintf(stderr, "%s: %s takes 48 hexadecimal digits\n", program(), f->name);
                return false;
            }
            c.bytes = *hex;
        } else {
            const auto v = parseNumber(text);
            // The edge offsets may be negative, yet keep the upper limit of their 2 bytes. So -5
            // and 65531 are both accepted for FBLeading and store the same bytes, which nvm-read
            // shows as -5.
            const std::int64_t low = (f->offset >= 16 && f->offset <= 26) ? -32768 : 0;
            const std::int64_t high = f->size == 4 ? 0xFFFFFFFFLL : f->size == 2 ? 0xFFFF : 0xFF;
            if (!v || *v < low || *v > high) {
                std::fprintf(stderr, "%s: bad value for %s: %s\n", program(), f->name, std::string(text).c_str());
                return false;
            }
            // The conversion wraps modulo 2^32, so -5 becomes 0xFFFFFFFB. Copying the low 2 bytes
            // then gives FB FF, the 16-bit form of -5 in little-endian order.
            const auto u = static_cast<std::uint32_t>(*v);
            c.bytes.resize(f->size);
            std::memcpy(c.bytes.data(), &u, f->size);
        }
        // Keeps the order of the command line, which decides the result when a field is named
        // twice.
        changes.push_back(std::move(c));
    }
    return true;
}

// Runs one service command at a time on a driver library that is already loaded. open() has to
// succeed first, because it starts the driver and fills ability_, which prnu() reads. The methods
// treat a driver result of 1 as success, print their own messages and return an Exit value. The
// library is only referenced, so it must outlive this object, and shutting the driver down is left
// to runServiceMode.
class Service {
public:
    explicit Service(ServiceApi& api) : api_(api) {}

    int open()
    {
        // The scanner is initialized only if the driver was; the short circuit skips the second
        // call after a first failure, so the status read below belongs to the call that failed.
        if (api_.InitializeDriver() != 1 || api_.InitializeScanner() != 1) {
            const std::uint32_t code = api_.status();
            if (code == 162) {
                std::fprintf(stderr, "%s: the scanner is busy: another program is using it (status 162)\n", program());
                return kBusy;
            }
            std::fprintf(stderr, "%s: no scanner found (status %u)\n", program(), code);
            return kNoScanner;
        }
        if (api_.GetScannerAbility(&ability_) != 1)
            return fail("reading the scanner's abilities");
        AbilityRecordEx ex{};
        if (ability_.ExtendedAvailable != 0)
            api_.GetScannerAbilityEx(&ex);
        return kOk;
    }

    // Call it straight after the failed driver call, before another call can change the status.
    // The text must read well before "failed". Status 162 becomes the busy exit code, as in
    // open(), and other codes count as scanner errors.
    int fail(const char* what) const
    {
        const std::uint32_t code = api_.status();
        std::fprintf(stderr, "%s: %s failed (status %u)\n", program(), what, code);
        return code == 162 ? kBusy : kScannerError;
    }

    int nvmRead()
    {
        NVMRecord record{};
        if (api_.ReadNVMData(&record) != 1)
            return fail("reading the NVM record");
        std::printf("NVM record read\n");
        // The table addresses fields by byte offset, so the record is handed over as raw bytes.
        printRecord(reinterpret_cast<const std::uint8_t*>(&record));
        return kOk;
    }

    // Reads, patches and writes the whole record, since the driver call takes a complete one.
    // Fields not named keep the values just read; starting from the zeroed record instead would
    // wipe them.
    int nvmWrite(const std::vector<Change>& changes)
    {
        NVMRecord record{};
        auto* bytes = reinterpret_cast<std::uint8_t*>(&record);
        if (api_.ReadNVMData(&record) != 1)
            return fail("reading the NVM record");
        // Applied in order, so with "month=1 month=2" the last one wins and 2 is written.
        for (const Change& c : changes)
            std::memcpy(bytes + c.field->offset, c.bytes.data(), c.bytes.size());
        if (api_.WriteNVMData(&record) != 1)
            return fail("writing the NVM record");
        std::printf("NVM record written\n");
        // Shows the record as it was sent; it is not read back from the scanner.
        printRecord(bytes);
        return kOk;
    }

    int nvmTest()
    {
        if (api_.TestNVM() != 1) {
            std::printf("NVM test failed; the previous record was written back\n");
            // Adds the driver's status on stderr, next to the verdict on stdout, and picks the
            // exit code.
            return fail("the NVM test");
        }
        std::printf("NVM test passed; the previous record was written back\n");
        return kOk;
    }

    // Serves both the flash-info command and flashDump, which wants the sizes without the
    // printout. sizesOut is written only on success.
    int flashInfo(std::array<std::uint32_t, 8>* sizesOut = nullptr, bool print = true)
    {
        std::uint8_t info[40]{};
        if (api_.ReadFlashRAMInfo(info) != 1)
            return fail("reading the flash information");
        std::array<std::uint32_t, 8> sizes{};
        // The sizes are eight 4-byte values starting at byte 2, so block 3 is at 2 + 12 = 14 and
        // the last ends at byte 34 of the 40. They are not aligned to 4 bytes in the buffer, hence
        // the copy.
        for (std::size_t i = 0; i < 8; ++i)
            std::memcpy(&sizes[i], info + 2 + 4 * i, 4);
        if (sizesOut != nullptr)
            *sizesOut = sizes;
        if (print) {
            std::printf("flash information\n");
            for (std::size_t i = 0; i < 8; ++i)
                std::printf("  block %zu: %u bytes\n", i, sizes[i]);
        }
        return kOk;
    }

    // Reads the block sizes even when a count is given, so a failure there ends the dump before
    // any block is read.
    int flashDump(std::uint8_t type, std::optional<std::uint32_t> count, const std::string& file)
    {
        std::array<std::uint32_t, 8> sizes{};
        if (const int r = flashInfo(&sizes, false); r != kOk)
            return r;
        // A given count takes precedence over the block's size. Types from 8 up have no entry in
        // the size table and yield 0, so they can be dumped only with a count.
        const std::uint32_t n = count.value_or(type < 8 ? sizes[type] : 0);
        if (n == 0) {
            std::fprintf(stderr, "%s: flash block %u is empty; give a byte count\n", program(), type);
            return kUsage;
        }
        std::vector<std::uint8_t> data(n);
        if (api_.ReadFlashRAMData(data.data(), n, type) != 1)
            return fail("reading the flash block");
        // Opened only after the block has been read, so a failed read leaves an existing file as
        // it was.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        // Buffered data may reach the disk only now. Closing before the test lets one check cover
        // a failed open, write or final flush.
        out.close();
        if (!out) {
            std::fprintf(stderr, "%s: %s: cannot write: %s\n", program(), file.c_str(), std::strerror(errno));
            return kFileError;
        }
        std::printf("flash block %u: %u bytes written to %s\n", type, n, file.c_str());
        return kOk;
    }

    int prnu(std::optional<bool> feeder)
    {
        // Without an argument the flatbed is used if it has a width, otherwise the feeder.
        const bool useFeeder = feeder.value_or(ability_.FlatbedWidth == 0);
        // The analysis takes its range from the paper path of the stored scan parameters.
        AP ap{};
        ap.Width = useFeeder ? ability_.FeederWidth : ability_.FlatbedWidth;
        ap.Length = 300;
        ap.PixelNum = ap.Width;
        ap.LineNum = 300;
        ap.ScanMode = 2;
        ap.ScanMethod = useFeeder ? 1 : 0;
        ap.BitsPerPixel = 8;
        ap.ScanSpeed = 1;
        ap.HTPatternNo = 1;
        ap.Highlight = 255;
        ap.XResolution = 300;
        ap.YResolution = 300;
        // Tested before the driver gets the parameters. It catches a source asked for by name that
        // the scanner lacks, and also a scanner that reports neither width.
        if (ap.Width == 0) {
            std::fprintf(stderr, "%s: this scanner has no %s\n", program(), useFeeder ? "feeder" : "flatbed");
            return kUsage;
        }
        if (api_.SetScanParameter(&ap) != 1)
            return fail("setting the paper path");
        std::uint8_t record[40]{};
        const int result = api_.GetRawDataInfo(record);
        // Joins two bytes, low byte first: 0x2C followed by 0x01 gives 300.
        const auto u16 = [&](std::size_t at) { return static_cast<unsigned>(record[at] | (record[at + 1] << 8)); };
        if (result != 1)
            return fail("the PRNU analysis");
        std::uint32_t state = 0;
        std::memcpy(&state, record, 4);
        std::printf("PRNU analysis of the %s (record state %u)\n", useFeeder ? "feeder" : "flatbed", state);
        std::printf("           red  green   blue\n");
        const char* rows[5] = {"maximum", "at pixel", "minimum", "at pixel", "average"};
        // The record holds groups of three 16-bit values, one each for red, green and blue: maxima
        // at 4, minima at 10, averages at 16, then the pixel positions of the maxima at 22 and of
        // the minima at 28. The order here prints each position below its value. The blue position
        // of the maximum, for example, is at 22 + 4 = 26.
        const std::size_t offsets[5] = {4, 22, 10, 28, 16};
        for (int r = 0; r < 5; ++r)
            std::printf("%-8s %6u %6u %6u\n", rows[r], u16(offsets[r]), u16(offsets[r] + 2), u16(offsets[r] + 4));
        return kOk;
    }

    // Fills only the pair that belongs to the side and leaves the others zero; the side number
    // goes to the driver along with the record. runServiceMode passes 0 for the flatbed, 1 for the
    // front and 5 for the rear, which lands in the default case.
    int edge(int side, std::int16_t leading, std::int16_t sideEdge)
    {
        EdgeRecord e{};
        switch (side) {
        case 0:
            e.FBLeading = leading;
            e.FBLeftSide = sideEdge;
            break;
        case 1:
            e.ADF_Leading = leading;
            e.ADF_Side = sideEdge;
            break;
        default:
            e.ADF_ReverseLeading = leading;
            e.ADF_ReverseSide = sideEdge;
            break;
        }
        if (api_.SendEdgeData(&e, side) != 1)
            return fail("sending the edge data");
        std::printf("edge data sent: side %d leading %d side %d (pixels)\n", side, leading, sideEdge);
        return kOk;
    }

private:
    ServiceApi& api_;
    AbilityRecord ability_{};
};

} // namespace

// Takes the name as a parameter, so the text can be built before or without setting gProgram. The
// exit code table at the end is the shared one from the tools.
std::string serviceUsage(const std::string& programName)
{
    return "Usage: " + programName + " [--library PATH] COMMAND [ARGUMENTS]\n"
           "Service commands for technicians, on the scanner the driver finds.\n"
           "  nvm-read                       print the NVM record, one field a line\n"
           "  nvm-write FIELD=VALUE ...      change fields of the NVM record (names as nvm-read\n"
           "                                 prints them; block46 takes 48 hex digits)\n"
           "  nvm-test                       test the NVM; the previous record is written back\n"
           "  flash-info                     print the flash block sizes\n"
           "  flash-dump TYPE FILE [COUNT]   write COUNT bytes (default: the block's size) of flash\n"
           "                                 block TYPE to FILE\n"
           "  prnu [flatbed|feeder]          run the PRNU analysis and print its record (default: the\n"
           "                                 flatbed when there is one); the calibration files go to\n"
           "                                 the calibration folder\n"
           "  edge flatbed|front|rear LEADING SIDE\n"
           "                                 store an edge pair, in pixels, in the NVM\n"
           "  --version                      show the program's version\n"
           "\n" +
           std::string(tools::kExitCodeTable);
}

// Works in stages: options that need no scanner, a full check of the command line, loading the
// library, opening the scanner, then the one command. argsIn must not contain the program's own
// name. Mistakes in the arguments are thus reported without loading the driver.
int runServiceMode(const std::vector<std::string>& argsIn, const std::string& programName)
{
    gProgram = programName;
    std::vector<std::string> args = argsIn;
    std::string library;
    // Recognized only as the first argument and only with a path after it. If nothing follows the
    // path, args is empty and the usage text is shown as for a call without arguments.
    if (args.size() >= 2 && args[0] == "--library") {
        library = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (!args.empty() && args[0] == "--version") {
        std::fputs(tools::versionLine(programName).c_str(), stdout);
        return kOk;
    }
    // Help that was asked for goes to stdout with success; a missing command gets the same text on
    // stderr with the usage code.
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::fputs(serviceUsage(programName).c_str(), args.empty() ? stderr : stdout);
        return args.empty() ? kUsage : kOk;
    }
    const std::string command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // Prints the reason and yields the usage code, so a check can report and return in one
    // statement.
    auto bad = [&](const char* why) {
        std::fprintf(stderr, "%s: %s (see %s --help)\n", program(), why, program());
        return kUsage;
    };

    // Check the command line completely before the scanner is touched.
    std::optional<bool> feeder;
    int side = 0;
    // Shared by two commands: a is the flash type or the leading edge, b the side edge. The range
    // checks below make the later narrowing casts lossless.
    std::int64_t a = 0, b = 0;
    std::optional<std::uint32_t> count;
    std::vector<Change> changes;
    if (command == "nvm-read" || command == "nvm-test" || command == "flash-info") {
        if (!rest.empty())
            return bad("this command takes no arguments");
    } else if (command == "nvm-write") {
        if (rest.empty())
            return bad("nvm-write needs FIELD=VALUE");
        // parseChanges has already printed the reason, so bad() is not used here.
        if (!parseChanges(rest, changes))
            return kUsage;
    } else if (command == "flash-dump") {
        if (rest.size() < 2 || rest.size() > 3)
            return bad("flash-dump needs TYPE FILE [COUNT]");
        const auto t = parseNumber(rest[0]);
        if (!t || *t < 0 || *t > 255)
            return bad("the flash type is a number from 0 to 255");
        a = *t;
        if (rest.size() == 3) {
            const auto c = parseNumber(rest[2]);
            // The limit of 0x10000000 is 268435456 bytes; it fits the 32-bit count and bounds the
            // buffer flashDump allocates.
            if (!c || *c <= 0 || *c > 0x10000000)
                return bad("the byte count is a positive number");
            count = static_cast<std::uint32_t>(*c);
        }
    } else if (command == "prnu") {
        if (rest.size() > 1 || (rest.size() == 1 && rest[0] != "flatbed" && rest[0] != "feeder"))
            return bad("prnu takes flatbed or feeder");
        // Without an argument feeder stays unset, which is different from false: prnu() then
        // chooses by what the scanner has.
        if (rest.size() == 1)
            feeder = rest[0] == "feeder";
    } else if (command == "edge") {
        if (rest.size() != 3)
            return bad("edge needs flatbed|front|rear LEADING SIDE");
        if (rest[0] == "flatbed")
            side = 0;
        else if (rest[0] == "front")
            side = 1;
        else if (rest[0] == "rear")
            side = 5;
        else
            return bad("the edge side is flatbed, front or rear");
        const auto l = parseNumber(rest[1]);
        const auto s = parseNumber(rest[2]);
        if (!l || !s || *l < -32768 || *l > 32767 || *s < -32768 || *s > 32767)
            return bad("edge values are pixel counts from -32768 to 32767");
        a = *l;
        b = *s;
    } else {
        // The temporary string lives until the end of the full expression, so its c_str() is valid
        // throughout the call.
        return bad(("unknown service command \"" + command + "\"").c_str());
    }

    // Declared before service, which keeps a reference to it, and so destroyed after it.
    ServiceApi api;
    std::string error;
    // library is empty unless --library was given. A library that cannot be loaded ends with the
    // same exit code as a missing scanner.
    if (!api.load(library, error, kServiceCalls)) {
        std::fprintf(stderr, "%s: cannot load the driver library: %s\n", program(), error.c_str());
        return kNoScanner;
    }
    Service service(api);
    if (const int r = service.open(); r != kOk)
        return r;
    int result = kOk;
    // The final else can only mean edge, because unknown commands were turned away above. A new
    // command needs a branch in both chains, or it would run as edge.
    if (command == "nvm-read")
        result = service.nvmRead();
    else if (command == "nvm-write")
        result = service.nvmWrite(changes);
    else if (command == "nvm-test")
        result = service.nvmTest();
    else if (command == "flash-info")
        result = service.flashInfo();
    else if (command == "flash-dump")
        result = service.flashDump(static_cast<std::uint8_t>(a), count, rest[1]);
    else if (command == "prnu")
        result = service.prnu(feeder);
    else
        result = service.edge(side, static_cast<std::int16_t>(a), static_cast<std::int16_t>(b));
    // Reached whether the command succeeded or failed, since the methods return their result
    // instead of exiting.
    api.TerminateDriver();
    std::fflush(stdout);
    return result;
}

} // namespace tovarin::tvservice
