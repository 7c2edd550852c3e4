// The built-in documents and the page renderer that is the oracle of every scan.
#include <algorithm>
#include <array>

#include "emulator/document.h"

namespace tovarin::emulator {
namespace {

// Defines synthetic pages as pure functions of position and renders them into packed scan lines.
// renderPage maps each output pixel to 1/1200 inch, samples the document or the surround, reduces
// the colour to the requested channels and passes the line to packLine. Since documents keep no
// changing state, a point has the same colour at any resolution and in any order. ScanJob calls
// the same greyOf and packLine, so changes to them affect both paths.
constexpr std::uint32_t kInch = 1200;
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};

// Scales a position to 0-255, rounding down and clamping past the end: 3900 of 7800 gives 127. An
// empty span gives 0 instead of dividing by zero.
std::uint8_t ramp(std::uint32_t pos, std::uint32_t span) {
    return span == 0 ? 0 : static_cast<std::uint8_t>(std::min<std::uint32_t>(255, pos * 255 / span));
}

bool inside(std::uint32_t v, std::uint32_t from, std::uint32_t to) {
    return v >= from && v < to;
}

// Registration mark: a square ring with a cross, centred half an inch in from a corner.
bool registrationMark(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t l) {
    constexpr std::uint32_t half = 240;
    constexpr std::uint32_t ring = 48;
    constexpr std::uint32_t bar = 24;
    // A page 10200 units wide has centres at 600 and 9600. On a page of half an inch or less the
    // far centre becomes 0, so the unsigned subtraction cannot wrap.
    const std::array<std::uint32_t, 2> cx{kInch / 2, w > kInch / 2 ? w - kInch / 2 : 0};
    const std::array<std::uint32_t, 2> cy{kInch / 2, l > kInch / 2 ? l - kInch / 2 : 0};
    for (std::uint32_t mx : cx) {
        for (std::uint32_t my : cy) {
            // Subtracting the smaller from the larger gives the distance without unsigned
            // wraparound.
            const std::uint32_t dx = x > mx ? x - mx : mx - x;
            const std::uint32_t dy = y > my ? y - my : my - y;
            if (dx >= half || dy >= half) {
                continue;
            }
            // The ring covers distances 192 to 239 and the cross distances below 12. Points
            // between them return false, so the page content shows through.
            if (dx >= half - ring || dy >= half - ring || dx < bar / 2 || dy < bar / 2) {
                return true;
            }
        }
    }
    return false;
}

class TestPage final : public Document {
  public:
    TestPage(unsigned number, Side side, std::uint32_t w, std::uint32_t l)
        : number_(number), rear_(side == Side::Rear), w_(w), l_(l) {}
    std::uint32_t width() const override { return w_; }
    std::uint32_t length() const override { return l_; }

    Rgb sample(std::uint32_t x, std::uint32_t y) const override {
        // Tested first so that the marks lie over the margins and any band they touch.
        if (registrationMark(x, y, w_, l_)) {
            return rear_ ? Rgb{0, 0, 96} : kBlack;
        }
        const std::uint32_t left = kInch;
        // A 10200-unit page leaves columns 1200 to 8999, a span of 7800. At two inches or less
        // there is no right margin, and the fallback span of 1 keeps the later divisions defined.
        const std::uint32_t right = w_ > 2 * kInch ? w_ - kInch : w_;
        const std::uint32_t span = right > left ? right - left : 1;
        if (!inside(x, left, right)) {
            return kWhite;
        }
        const std::uint32_t u = x - left;
        // Grey ramp: light to dark on the front, dark to light on the rear.
        if (inside(y, kInch, 2 * kInch)) {
            const std::uint8_t v = ramp(u, span);
            const std::uint8_t g = rear_ ? v : static_cast<std::uint8_t>(255 - v);
            return {g, g, g};
        }
        // Sixteen grey steps.
        if (inside(y, 2 * kInch + 240, 2 * kInch + 960)) {
            // Multiplying by 17 spreads steps 0-15 over 0-255. With a span of 7800, u = 2600 falls
            // in step 5 and gives grey 85.
            const auto step = static_cast<std::uint8_t>(std::min<std::uint32_t>(15, u * 16 / span) * 17);
            return {step, step, step};
        }
        // Colour field: each channel a ramp along a different direction.
        if (inside(y, 3 * kInch, 7 * kInch)) {
            const std::uint32_t v = y - 3 * kInch;
            const std::uint8_t a = ramp(u, span);
            const std::uint8_t b = ramp(v, 4 * kInch);
            const std::uint8_t c = ramp(u + v, span + 4 * kInch);
            // The rear exchanges the roles of the three ramps and inverts a different one, so the
            // two sides differ in colour as well as direction.
            return rear_ ? Rgb{c, static_cast<std::uint8_t>(255 - a), b}
                         : Rgb{a, b, static_cast<std::uint8_t>(255 - c)};
        }
        // Primaries and secondaries.
        if (inside(y, 7 * kInch + 360, 8 * kInch + 360)) {
            static constexpr std::array<Rgb, 6> blocks{
                {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 255, 255}, {255, 0, 255}, {255, 255, 0}}};
            // With a span of 7800, u = 4000 gives block 3: cyan on the front, while the reversed
            // rear order gives block 2, blue.
            const std::uint32_t k = std::min<std::uint32_t>(5, u * 6 / span);
            return blocks[rear_ ? 5 - k : k];
        }
        // Fine vertical lines, one every tenth of an inch, 1/100 inch wide.
        if (inside(y, 8 * kInch + 600, 9 * kInch)) {
            return (u % 120) < 12 ? kBlack : kWhite;
        }
        // Page-number mark: eight half-inch cells, bit 7 first; dark for 1, light grey for 0; the
        // rear side has a blue frame around each cell.
        if (inside(y, 9 * kInch + 360, 9 * kInch + 960)) {
            const std::uint32_t cell = u / (kInch / 2);
            if (cell < 8) {
                const std::uint32_t cx = u % (kInch / 2);
                if (cx < 24 || cx >= kInch / 2 - 24) {
                    return rear_ ? Rgb{0, 0, 255} : kWhite;
                }
                // Page 5 is 00000101, so cells 5 and 7 are dark. Higher bits are not shown, which
                // makes page 261 look like page 5.
                return ((number_ >> (7 - cell)) & 1U) != 0 ? Rgb{16, 16, 16} : Rgb{200, 200, 200};
            }
        }
        // Diagonal stripes near the bottom: up and down differ.
        if (l_ > 2 * kInch && inside(y, l_ - 2 * kInch, l_ - kInch)) {
            return ((u + (y - (l_ - 2 * kInch))) % 240) < 60 ? Rgb{96, 48, 0} : kWhite;
        }
        return kWhite;
    }

