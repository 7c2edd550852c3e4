// Text specs for virtual devices: profile name and options, parsed into a configured VirtualScanner.
#include "emulator/device_factory.h"

#include <charconv>
#include <optional>
#include <vector>

#include "emulator/virtual_scanner.h"

namespace tovarin::emulator {
namespace {

// Turns a text such as "TR5200D:sheets=3,jam=2" into a ready device, or into nullptr with a
// message in `error`. createDevice cuts the text at the first colon, looks the profile up and
// walks the options twice: once for the address the device is built with, once for everything
// else. Small parsers for numbers, separated lists and faults return nothing on bad input, and the
// caller turns that into the failure. Settings of the device take effect during the second walk,
// while paper options are only gathered there, because the documents depend on several of them
// together and are loaded after the last one.
std::optional<unsigned long> number(std::string_view text) {
    int base = 10;
    // A prefix needs at least one digit after it: a bare "0x" stays in base 10 and is refused
    // below because parsing stops at the x. A leading zero alone does not mean octal, so "010" is
    // 10.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text has to be used up, so "12a" is refused rather than read as 12. Empty text, a
    // sign and a value too large for unsigned long also end here.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// Keeps empty parts and returns at least one part, even for empty text, so callers may use the
// first element unchecked. "2-" cut at '-' gives "2" and "", which is how parseFault recognises an
// open range. The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(sep, start);
        parts.push_back(
            text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) {
            return parts;
        }
        start = at + 1;
    }
}

// The match is exact and case-sensitive. An unknown name gives nullopt, not Any, so a misspelt
// command cannot turn into a fault on every command.
std::optional<CommandKind> kindNamed(std::string_view name) {
    static const std::pair<std::string_view, CommandKind> names[] = {
        {"any", CommandKind::Any},
        {"tur", CommandKind::TestUnitReady},
        {"sense", CommandKind::RequestSense},
        {"status", CommandKind::StatusByte},
        {"inquiry", CommandKind::Inquiry},
        {"reserve", CommandKind::Reserve},
        {"release", CommandKind::Release},
        {"scan", CommandKind::Scan},
        {"window", CommandKind::SetWindow},
        {"read", CommandKind::Read},
        {"send", CommandKind::Send},
        {"objpos", CommandKind::ObjectPosition},
    };
    for (const auto& [n, k] : names) {
        if (n == name) {
            return k;
        }
    }
    return std::nullopt;
}

// <command>[.<data type>]:<nth>[-<last>|-]:<effect>
std::optional<Fault> parseFault(std::string_view text, std::string& error) {
    const auto parts = split(text, ':');
    if (parts.size() != 3) {
        error = "fault needs <command>[.<type>]:<nth>[-<last>]:<effect>: " + std::string(text);
        return std::nullopt;
    }
    Fault f;
    std::string_view command = parts[0];
    // The type is cut off before the name lookup, since kindNamed knows only bare names. Without a
    // dot, dataType keeps the default of Fault.
    if (const auto dot = command.find('.'); dot != std::string_view::npos) {
        const auto type = number(command.substr(dot + 1));
        if (!type || *type > 0xFF) {
            error = "bad data type in fault: " + std::string(text);
            return std::nullopt;
        }
        f.dataType = static_cast<std::uint8_t>(*type);
        command = command.substr(0, dot);
    }
    const auto kind = kindNamed(command);
    if (!kind) {
        error = "unknown command in fault: " + std::string(command);
        return std::nullopt;
    }
    f.kind = *kind;
    const auto range = split(parts[1], '-');
    const auto nth = number(range[0]);
    // Occurrences count from 1, so 0 is refused. More than two parts means a second dash, as in
    // "2-4-".
    if (!nth || *nth == 0 || range.size() > 2) {
        error = "bad count in fault: " + std::string(text);
        return std::nullopt;
    }
    f.nth = static_cast<unsigned>(*nth);
    // A single number is a range of one: "3" gives 3 to 3, "3-5" gives 3 to 5, and "3-" gives 3 to
    // 0.
    f.lastNth = f.nth;
    if (range.size() == 2) {
        if (range[1].empty()) {
            // Zero marks a range without an end. It cannot clash with a real end, which is at
            // least nth and therefore at least 1.
            f.lastNth = 0;
        } else {
            const auto last = number(range[1]);
            if (!last || *last < f.nth) {
                error = "bad range in fault: " + std::string(text);
                return std::nullopt;
            }
            f.lastNth = static_cast<unsigned>(*last);
        }
    }
    const std::string_view effect = parts[2];
    if (effect == "nodevice") {
        f.effect = Fault::Effect::NoDevice;
    } else if (effect == "hang") {
        f.effect = Fault::Effect::NeverComplete;
    } else if (effect.starts_with("short=")) {
        const auto bytes = number(effect.substr(6));
        if (!bytes) {
            error = "bad byte count in fault: " + std::string(text);
            return std::nullopt;
        }
        f.effect = Fault::Effect::ShortTransfer;
        f.bytes = *bytes;
    } else {
        const auto triple = split(effect, '/');
        std::optional<unsigned long> v[3];
        // The size test inside the loop condition keeps triple[i] within bounds when the effect
        // has fewer than three parts. The values then stay empty and the check below refuses the
        // text.
        for (std::size_t i = 0; i < 3 && triple.size() == 3; ++i) {
            v[i] = number(triple[i]);
        }
        // A sense key is four bits wide, hence the limit 0x0F; code and qualifier are full bytes.
        // This is also where a misspelt effect name ends up.
        if (triple.size() != 3 || !v[0] || !v[1] || !v[2] || *v[0] > 0x0F || *v[1] > 0xFF || *v[2] > 0xFF) {
            error = "fault effect must be key/code/qualifier, nodevice, short=<n> or hang: " +
                    std::string(effect);
            return std::nullopt;
        }
        f.effect = Fault::Effect::Sense;
        f.sense = SenseTriple{static_cast<std::uint8_t>(*v[0]), static_cast<std::uint8_t>(*v[1]),
                              static_cast<std::uint8_t>(*v[2])};
    }
    return f;
}

} // namespace

