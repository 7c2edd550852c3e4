// Line streams of a running scan: rendering, then the inverse of each step the host undoes.
#include "scan_job.h"

#include <algorithm>

namespace tovarin::emulator {
namespace {

// Produces scan data on demand as byte streams, one per side. read chooses the stream, readStream
// follows its byte cursor, scannerLine arranges a line in sending order, and hostLine renders and
// caches lines by page position. The cursor and current line live in the Stream, so a transfer may
// stop mid-line and the next continues there.
std::uint8_t reverseBits(std::uint8_t v) {
    v = static_cast<std::uint8_t>((v & 0xF0) >> 4 | (v & 0x0F) << 4);
    v = static_cast<std::uint8_t>((v & 0xCC) >> 2 | (v & 0x33) << 2);
    return static_cast<std::uint8_t>((v & 0xAA) >> 1 | (v & 0x55) << 1);
}

// Right-to-left line as the host's mirror step expects (the step is its own inverse).
void mirrorLine(std::vector<std::uint8_t>& line, ImageComp comp) {
    switch (comp) {
    case ImageComp::LineArt:
    case ImageComp::Halftone:
        // Reversing the bytes and then the bits in each reverses the whole line, padding included:
        // with 10 pixels, the six padding bits come first.
        std::reverse(line.begin(), line.end());
        for (auto& b : line) {
            b = reverseBits(b);
        }
        break;
    case ImageComp::Colour: {
        // Whole three-byte pixels change places, which keeps red, green and blue in order within
        // each.
        const std::size_t units = line.size() / 3;
        for (std::size_t i = 0; i < units / 2; ++i) {
            std::swap_ranges(line.begin() + static_cast<std::ptrdiff_t>(3 * i),
                             line.begin() + static_cast<std::ptrdiff_t>(3 * i + 3),
                             line.begin() + static_cast<std::ptrdiff_t>(3 * (units - 1 - i)));
        }
        break;
    }
    default:
        std::reverse(line.begin(), line.end());
        break;
    }
}

// Pixel-interleaved bytes to three planes: the inverse of the host's re-pack.
void planarize(std::vector<std::uint8_t>& line) {
    const std::size_t third = line.size() / 3;
    std::vector<std::uint8_t> planes(line.size());
    for (std::size_t i = 0; i < third; ++i) {
        for (std::size_t p = 0; p < 3; ++p) {
            // Six bytes r0 g0 b0 r1 g1 b1 become r0 r1 g0 g1 b0 b1.
            planes[p * third + i] = line[3 * i + p];
        }
    }
    std::copy(planes.begin(), planes.begin() + static_cast<std::ptrdiff_t>(3 * third), line.begin());
}

// Needs k of zero or more, since a negative value would turn huge in the unsigned cast; hostLine
// tests for that before calling.
std::uint32_t lineY(const PageGeometry& g, std::int64_t k) {
    return g.yStart + static_cast<std::uint32_t>(static_cast<std::uint64_t>(k) * 1200U / g.yRes);
}

// Applies the same feeder limit as renderPage, so both end the paper at the same position.
std::uint32_t paperLengthOf(const SidePlan& plan) {
    if (!plan.doc) {
        return 0;
    }
    std::uint32_t length = plan.doc->length();
    if (plan.geometry.source == Source::Feeder && plan.geometry.paperLength != 0) {
        length = std::min<std::uint32_t>(length, plan.geometry.paperLength * 4U);
    }
    return length;
}

} // namespace

ScanJob::ScanJob(std::vector<SidePlan> sides, bool alternate) : alternate_(alternate) {
    for (auto& plan : sides) {
        Stream s;
        s.bytesPerLine = plan.geometry.bytesPerLine();
        // The plan must be measured before it is moved into the stream below.
        const std::uint32_t paper = paperLines(plan);
        s.reportsEnd = plan.endOfPaper && paper < plan.geometry.lines;
        // With a 3300-line window at 300 dpi and 12000 units of paper, the stream stops after 3000
        // lines and reports the end. Extra lines are added just for streams that do not report it.
        s.lines = s.reportsEnd ? paper : plan.geometry.lines + (plan.leadingLine ? plan.extraLines : 0);
        s.plan = std::move(plan);
        streams_.push_back(std::move(s));
    }
}

std::uint32_t ScanJob::paperLines(const SidePlan& plan) {
    if (!plan.endOfPaper) {
        return plan.geometry.lines;
    }
    const std::uint32_t paper = paperLengthOf(plan);
    std::uint32_t n = 0;
    // Counting through lineY gives the same rounding as rendering, so the count matches the lines
    // that fall on paper.
    while (n < plan.geometry.lines && lineY(plan.geometry, n) < paper) {
        ++n;
    }
    return n;
}

bool ScanJob::finished() const {
    return std::all_of(streams_.begin(), streams_.end(), [](const Stream& s) { return s.ended; });
}

// The returned reference points into the cache, and a later call may evict that line, so callers
// copy what they need before asking again.
const std::vector<std::uint8_t>& ScanJob::hostLine(Stream& s, std::int64_t k) {
    auto found = s.cache.find(k);
    if (found != s.cache.end()) {
        return found->second;
    }
    const SidePlan& p = s.plan;
    const PageGeometry& g = p.geometry;
    std::vector<std::uint8_t> line(s.bytesPerLine, 0);
    // Negative lines stay zero; they supply the leading line and the planes whose delay has not
    // yet passed.
    if (k >= 0) {
        const unsigned channels = g.channels();
        std::vector<std::uint8_t> values(static_cast<std::size_t>(g.pixels) * channels);
        const std::uint32_t y = lineY(g, k);
        const std::uint32_t paperWidth = p.doc ? p.doc->width() : 0;
        const bool onPaper = y < paperLengthOf(p);
        for (std::uint32_t i = 0; i < g.pixels; ++i) {
            const std::uint32_t x = g.xStart + static_cast<std::uint32_t>(std::uint64_t{i} * 1200U / g.xRes);
            const Rgb c = (onPaper && x < paperWidth) ? p.doc->sample(x, y) : p.surround;
            // Each pixel has its own 256-entry response table per channel: pixel 2 with value 10
            // reads entry 522. Grey uses table 0 whichever channel it was taken from.
            const std::size_t at = std::size_t{i} * 256U;
            if (channels == 3) {
                values[3 * i] = p.response[0][at + c.r];
                values[3 * i + 1] = p.response[1][at + c.g];
                values[3 * i + 2] = p.response[2][at + c.b];
            } else {
                values[i] = p.response[0][at + greyOf(c, g.greyChannel)];
            }
        }
        packLine(g, static_cast<std::uint32_t>(k), values.data(), line.data());
        // Mirroring must precede planarize because it swaps interleaved three-byte pixels.
        if (p.mirror) {
            mirrorLine(line, g.comp);
        }
        if (p.planar && g.comp == ImageComp::Colour) {
            planarize(line);
        }
    }
    // Keep only the lines the colour delay can still ask for (the page may run either way).
    const auto reach = static_cast<std::int64_t>(p.delay) + 2;
    s.cache.erase(s.cache.begin(), s.cache.lower_bound(k - reach));
    s.cache.erase(s.cache.upper_bound(k + reach), s.cache.end());
    return s.cache.emplace(k, std::move(line)).first->second;
}

void ScanJob::scannerLine(Stream& s, std::uint32_t index, std::uint8_t* out) {
    const SidePlan& p = s.plan;
    if (p.leadingLine) {
        const std::int64_t offsets[3] = {0, p.delay / 2, p.delay};
        for (unsigned plane = 0; plane < 3; ++plane) {
            const std::vector<std::uint8_t>& src =
                hostLine(s, static_cast<std::int64_t>(index) - 1 - offsets[plane]);
            for (std::size_t b = plane; b < s.bytesPerLine; b += 3) {
                out[b] = src[b];
            }
        }
        return;
    }
    const std::int64_t k = p.bottomUp ? static_cast<std::int64_t>(p.geometry.lines) - 1 - index : index;
    const std::vector<std::uint8_t>& src = hostLine(s, k);
    std::copy(src.begin(), src.end(), out);
}

ScanJob::Transfer ScanJob::readStream(Stream& s, std::span<std::uint8_t> out) {
    Transfer t;
    const std::uint64_t total = std::uint64_t{s.lines} * s.bytesPerLine;
    const std::uint64_t remaining = total - s.cursor;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining));
    std::size_t done = 0;
    while (done < n) {
        const auto index = static_cast<std::int64_t>(s.cursor / s.bytesPerLine);
        const std::size_t offset = static_cast<std::size_t>(s.cursor % s.bytesPerLine);
        // The composed line is kept, so small transfers within it do not build it again.
        if (s.currentIndex != index) {
            s.current.resize(s.bytesPerLine);
            scannerLine(s, static_cast<std::uint32_t>(index), s.current.data());
            s.currentIndex = index;
        }
        const std::size_t chunk = std::min(n - done, s.bytesPerLine - offset);
        std::copy_n(s.current.begin() + static_cast<std::ptrdiff_t>(offset), chunk,
                    out.begin() + static_cast<std::ptrdiff_t>(done));
        done += chunk;
        s.cursor += chunk;
    }
    t.moved = n;
    if (s.cursor == total) {
        // The transfer carrying the last byte reports how many of its bytes are valid; later reads
        // move nothing and report 0 again.
        if (s.reportsEnd && (!s.ended || n == 0)) {
            t.endOfPaper = static_cast<std::uint32_t>(n);
            paperEnded_ = true;
        }
        s.ended = true;
    }
    return t;
}

