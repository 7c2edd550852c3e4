// The tests' host: the documented host-side processing, written independently of the scanner.
#include "test_host.h"

#include <algorithm>

#include "behaviour.h"

namespace tovarin::emulator::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Plays the host computer for the tests: it reads the scanner's abilities from the INQUIRY bytes,
// sends the commands of a scan and turns the received bytes into pages. scanPages creates a
// Session, which holds the request, the flags and the line sizes for one scan. setWindow has to
// run first, since it sets the sizes and line offset that the later steps use; background,
// shading, tone tables and SCAN follow, and one of two readers collects the image. A failing step
// leaves its text in error and stops the rest.
bool bit(std::uint8_t v, unsigned n) {
    return ((v >> n) & 1U) != 0;
}
// Combines two bytes, high byte first: 0x13, 0xEC is 5100.
std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// The host's capability flags that steer scanning, from the INQUIRY bytes.
struct HostFlags {
    int model = 0;
    int revision = 0;
    bool ext = false;
    bool df0 = false, df3 = false, df7 = false, df10 = false, df15 = false, df16 = false, df17 = false,
         df23 = false, df25 = false, f1bit4 = false, f2bit18 = false;
    // Selects the form of the tone table and the unit of the shading gain.
    std::uint8_t controller = 0;
    // Together with lineDif this gives the distance between colour lines in setWindow.
    std::uint16_t base = 0;
    std::uint8_t lineDif = 0;
};

// Scanners with the extended INQUIRY describe themselves bit by bit. For the others the flags come
// from byte 39 and a list of model numbers, and what neither source covers stays off.
HostFlags flagsOf(std::span<const std::uint8_t, kInquirySize> q) {
    HostFlags f;
    f.model = identifyModel(std::string_view(reinterpret_cast<const char*>(q.data()) + 16, 16));
    f.revision = firmwareRevision(q);
    // Bits 0 and 2 must both be set; one alone does not make the reply extended.
    f.ext = (q[39] & 5) == 5;
    const int m = f.model;
    if (f.ext) {
        f.df0 = bit(q[50], 3);
        f.df7 = bit(q[50], 4);
        // A zero line distance switches realignment off even when the bit is set.
        f.df25 = bit(q[50], 5) && q[53] != 0;
        f.df10 = bit(q[51], 0);
        f.f1bit4 = bit(q[52], 7);
        f.df15 = bit(q[93], 0);
        f.df16 = bit(q[94], 7);
        // For three models a second bit, in byte 95, also announces colour lines sent as planes.
        f.df17 = bit(q[94], 6) || ((m == 29 || m == 30 || m == 32) && bit(q[95], 5));
        f.df23 = bit(q[94], 4);
        f.f2bit18 = bit(q[95], 2);
        f.controller = q[91];
        f.base = be16(&q[89]);
    } else {
        static constexpr int gamma[] = {7, 8, 10, 13, 15, 16, 17, 20, 21, 22, 23};
        f.df0 = std::find(std::begin(gamma), std::end(gamma), m) != std::end(gamma);
        f.df3 = bit(q[39], 4);
        // Controller 1 leads to the 8-step tone table and a shading base of 2048.
        f.controller = 1;
    }
    f.lineDif = q[53];
    return f;
}

std::uint32_t transferLength(std::size_t n) {
    return static_cast<std::uint32_t>(n);
}

// Commands are built in a 10-byte array whatever their size; cdbLength cuts it to the 6 or 10
// bytes that are sent.
scsi::Outcome run(VirtualScanner& s, std::array<std::uint8_t, 10> cdb, std::size_t cdbLength,
                  scsi::Direction dir, std::span<std::uint8_t> data) {
    return s.execute(std::span(cdb).first(cdbLength), dir, data);
}