// The caller owns the returned endpoint. A nullptr result comes with the reason in `error`, and a
// device already built by then is destroyed with its unique_ptr.
std::unique_ptr<scsi::Endpoint> createDevice(std::string_view spec, std::string& error) {
    const std::size_t colon = spec.find(':');
    // Without a colon, `colon` is npos and substr returns the whole text, so a bare profile name
    // is a valid spec.
    const std::string_view name = spec.substr(0, colon);
    const Profile* profile = findProfile(name);
    if (profile == nullptr) {
        error = "unknown device profile: " + std::string(name);
        return nullptr;
    }
    scsi::Address address{0, 2, 0};
    std::vector<std::pair<std::string_view, std::string_view>> options;
    // images=a.png,b.png,...: the names after the first run on as options without '='.
    std::vector<std::filesystem::path> batch;
    bool inBatch = false;
    if (colon != std::string_view::npos) {
        for (std::string_view option : split(spec.substr(colon + 1), ',')) {
            // Doubled or trailing commas are ignored.
            if (option.empty()) {
                continue;
            }
            const std::size_t eq = option.find('=');
            // In "images=a.png,b.png,dpi=200" the second name joins the batch and dpi ends it,
            // because it has an '='. The words absent and chart end the batch as well. Any other
            // bare word counts as a path, so a preset such as jam has to stand before images= or
            // carry a value, as in jam=1.
            if (inBatch && eq == std::string_view::npos && option != "absent" && option != "chart") {
                batch.emplace_back(option);
                continue;
            }
            inBatch = option.substr(0, eq) == "images";
            if (inBatch) {
                if (option.size() == eq + 1) {
                    error = "bad value for images: (none)";
                    return nullptr;
                }
                batch.emplace_back(option.substr(eq + 1));
            }
            // A bare option gets an empty value, which chart, absent and the fault presets accept.
            options.emplace_back(option.substr(0, eq),
                                 eq == std::string_view::npos ? std::string_view() : option.substr(eq + 1));
        }
    }
    // Address first: the device is built with it.
    for (const auto& [key, value] : options) {
        // When a key is repeated, the last value wins.
        if (key == "target" || key == "host") {
            const auto v = number(value);
            if (!v || *v > 0xFF) {
                error = "bad " + std::string(key) + ": " + std::string(value);
                return nullptr;
            }
            (key == "target" ? address.target : address.host) = static_cast<std::uint8_t>(*v);
        }
    }
    auto device = std::make_unique<VirtualScanner>(*profile, address);
    unsigned sheets = 3;
    bool twoSided = true;
    // Set by the options that change the test pages. If it stays false and no image or chart is
    // given, the documents of the new device are not touched here.
    bool restack = false;
    // Four units per 1/300 inch, the unit of paper=: 2550 x 4 = 10200 and 3300 x 4 = 13200.
    std::uint32_t width = 10200, length = 13200;
    unsigned dpi = 300;
    std::string imagePath;
    std::optional<ChartKind> chart;
    for (const auto& [key, value] : options) {
        // Parsed once for all branches and empty for values that are not numbers, so each numeric
        // branch tests `v` before using it.
        const auto v = number(value);
        // Structured bindings are copied in by name: clang 14 cannot capture them.
        auto bad = [&error, k = key, val = value] {
            error = "bad value for " + std::string(k) + ": " + std::string(val);
            return nullptr;
        };
        if (key == "target" || key == "host") {
            continue;
        } else if (key == "rev") {
            // Only the length and the position of the dot are checked, as in "5.20".
            if (value.size() != 4 || value[1] != '.') {
                return bad();
            }
            device->setFirmwareRevision(value);
        } else if (key == "product") {
            // The product identification field of standard INQUIRY data holds 16 characters.
            if (value.empty() || value.size() > 16) {
                return bad();
            }
            device->setProductId(value);
        } else if (key.starts_with("inq.")) {
            // The index is part of the key: "inq.36=0x10" sets byte 36 to 0x10. It is checked
            // against kInquirySize so that the write stays inside the data.
            const auto index = number(key.substr(4));
            if (!index || *index >= kInquirySize || !v || *v > 0xFF) {
                return bad();
            }
            device->setInquiryByte(*index, static_cast<std::uint8_t>(*v));
        } else if (key == "nvm") {
            // An empty path is caught before attachNvmFile is called. When attaching fails,
            // `error` was already handed to that call, so it is returned as it stands and not
            // replaced by the general message.
            if (value.empty() || !device->attachNvmFile(std::string(value), error)) {
                if (value.empty()) {
                    return bad();
                }
                return nullptr;
            }
        } else if (key == "sheets") {
            // Zero is allowed and gives an empty feeder.
            if (!v || *v > 10000) {
                return bad();
            }
            sheets = static_cast<unsigned>(*v);
            restack = true;
        } else if (key == "duplex") {
            if (!v || *v > 1) {
                return bad();
            }
            twoSided = *v == 1;
            restack = true;
        } else if (key == "paper") {
            // The x is the separator here, so sizes have to be decimal: a 0x prefix would add a
            // third part and be refused.
            const auto dims = split(value, 'x');
            const auto w = dims.size() == 2 ? number(dims[0]) : std::nullopt;
            const auto l = dims.size() == 2 ? number(dims[1]) : std::nullopt;
            // The upper limits also keep the products below small: 20000 x 4 = 80000 and 60000 x 4
            // = 240000 fit easily into 32 bits.
            if (!w || !l || *w == 0 || *l == 0 || *w > 20000 || *l > 60000) {
                return bad();
            }
            width = static_cast<std::uint32_t>(*w * 4);
            length = static_cast<std::uint32_t>(*l * 4);
            restack = true;
        } else if (key == "image") {
            imagePath = std::string(value);
        } else if (key == "images") {
            continue; // collected above
        } else if (key == "dpi") {
            if (!v || *v == 0 || *v > 4800) {
                return bad();
            }
            // Used only when image files are loaded, after the loop, so dpi= may stand before or
            // after them. It does not ask for new test pages.
            dpi = static_cast<unsigned>(*v);
        } else if (key == "chart") {
            if (!value.empty() && value != "broken") {
                return bad();
            }
            chart = value.empty() ? ChartKind::Flatbed : ChartKind::Broken;
        } else if (key == "feeder") {
            if (!v || *v > 1) {
                return bad();
            }
            device->setFeederAttached(*v == 1);
        } else if (key == "lamp") {
            if (value == "ready") {
                device->setLamp(LampState::Ready);
            } else if (value == "off") {
                device->setLamp(LampState::Off);
            } else if (value == "failed") {
                device->setLamp(LampState::Failed);
            } else if (value.starts_with("warm:") && number(value.substr(5))) {
                // Each warm-up form sets one measure and passes zero for the other: a count here,
                // a time in the next branch.
                device->setLampWarmUp(static_cast<unsigned>(*number(value.substr(5))), {});
                device->setLamp(LampState::WarmingUp);
            } else if (value.starts_with("warmms:") && number(value.substr(7))) {
                device->setLampWarmUp(0, std::chrono::milliseconds(*number(value.substr(7))));
                device->setLamp(LampState::WarmingUp);
            } else {
                return bad();
            }
        } else if (key == "buttons") {
            if (!v || *v > 0xFF) {
                return bad();
            }
            // Bit 0 is button 1, so buttons=0x05 presses buttons 1 and 3.
            for (unsigned b = 0; b < 8; ++b) {
                if ((*v >> b) & 1U) {
                    device->pressButton(b + 1);
                }
            }
        } else if (key == "fault") {
            // Each fault= adds one more fault; earlier ones stay.
            const auto fault = parseFault(value, error);
            if (!fault) {
                return nullptr;
            }
            device->addFault(*fault);
        } else if (key == "jam" || key == "cover-open" || key == "lost") {
            // Named faults for trying the programs: on the page numbered by the value (default 1).
            const std::string page = value.empty() ? "1" : std::string(value);
            // The presets are written as fault texts and go through parseFault, which also checks
            // the value. jam=2 becomes "read.0x00:2:3/0x80/1" and lost=40 becomes
            // "read.0x00:40-:nodevice", where the added dash leaves the range open.
            const std::string preset = key == "jam"          ? "read.0x00:" + page + ":3/0x80/1"
                                     : key == "cover-open" ? "scan:" + page + ":3/0x80/2"
                                                           : "read.0x00:" + page + "-:nodevice";
            const auto fault = parseFault(preset, error);
            if (!fault) {
                return nullptr;
            }
            device->addFault(*fault);
        } else if (key == "absent") {
            device->setPresent(false);
        } else {
            // An unknown key fails the whole spec, so a typing error is reported instead of
            // silently giving a different device.
            error = "unknown device option: " + std::string(key);
            return nullptr;
        }
    }
    DocumentPtr special;
    // A batch takes precedence over image=, chart and the test pages, and returns early. Its files
    // decide the number and size of the sheets; of the paper options only dpi and duplex count
    // here.
    if (!batch.empty()) {
        auto stack = loadImageBatch(batch, dpi, twoSided, error);
        if (stack.empty()) {
            return nullptr;
        }
        // This has to come before the move in the next statement, which hands the sheets over to
        // the feeder.
        device->setFlatbedDocument(stack.front().front);
        device->setFeederSheets(std::move(stack));
        return device;
    }
    // image= wins over chart when both are given. A file that cannot be loaded fails the spec,
    // with the message from the loader.
    if (!imagePath.empty()) {
        special = loadImageDocument(imagePath, dpi, error);
        if (!special) {
            return nullptr;
        }
    } else if (chart) {
        // Each paper path has its own chart; a broken chart is the same on both.
        device->setFlatbedDocument(makeEdgeChart(*chart, width, length));
        const ChartKind feederChart = *chart == ChartKind::Broken ? ChartKind::Broken : ChartKind::Feeder;
        // The chart is made once and the same sheet is copied for the whole stack. The sheets have
        // no second document, whatever duplex= says.
        std::vector<Sheet> stack(sheets, Sheet{makeEdgeChart(feederChart, width, length), nullptr});
        device->setFeederSheets(std::move(stack));
    }
    // One loaded document serves the flatbed and every sheet, without a second side. sheets= sets
    // the count, while paper= and duplex= have no effect on it.
    if (special) {
        device->setFlatbedDocument(special);
        std::vector<Sheet> stack(sheets, Sheet{special, nullptr});
        device->setFeederSheets(std::move(stack));
    } else if (restack) {
        // The flatbed gets the front of page 1 in the same size as the sheets in the feeder.
        device->setFlatbedDocument(makeTestPage(1, Side::Front, width, length));
        device->loadTestSheets(sheets, twoSided, width, length);
    }
    return device;
}