ScanJob::Transfer ScanJob::read(std::span<std::uint8_t> out) {
    if (alternate_ && streams_.size() == 2) {
        // Front and rear take turns; once one side has ended the other has every transfer.
        std::size_t pick = next_;
        if (streams_[pick].ended && !streams_[1 - pick].ended) {
            pick = 1 - pick;
        }
        // The turn passes on even when the pick was redirected to the other side.
        next_ = 1 - next_;
        Stream& s = streams_[pick];
        if (s.ended && !s.reportsEnd) {
            return Transfer{0, std::nullopt, true};
        }
        return readStream(s, out);
    }
    Transfer t;
    // Sides are drained in order, and one transfer may run from the first into the second. An end
    // of paper stops it early, so the reported count, measured over the whole transfer, marks
    // where that side finished.
    for (Stream& s : streams_) {
        if (t.moved == out.size()) {
            break;
        }
        if (s.ended) {
            continue;
        }
        Transfer part = readStream(s, out.subspan(t.moved));
        t.moved += part.moved;
        if (part.endOfPaper) {
            t.endOfPaper = static_cast<std::uint32_t>(t.moved);
            return t;
        }
    }
    if (t.moved == 0) {
        // A stream that reported its end reports it again; otherwise there is nothing left.
        for (Stream& s : streams_) {
            if (s.reportsEnd) {
                t.endOfPaper = 0;
                return t;
            }
        }
        t.nothingLeft = true;
    }
    return t;
}

} // namespace tovarin::emulator