// The length takes three bytes, 6 to 8, so a transfer has to stay below 16 MiB: higher bits would
// be dropped. SET WINDOW keeps its list length in the same place and reuses this layout.
std::array<std::uint8_t, 10> cdb10(std::uint8_t op, std::uint8_t type, std::uint16_t qualifier,
                                   std::size_t n) {
    const std::uint32_t len = transferLength(n);
    return {op,
            0,
            type,
            0,
            static_cast<std::uint8_t>(qualifier >> 8),
            static_cast<std::uint8_t>(qualifier),
            static_cast<std::uint8_t>(len >> 16),
            static_cast<std::uint8_t>(len >> 8),
            static_cast<std::uint8_t>(len),
            0};
}

// 4096-entry download form of an 8-bit curve: 16 steps (form 16) or the controller form.
Bytes downloadTable(const std::array<std::uint8_t, 256>& t, bool sixteenStep, std::uint8_t controller) {
    Bytes out(4096);
    // The last entry has no successor, so the curve runs flat from entry 255 on.
    auto next = [&](unsigned j) { return j + 1 < 256 ? t[j + 1] : t[255]; };
    if (sixteenStep) {
        for (unsigned j = 0; j < 256; ++j) {
            for (unsigned k = 0; k < 16; ++k) {
                // The difference is taken as a signed number because a curve may fall: from 26 to
                // 10 at k = 8 it gives 26 - 8 = 18. Division rounds toward zero, so from 11 to 10
                // at k = 1 the result stays 11, where the weighted form below gives 175 / 16 = 10.
                out[16 * j + k] = static_cast<std::uint8_t>(t[j] + (static_cast<int>(next(j)) - t[j]) *
                                                                       static_cast<int>(k) / 16);
            }
        }
        return out;
    }
    const unsigned steps = controller == 3 ? 16 : 8;
    for (unsigned j = 0; j < 256; ++j) {
        for (unsigned k = 0; k < steps; ++k) {
            // Weighted mean of two neighbours: between 10 and 26 with 8 steps, k = 4 gives (40 +
            // 104) / 8 = 18.
            out[steps * j + k] = static_cast<std::uint8_t>((t[j] * (steps - k) + next(j) * k) / steps);
        }
    }
    // With 8 steps the curve fills 2048 entries and the upper half repeats the last one. With 16
    // steps the table is already full and the loop does nothing.
    for (std::size_t i = 256 * steps; i < 4096; ++i) {
        out[i] = out[256 * steps - 1];
    }
    return out;
}

// Holds references to the scanner and the request, so both must outlive it. scanPages fills the
// members by position, so a change in their order has to be repeated there.
struct Session {
    VirtualScanner& s;
    const ScanRequest& r;
    HostFlags f;
    std::size_t bpl = 0;     // bytes per scanner line
    std::uint32_t lines = 0; // caller's lines per page
    unsigned n = 0;          // colour line offset
    bool realign = false;
    // Fill values at side * 3 + channel. They stay 0, unless readBackground measures the backing.
    std::array<std::uint8_t, 6> pads{};
    std::string error;

    bool colour() const { return r.comp == ImageComp::Colour; }
    // Duplex wins over rearOnly when both are set. The codes 0 and 1 steer the mirroring and the
    // line offset elsewhere in this type.
    unsigned method() const {
        if (r.source == Source::Flatbed) return 0;
        if (r.source == Source::Transparency) return 2;
        return r.duplex ? 4 : r.rearOnly ? 5 : 1;
    }

    // Returns false in every case, so a step can end with "good or fail". The numbers are printed
    // in decimal: code 0x3A shows as 58.
    bool fail(const std::string& what, const scsi::Outcome& o) {
        const SenseTriple t = senseOf(o);
        error = what + " failed: transport " + std::to_string(static_cast<int>(o.transport)) + " status " +
                std::to_string(o.status) + " sense " + std::to_string(t.key) + "/" + std::to_string(t.code) +
                "/" + std::to_string(t.qualifier);
        return false;
    }