// The help text is kept by hand and is not derived from the parser. A new option, command name or
// effect, or a changed default such as 3 sheets, target 2 or 2550x3300, has to be entered here
// too.
std::string describeDeviceSpecs() {
    std::string text =
        "Device spec: <profile>[:<option>,<option>...]\n"
        "Profiles:\n"
        "  TR5200D   duplex sheet feeder: buttons, lamp control, NVM, flash, host shading, tone curves,\n"
        "            planar colour, end of paper reported, front/rear blocks alternate, background raster\n"
        "  TVB4Wide  wide flatbed with lamp check; rev below 5.11: host scales colour below 300 dpi;\n"
        "            rev 5.11 and later: the page is sent bottom-up (default rev 5.20)\n"
        "  PELVAq18  CCD flatbed and simplex feeder: colour planes delayed (line difference 8), mirrored\n"
        "            lines, paper-length field, strip switch, scan-length tuning\n"
        "  TR3970    legacy flatbed and feeder without extended INQUIRY bytes (reach it by a chosen\n"
        "            address); host shading with the calibration request byte, 2048-entry tone curves\n"
        "  TR3640    legacy flatbed and feeder without scanner gamma: tone curves stay on the host\n"
        "  disk      a direct-access device (INQUIRY and TEST UNIT READY only)\n"
        "Options:\n"
        "  target=<id>, host=<n>      SCSI address (default host 0, target 2)\n"
        "  rev=<d.dd>                 firmware revision; product=<text> product identification\n"
        "  inq.<byte>=<value>         override one INQUIRY byte (numbers decimal or 0x hex)\n"
        "  nvm=<path>                 keep the 128-byte NVM in a file (loaded if present)\n"
        "  sheets=<n>                 test sheets in the feeder (default 3); duplex=0 prints fronts only\n"
        "  paper=<w>x<l>              sheet size in 1/300 inch (default 2550x3300)\n"
        "  image=<path>[,dpi=<n>]     a PNG or binary PNM file as flatbed document and every sheet\n"
        "  images=<path>,<path>...    a batch of PNG or PNM files, one side each (front, rear, ...; fronts\n"
        "                             only with duplex=0), or a folder of them in name order; the first\n"
        "                             is also the flatbed document (with dpi=<n>)\n"
        "  chart[=broken]             calibration chart of each paper path as the document; broken:\n"
        "                             dark edges the chart edge search cannot take\n"
        "  feeder=0                   feeder detached (accessory status reports none)\n"
        "  lamp=ready|off|failed|warm:<reads>|warmms:<ms>\n"
        "  buttons=<mask>             buttons pressed at start (bit 0 = button 1)\n"
        "  absent                     nothing answers (no device)\n"
        "  fault=<cmd>[.<type>]:<nth>[-<last>|-]:<effect>   repeatable\n"
        "       cmd: any tur sense status inquiry reserve release scan window read send objpos\n"
        "       effect: <key>/<code>/<qualifier> sense, nodevice, short=<bytes>, hang (never completes)\n"
        "       e.g. fault=read.0x00:3:3/0x3a/0  fault=send.0x86:2-:nodevice  fault=scan:1:hang\n"
        "Fault presets (the value counts image reads or scans, default 1):\n"
        "  jam[=<n>]                  paper jam while reading image data (sense 3/0x80/0x01)\n"
        "  cover-open[=<n>]           cover open when scan <n> starts (sense 3/0x80/0x02)\n"
        "  lost[=<n>]                 the scanner stops answering from image read <n> on\n"
        "       e.g. TR5200D:sheets=3,jam   TR5200D:sheets=3,lost=40\n";
    return text;
}

} // namespace tovarin::emulator