  private:
    unsigned number_;
    bool rear_;
    std::uint32_t w_;
    std::uint32_t l_;
};

class Chart final : public Document {
  public:
    Chart(std::uint32_t w, std::uint32_t l, std::uint32_t left, std::uint32_t right)
        : w_(w), l_(l), left_(left), right_(right) {}
    std::uint32_t width() const override { return w_; }
    std::uint32_t length() const override { return l_; }
    // Colour depends on x alone, so every line is identical. left_ is the first light column and
    // right_ the first dark one after it.
    Rgb sample(std::uint32_t x, std::uint32_t) const override {
        return (x < left_ || x >= right_) ? Rgb{20, 20, 20} : Rgb{240, 240, 240};
    }

  private:
    std::uint32_t w_, l_, left_, right_;
};

// White with dark lines over [from, to) pixel ranges at 300 dpi.
class FramedChart final : public Document {
  public:
    FramedChart(std::uint32_t w, std::uint32_t l, std::uint32_t leftFrom, std::uint32_t rightLast)
        : w_(w), l_(l), leftFrom_(leftFrom), rightLast_(rightLast) {}
    std::uint32_t width() const override { return w_; }
    std::uint32_t length() const override { return l_; }
    Rgb sample(std::uint32_t x, std::uint32_t) const override {
        // Four document units make one pixel at 300 dpi, so the stored edges are compared in
        // pixels.
        const std::uint32_t px = x / 4;
        // Each line is 150 pixels wide, and rightLast_ itself is dark. Adding kLine to px, rather
        // than subtracting it from the edge, avoids wrapping below zero.
        const bool dark = (px >= leftFrom_ && px < leftFrom_ + kLine) || (px + kLine > rightLast_ && px <= rightLast_);
        return dark ? Rgb{20, 20, 20} : Rgb{240, 240, 240};
    }

  private:
    static constexpr std::uint32_t kLine = 150;
    std::uint32_t w_, l_, leftFrom_, rightLast_;
};

class Plain final : public Document {
  public:
    Plain(Rgb c, std::uint32_t w, std::uint32_t l) : c_(c), w_(w), l_(l) {}
    std::uint32_t width() const override { return w_; }
    std::uint32_t length() const override { return l_; }
    Rgb sample(std::uint32_t, std::uint32_t) const override { return c_; }

  private:
    Rgb c_;
    std::uint32_t w_, l_;
};

// Ordered-dither ranks, each of 0-15 appearing once, which packLine turns into evenly spaced
// thresholds.
constexpr std::array<std::array<std::uint8_t, 4>, 4> kBayer{
    {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}}};

} // namespace

DocumentPtr makeTestPage(unsigned pageNumber, Side side, std::uint32_t width, std::uint32_t length) {
    return std::make_shared<TestPage>(pageNumber, side, width, length);
}

DocumentPtr makeCalibrationChart(std::uint32_t width, std::uint32_t length, std::uint32_t leftEdge,
                                 std::uint32_t rightEdge) {
    return std::make_shared<Chart>(width, length, leftEdge, rightEdge);
}