    bool setWindow() {
        Window w;
        w.descriptorLength = r.descriptorLength.value_or(62);
        w.xRes = r.xRes;
        w.yRes = r.yRes;
        w.xStart = r.left;
        w.yStart = r.top;
        // Window positions and sizes are in 1200ths of an inch: 800 pixels at 100 dpi are 9600.
        w.width = r.pixels * 1200U / r.xRes;
        std::uint32_t windowLines = r.lines;
        const bool branchA =
            bit(s.inquiry()[50], 5) && f.lineDif > 1 && colour() && !(f.df16 && method() == 1);
        realign = colour() && f.df25;
        if (realign && branchA && f.base != 0) {
            // With base 600 and lineDif 8 the division is exact and q is 75; with base 300 it is
            // not, and 300 / 4 gives 75 again. At 300 dpi n is then 4 * 2 = 8. branchA requires
            // lineDif above 1, which keeps lineDif / 2 from being zero.
            const unsigned q = f.base % f.lineDif != 0 ? f.base / (f.lineDif / 2U) : f.base / f.lineDif;
            n = (r.yRes / q) * 2U;
        }
        if (n != 0) {
            windowLines = 8 * (windowLines + n) / (2 * n) * (2 * n);
        }
        w.length = windowLines * 1200U / r.yRes;
        w.brightness = r.threshold;
        w.threshold = r.threshold;
        w.contrast = 128;
        w.imageComp = static_cast<std::uint8_t>(r.comp);
        // The window gives bits per sample, so 24-bit colour becomes 8. Both 16-bit grey and
        // 48-bit colour ask for 12 bits, although bytesPerLine below still reserves two bytes for
        // each sample.
        w.bitsPerPixel =
            static_cast<std::uint8_t>(r.bitsPerPixel == 24                           ? 8
                                      : r.bitsPerPixel == 48 || r.bitsPerPixel == 16 ? 12
                                                                                     : r.bitsPerPixel);
        w.rif = 3;
        if (f.model == 29 || f.model == 30 || f.model == 32) {
            w.paperLength = r.paperLength;
        }
        w.vendorCode = 0xFF;
        w.vendorLength = f.ext ? 20 : 9;
        std::uint8_t adf = r.source == Source::Feeder ? 0xC0 : 0x40;
        if (static_cast<unsigned>(r.comp) < 3) {
            // Indexed by the colour filter, which must be 0 to 3.
            static constexpr std::uint8_t filter[] = {0, 0x08, 0x10, 0x18};
            adf |= filter[r.colourFilter];
            // Grey without a filter gets both filter bits plus the colour bit on scanners with
            // this flag; tone then sends three tables instead of one.
            if (r.colourFilter == 0 && r.comp == ImageComp::Grey && f.f1bit4) {
                adf |= 0x30;
            }
        } else {
            adf |= 0x20;
        }
        w.adf = adf;
        w.bytesPerLine = static_cast<std::uint16_t>(r.pixels * r.bitsPerPixel / 8);
        // In duplex the window counts the lines of both sides, while the member lines keeps the
        // count of one page for the readers.
        w.lines = static_cast<std::uint16_t>(r.duplex ? 2 * windowLines : windowLines);
        w.useTrans = r.source == Source::Transparency ? 0x80 : 0;
        w.capEx1 = r.duplex ? 0x10 : r.rearOnly ? 0x08 : 0;
        w.backgroundRequest = f.f2bit18 ? 1 : 0;
        // Taken from the window field after it was narrowed to 16 bits, so the readers split the
        // data by the same line length that the scanner was told.
        bpl = w.bytesPerLine;
        lines = r.lines;
        Bytes list(8 + w.descriptorLength);
        if (encodeWindow(w, list) != list.size()) {
            error = "window encoding";
            return false;
        }
        // The unit is reserved before the window is sent. scanPages releases it again even when a
        // step fails.
        if (auto o = simple(s, 0x16); !o.good()) return fail("RESERVE UNIT", o);
        auto c = cdb10(0x24, 0, 0, list.size());
        c[2] = 0;
        c[4] = 0;
        c[5] = 0;
        const auto o = run(s, c, 10, scsi::Direction::Out, list);
        return o.good() || fail("SET WINDOW", o);
    }

    bool readBackground() {
        if (!f.f2bit18 || r.source != Source::Feeder || static_cast<unsigned>(r.comp) < 2) {
            return true;
        }
        // The width in INQUIRY bytes 85 and 86 is scaled from 300 dpi: 2550 becomes 850 at 100
        // dpi.
        const std::size_t p = std::size_t{be16(&s.inquiry()[85])} * r.xRes / 300;
        const std::size_t line = colour() ? 3 * p : p;
        Bytes raster(line * (r.duplex ? 2 : 1));
        if (auto o = readData(s, 0x9B, 0, raster); !o.good()) return fail("background", o);
        // Half an inch of samples is averaged, since the backing may look darker beyond that
        // point.
        const std::size_t half = r.xRes / 2U;
        for (unsigned side = 0; side < (r.duplex ? 2U : 1U); ++side) {
            for (unsigned c = 0; c < (colour() ? 3U : 1U); ++c) {
                unsigned sum = 0;
                for (std::size_t i = 0; i < half; ++i)
                    sum += raster[side * line + c * p + i];
                pads[side * 3 + c] = static_cast<std::uint8_t>(sum / half);
            }
        }
        return true;
    }

    bool shading() {
        // Starts as zeros. The short reply fills 4 bytes, so the tests on bytes 5 and 9 below then
        // see 0 and take the defaults.
        std::array<std::uint8_t, 32> info{};
        if (f.df3) {
            Bytes req(1);
            if (auto o = readData(s, 0x68, 0, req); !o.good()) return fail("calibration request", o);
            // Any answer but 1 means that no table is wanted, which counts as success.
            if (req[0] != 1) return true;
            Bytes b(4);
            if (auto o = readData(s, 0x60, 0, b); !o.good()) return fail("calibration info", o);
            std::copy(b.begin(), b.end(), info.begin());
        } else if (f.df7) {
            Bytes b(32);
            if (auto o = readData(s, 0x60, 0, b); !o.good()) return fail("calibration info", o);
            std::copy(b.begin(), b.end(), info.begin());
            if (info[4] != 1) return true;
        } else {
            return true;
        }
        const std::size_t p = be16(&info[0]);
        const unsigned bytes = info[2];
        const unsigned l = info[3];
        std::array<unsigned, 3> targets{4095, 4095, 4095};
        // Targets come from the calibration info if its first one is set, otherwise from INQUIRY
        // bytes 75 and 76, and 4095 remains if neither is given.
        if (be16(&info[9]) != 0) {
            for (unsigned c = 0; c < 3; ++c)
                targets[c] = be16(&info[9 + 2 * c]);
        } else if (const std::uint16_t t = be16(&s.inquiry()[75]); t != 0 && f.ext) {
            targets = {t, t, t};
        }
        const unsigned channels = (colour() || bit(info[5], 3)) ? 3 : 1;
        // This value stands for a gain of one: a column whose mean equals its target gets exactly
        // base.
        const unsigned base = f.controller == 3 ? 1024 : 2048;
        Bytes data;
        const std::size_t total = std::size_t{bytes} * p * l;
        while (data.size() < total) {
            // Each read takes one row over all channels, and the last is cut to what remains.
            Bytes piece(std::min(total - data.size(), std::size_t{bytes} * p * channels));
            if (auto o = readData(s, channels == 3 ? 0x62 : 0x61, 0, piece); !o.good())
                return fail("calibration data", o);
            data.insert(data.end(), piece.begin(), piece.end());
        }
        const std::size_t columns = p * channels;
        // l counts lines over all channels, so 36 lines in colour are 12 samples per column.
        const unsigned samples = l / channels;
        Bytes table(columns * 2);
        for (std::size_t j = 0; j < columns; ++j) {
            std::vector<unsigned> v;
            for (unsigned k = 0; k < samples; ++k) {
                const std::size_t at = (k * columns + j) * bytes;
                // Two-byte samples arrive low byte first. One-byte samples are multiplied by 16 to
                // reach the 12-bit scale, 255 becoming 4080.
                unsigned x =
                    bytes == 2 ? static_cast<unsigned>(data[at] | data[at + 1] << 8) : data[at] * 16U;
                // A sample beyond 12 bits becomes 0, so sorting moves it to the low end, where the
                // lowest third is dropped.
                v.push_back(x > 4095 ? 0 : x);
            }
            std::sort(v.begin(), v.end());
            unsigned sum = 0;
            // With 12 samples the 4 lowest are skipped and 8 averaged.
            for (std::size_t k = samples / 3; k < samples; ++k)
                sum += v[k];
            const unsigned avg = sum / (samples - samples / 3);
            // With target 4095, base 2048 and a mean of 3000 the gain is 2795. A black column
            // would divide by zero and gets the largest gain instead.
            const unsigned gain = avg == 0 ? 4095 : std::min(4095U, targets[j % 3] * base / avg);
            // Interleaved order is kept for one channel, when the scanner asks for it or when the
            // request forces it. Otherwise the table goes out in planes: column 4, channel 1 of
            // pixel 1, moves to index p + 1.
            const std::size_t index =
                (channels == 1 || bit(info[5], 4) || r.interleavedShading) ? j : j / 3 + (j % 3) * p;
            // The 12-bit gain is shifted to the top of 16 bits and stored low byte first: 2048
            // becomes 0x8000, sent as 0x00, 0x80.
            table[2 * index] = static_cast<std::uint8_t>(gain * 16);
            table[2 * index + 1] = static_cast<std::uint8_t>((gain * 16) >> 8);
        }
        const auto o = sendData(s, f.df3 ? 0x81 : 0x82, channels == 3 ? 0x12 : 0x11, table);
        return o.good() || fail("shading table", o);
    }