DocumentPtr makeEdgeChart(ChartKind kind, std::uint32_t width, std::uint32_t length) {
    switch (kind) {
    case ChartKind::Flatbed:
        // Dark lines cover pixels 150-299 and 2327-2476.
        return std::make_shared<FramedChart>(width, length, 150, 150 + 2326);
    case ChartKind::Feeder:
        return std::make_shared<FramedChart>(width, length, 260, 260 + 2244);
    case ChartKind::Broken:
        break;
    }
    // Reached for Broken: dark margins half an inch wide replace the two framed lines. At 600
    // units or less the whole width is dark.
    return makeCalibrationChart(width, length, 600, width > 600 ? width - 600 : width);
}

DocumentPtr makePlainPage(Rgb colour, std::uint32_t width, std::uint32_t length) {
    return std::make_shared<Plain>(colour, width, length);
}

std::uint8_t greyOf(Rgb c, unsigned channel) {
    switch (channel) {
    case 0:
        return c.r;
    case 1:
        return c.g;
    case 2:
        return c.b;
    default:
        // The weights add up to 256 and 128 rounds to nearest, so white stays 255. Any channel
        // number above 2 selects this mix.
        return static_cast<std::uint8_t>((77U * c.r + 150U * c.g + 29U * c.b + 128U) >> 8);
    }
}

void packLine(const PageGeometry& g, std::uint32_t line, const std::uint8_t* v, std::uint8_t* out) {
    const std::size_t bytes = g.bytesPerLine();
    // Clearing first is required because the 1-bit and 4-bit cases OR into the output; unused
    // padding bits stay zero.
    std::fill_n(out, bytes, 0);
    const std::size_t samples = static_cast<std::size_t>(g.pixels) * g.channels();
    switch (g.sampleBits) {
    case 1:
        for (std::uint32_t i = 0; i < g.pixels; ++i) {
            unsigned threshold = g.threshold;
            if (g.comp == ImageComp::Halftone) {
                // Ranks become thresholds from 8 to 248, so value 0 always sets its bit and 255
                // does not. The halftone number shifts the matrix sideways, and line must be the
                // page line to keep the pattern continuous.
                threshold = kBayer[line % 4][(i + g.halftone) % 4] * 16U + 8U;
            }
            if (v[i] < threshold) {
                out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (0x80U >> (i % 8)));
            }
        }
        break;
    case 4:
        for (std::size_t i = 0; i < samples; ++i) {
            const unsigned nibble = v[i] >> 4;
            // The first sample of a pair takes the high half of the byte; 200 is stored as 12.
            out[i / 2] = static_cast<std::uint8_t>(out[i / 2] | (i % 2 == 0 ? nibble << 4 : nibble));
        }
        break;
    case 16:
        for (std::size_t i = 0; i < samples; ++i) {
            // Repeating the byte scales by 257, so 255 becomes 65535, and the result reads the
            // same in either byte order.
            out[2 * i] = v[i];
            out[2 * i + 1] = v[i];
        }
        break;
    default:
        std::copy_n(v, samples, out);
        break;
    }
}

Image renderPage(const Document* doc, const PageGeometry& g, Rgb surround) {
    Image img;
    img.pixels = g.pixels;
    img.lines = g.lines;
    img.bytesPerLine = g.bytesPerLine();
    img.data.assign(img.bytesPerLine * g.lines, 0);
    // Without a document both sizes are zero, so every pixel takes the surround colour.
    const std::uint32_t paperWidth = doc != nullptr ? doc->width() : 0;
    std::uint32_t paperLength = doc != nullptr ? doc->length() : 0;
    if (g.source == Source::Feeder && g.paperLength != 0) {
        // The feeder's paper length counts 1/300 inch: 3300 becomes 13200 units. It can shorten
        // the document but not extend it.
        paperLength = std::min<std::uint32_t>(paperLength, g.paperLength * 4U);
    }
    std::vector<std::uint8_t> values(static_cast<std::size_t>(g.pixels) * g.channels());
    for (std::uint32_t j = 0; j < g.lines; ++j) {
        // Each position is computed from the line number rather than by adding a step, so rounding
        // errors do not build up.
        const std::uint32_t y = g.yStart + static_cast<std::uint32_t>(std::uint64_t{j} * 1200 / g.yRes);
        for (std::uint32_t i = 0; i < g.pixels; ++i) {
            const std::uint32_t x = g.xStart + static_cast<std::uint32_t>(std::uint64_t{i} * 1200 / g.xRes);
            const Rgb c = (x < paperWidth && y < paperLength) ? doc->sample(x, y) : surround;
            if (g.channels() == 3) {
                values[3 * i] = c.r;
                values[3 * i + 1] = c.g;
                values[3 * i + 2] = c.b;
            } else {
                values[i] = greyOf(c, g.greyChannel);
            }
        }
        packLine(g, j, values.data(), img.data.data() + j * img.bytesPerLine);
    }
    return img;
}

} // namespace tovarin::emulator