    bool tone() {
        if (!f.df0 || !r.curve) return true;
        const bool sixteen = f.controller == 0x80;
        const bool lineArt = static_cast<unsigned>(r.comp) < 2;
        std::array<std::uint8_t, 256> t = *r.curve;
        // For line art the curve is inverted, 200 becoming 55, except on controllers 0x80 and
        // 0x81.
        if (lineArt && !(f.controller == 0x80 || f.controller == 0x81)) {
            for (auto& v : t)
                v = static_cast<std::uint8_t>(~v);
        }
        std::vector<unsigned> qualifiers;
        if (colour()) {
            qualifiers = {0, 1, 2};
        } else if (r.colourFilter == 0 && f.f1bit4) {
            qualifiers = {0, 1, 2};
        } else {
            // Filters 1 to 3 use table 0 to 2; without a filter grey uses table 1. pageGeometry
            // maps the filters to channels in the same way.
            qualifiers = {r.colourFilter == 0 ? 1U : r.colourFilter - 1};
        }
        for (unsigned q : qualifiers) {
            if (auto o =
                    sendData(s, 0x81, static_cast<std::uint16_t>(q), downloadTable(t, sixteen, f.controller));
                !o.good()) {
                return fail("tone table", o);
            }
        }
        return true;
    }

    bool startScan() {
        std::array<std::uint8_t, 10> c{0x1B, 0, 0, 0, 0, 0};
        std::uint8_t list = 0;
        scsi::Outcome o;
        // This variant sends a one-byte window list holding 0, with its length in byte 4; the
        // other has no data phase at all.
        if (r.aspiScan) {
            c[4] = 1;
            o = run(s, c, 6, scsi::Direction::Out, std::span(&list, 1));
        } else {
            o = run(s, c, 6, scsi::Direction::None, {});
        }
        return o.good() || fail("SCAN", o);
    }

    bool readLines(std::size_t count, Bytes& out) {
        // Reads consist of whole lines and stay within 65535 bytes: at 15300 bytes per line a
        // block is 4 lines. The line length must not be zero.
        const std::size_t block = 65535 / bpl;
        while (count > 0) {
            const std::size_t k = std::min(block, count);
            Bytes b(k * bpl);
            if (auto o = readData(s, 0, 0, b); !o.good()) return fail("READ image", o);
            out.insert(out.end(), b.begin(), b.end());
            count -= k;
        }
        return true;
    }

    void repack(std::uint8_t* line) const {
        const std::size_t third = bpl / 3;
        // The line is rewritten in place, so the planes are copied first. With 800 bytes per
        // plane, output bytes 0, 1 and 2 come from 0, 800 and 1600.
        Bytes copy(line, line + bpl);
        for (std::size_t i = 0; i < third; ++i)
            for (std::size_t p = 0; p < 3; ++p)
                line[3 * i + p] = copy[p * third + i];
    }

    void mirror(std::uint8_t* line) const {
        // Colour pixels are swapped as units of three bytes, which keeps the channel order; a
        // plain reversal would exchange the first and third channel.
        if (colour()) {
            const std::size_t units = bpl / 3;
            for (std::size_t i = 0; i < units / 2; ++i)
                std::swap_ranges(line + 3 * i, line + 3 * i + 3, line + 3 * (units - 1 - i));
            return;
        }
        std::reverse(line, line + bpl);
        // Line art packs eight pixels in a byte, so the bits must be turned as well: 0xD0 becomes
        // 0x0B.
        if (static_cast<unsigned>(r.comp) < 2) {
            for (std::size_t i = 0; i < bpl; ++i) {
                std::uint8_t v = line[i], o = 0;
                for (unsigned b = 0; b < 8; ++b)
                    o = static_cast<std::uint8_t>(o | (((v >> b) & 1U) << (7 - b)));
                line[i] = o;
            }
        }
    }

    void pad(std::uint8_t* data, std::size_t from, std::size_t to, unsigned side) {
        std::uint8_t first = pads[side * 3];
        // Two 4-bit pixels share a byte, so the upper half of the value is doubled: 0xA7 becomes
        // 0xAA.
        if (r.bitsPerPixel == 4) first = static_cast<std::uint8_t>((first & 0xF0) | first >> 4);
        for (std::size_t i = from; i < to; ++i) {
            if (colour()) {
                const std::size_t inLine = i % bpl;
                // The lines are still in planes here, so the third of the line selects the
                // channel. The limit of 2 covers the odd bytes of a length not divisible by 3.
                data[i] = pads[side * 3 + std::min<std::size_t>(2, inLine / (bpl / 3))];
            } else {
                data[i] = first;
            }
        }
    }

    // End-of-paper reader: front and rear blocks alternate; the end of the paper arrives as sense.
    bool readEndOfPaper(std::vector<Bytes>& pages, std::vector<std::uint32_t>& effective) {
        const unsigned sides = r.duplex ? 2 : 1;
        pages.assign(sides, {});
        effective.assign(sides, 0);
        // Counts the ends reported so far. After the first one the front is no longer read but the
        // rear still is, and after the second neither is. The remaining blocks are filled without
        // sending a command.
        unsigned eop = 0;
        std::size_t done = 0;
        const std::size_t block = 65535 / bpl;
        while (done < lines) {
            const std::size_t k = std::min(block, lines - done);
            for (unsigned side = 0; side < sides; ++side) {
                if (side == 1 && !f.df23) break;
                Bytes b(k * bpl, 0);
                std::size_t valid = 0;
                if (eop < side + 1) {
                    const auto o = readData(s, 0, 0, b);
                    const SenseTriple t = senseOf(o);
                    if (o.checkCondition() && t.code == 0x80 && t.qualifier == 4) {
                        // The sense information holds the valid byte count, high byte first:
                        // 0x00007D00 is 32000 bytes, or 40 lines of 800.
                        valid = static_cast<std::size_t>(o.sense[3]) << 24 | o.sense[4] << 16 |
                                o.sense[5] << 8 | o.sense[6];
                        ++eop;
                    } else if (!o.good()) {
                        return fail("READ image", o);
                    } else {
                        valid = b.size();
                    }
                }
                // At 800 bytes per line a block is 81 lines. Paper of 100 lines therefore adds 81
                // and then 19, while the page itself is padded to full length.
                effective[side] += static_cast<std::uint32_t>(valid / bpl);
                // Padding has to come before the repacking, because pad picks the channel by
                // plane.
                pad(b.data(), valid, b.size(), side);
                if (colour() && f.df17 && !r.skipRepack) {
                    for (std::size_t y = 0; y < k; ++y)
                        repack(b.data() + y * bpl);
                }
                pages[side].insert(pages[side].end(), b.begin(), b.end());
            }
            done += k;
        }
        return true;
    }

    bool readOrdinary(std::vector<Bytes>& pages) {
        const unsigned sides = r.duplex ? 2 : 1;
        pages.assign(sides, {});
        // Mirroring applies to a front-only feeder scan or a flatbed scan, each with its own flag.
        // Duplex, with method 4, is left as it arrives.
        const bool mirrorLines = (method() == 1 && f.df10) || (method() == 0 && f.df15);
        for (unsigned side = 0; side < sides; ++side) {
            Bytes& page = pages[side];
            if (realign && !r.skipRealign) {
                Bytes raw;
                // The shift reaches n lines down and the first line is dropped, so n + 1 extra
                // lines are needed.
                if (!readLines(lines + n + 1, raw)) return false;
                page.assign(lines * bpl, 0);
                const std::size_t offsets[3] = {0, n / 2, n};
                for (std::size_t k = 0; k < lines; ++k)
                    for (std::size_t b = 0; b < bpl; ++b)
                        page[k * bpl + b] = raw[(k + 1 + offsets[b % 3]) * bpl + b];
            } else if (!readLines(lines + (realign ? n + 1 : 0), page)) {
                return false;
            }
            // Cuts off the extra lines that were read when realignment was due but skipped.
            page.resize(lines * bpl);
            // From revision 511 on, model 9 delivers the last line first, so the page is turned
            // upside down here.
            if (f.model == 9 && f.revision >= 511 && !r.skipReverse) {
                Bytes upright(page.size());
                for (std::size_t k = 0; k < lines; ++k)
                    std::copy_n(page.begin() + static_cast<std::ptrdiff_t>((lines - 1 - k) * bpl), bpl,
                                upright.begin() + static_cast<std::ptrdiff_t>(k * bpl));
                page = upright;
            }
            for (std::size_t k = 0; k < lines; ++k) {
                // Repacking comes first because mirror moves whole three-byte pixels, which do not
                // exist while the line is in planes.
                if (colour() && f.df17 && !r.skipRepack) repack(page.data() + k * bpl);
                if (mirrorLines && !r.skipMirror) mirror(page.data() + k * bpl);
            }
        }
        return true;
    }
};

} // namespace

SenseTriple senseOf(const scsi::Outcome& o) {
    // Byte 13 is the last one needed; shorter sense gives an empty triple.
    if (o.senseLength < 14) return {};
    // The mask drops the flag bits above the key, so 0x40 at the end of the paper reads as key 0.
    return SenseTriple{static_cast<std::uint8_t>(o.sense[2] & 0x0F), o.sense[12], o.sense[13]};
}

scsi::Outcome readData(VirtualScanner& s, std::uint8_t type, std::uint16_t qualifier,
                       std::vector<std::uint8_t>& out) {
    // The size of out is the length requested. It does not shrink after a short transfer, so the
    // count in the outcome tells how much is valid.
    return run(s, cdb10(0x28, type, qualifier, out.size()), 10, scsi::Direction::In, out);
}

scsi::Outcome sendData(VirtualScanner& s, std::uint8_t type, std::uint16_t qualifier,
                       const std::vector<std::uint8_t>& in) {
    // run takes a writable span for both directions, so constant data must be copied.
    Bytes copy = in;
    return run(s, cdb10(0x2A, type, qualifier, in.size()), 10, scsi::Direction::Out, copy);
}

scsi::Outcome simple(VirtualScanner& s, std::uint8_t opcode, std::uint8_t byte1) {
    std::array<std::uint8_t, 10> c{opcode, byte1};
    // Opcodes below 0x20 go out as 6-byte commands, the rest as 10-byte ones.
    return run(s, c, opcode < 0x20 ? 6 : 10, scsi::Direction::None, {});
}

// Describes the page as the caller asked for it, without the extra lines that setWindow may
// request. Tests can thus compare a scan with the emulator's expected page.
PageGeometry pageGeometry(const VirtualScanner& scanner, const ScanRequest& r) {
    PageGeometry g;
    g.xRes = r.xRes;
    g.yRes = r.yRes;
    g.xStart = r.left;
    g.yStart = r.top;
    g.pixels = r.pixels;
    g.lines = r.lines;
    g.comp = r.comp;
    const unsigned channels = r.comp == ImageComp::Colour ? 3 : 1;
    g.sampleBits = r.bitsPerPixel / channels;
    g.threshold = r.threshold;
    // Without a filter grey uses channel value 3, and filters 1 to 3 use 0 to 2.
    static constexpr unsigned grey[] = {3, 0, 1, 2};
    g.greyChannel = r.comp == ImageComp::Colour ? 3 : grey[r.colourFilter];
    g.source = r.source;
    const int m =
        identifyModel(std::string_view(reinterpret_cast<const char*>(scanner.inquiry().data()) + 16, 16));
    g.paperLength = (m == 29 || m == 30 || m == 32) ? r.paperLength : 0;
    return g;
}

ScanResult scanPages(VirtualScanner& s, const ScanRequest& r) {
    ScanResult result;
    Session session{s, r, flagsOf(s.inquiry()), 0, 0, 0, false, {}, {}};
    std::vector<Bytes> pages;
    // Both bits are needed. A scanner that lacks either of them sends its sides one after the
    // other and goes to readOrdinary.
    const bool eopReader = session.f.df17 && bit(s.inquiry()[94], 4);
    // The chain stops at the first step that fails, and the release below is sent in either case.
    bool ok =
        session.setWindow() && session.readBackground() && (!r.shading || session.shading()) &&
        session.tone() && session.startScan() &&
        (eopReader ? session.readEndOfPaper(pages, result.effectiveLines) : session.readOrdinary(pages));
    (void)simple(s, 0x17);
    if (!ok) {
        result.error = session.error;
        return result;
    }
    const PageGeometry g = pageGeometry(s, r);
    for (Bytes& bytes : pages) {
        Image img;
        img.pixels = g.pixels;
        img.lines = g.lines;
        img.bytesPerLine = g.bytesPerLine();
        img.data = std::move(bytes);
        result.pages.push_back(std::move(img));
    }
    return result;
}

std::size_t differences(const Image& a, const Image& b) {
    // Pages of unequal size count as wholly different, so 0 means equal bytes throughout.
    if (a.data.size() != b.data.size()) return std::max(a.data.size(), b.data.size());
    std::size_t d = 0;
    for (std::size_t i = 0; i < a.data.size(); ++i)
        d += a.data[i] != b.data[i] ? 1 : 0;
    return d;
}

} // namespace tovarin::emulator::testing
