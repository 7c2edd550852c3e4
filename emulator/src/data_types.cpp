// READ(10) and SEND(10) by data type code: image, calibration, NVM, flash, lamp, buttons, paper path.
#include "data_types.h"

#include <algorithm>
#include <cstring>

#include "behaviour.h"
#include "scan_job.h"
#include "sensor.h"

namespace tovarin::emulator {
namespace {

// Answers READ and SEND by switching on the data type code, and either moves bytes to or from the
// scanner's state or refuses with a sense code. Long blocks are served piecemeal through cursors
// kept in the scanner, and the matching information request (0x60, 0x70 or 0x6A) rewinds them, so
// a host asks for the information first. Scan-time calibration, shading tables and the background
// raster need a window to be set. Behaviour is derived afresh from the INQUIRY bytes in each call
// that needs it. Simulated dust comes from a fixed hash of the column that hits about one in four,
// so repeated reads agree.
bool dustyColumn(std::uint32_t j) {
    std::uint32_t h = j * 2654435761U;
    h ^= h >> 16;
    return h % 4 == 0;
}

// Sensor channel of a grey window: luminance reads the green elements.
unsigned sensorChannel(unsigned greyChannel) {
    return greyChannel > 2 ? 1 : greyChannel;
}

} // namespace

// Number of pixels in a raw calibration line: the larger of two widths in 1/300 inch, scaled by
// the resolution. A width of 2550 at 600 dpi gives 2550 * 600 / 300 = 5100. The widening cast
// comes first because the product does not fit in 16 bits.
std::uint32_t DataTypes::rawCalibrationPixels(const VirtualScanner& s) {
    const auto& q = s.inquiry_;
    const std::uint16_t width = std::max(be16(&q[81]), be16(&q[85]));
    std::uint16_t xres = be16(&q[44]);
    // Without a resolution in bytes 44-45, byte 38 supplies it in hundreds of dpi: 6 means 600.
    if (xres == 0) {
        xres = static_cast<std::uint16_t>(q[38] * 100);
    }
    return static_cast<std::uint32_t>(width) * xres / 300;
}

// Gives each flash type its profile size in the erased state 0xFF, then overlays types 0 and 2. A
// size of 0 leaves the block empty, which readFlash answers as an invalid field.
void DataTypes::initialiseFlash(VirtualScanner& s) {
    const Profile& p = s.profile_;
    for (std::size_t t = 0; t < kFlashTypes; ++t) {
        s.flash_[t].assign(p.flashSizes[t], 0xFF);
    }
    // Type 0: the white reference of each sensor element at 600 dpi, pixel-interleaved.
    auto& shading = s.flash_[0];
    // Element i at 600 dpi sits at i * 2 in 1/1200 inch. The shift by 4 reduces the 12-bit level
    // to a byte, so 4095 becomes 255.
    for (std::size_t i = 0; i < shading.size() / 3; ++i) {
        const auto x = static_cast<std::uint32_t>(i * 2);
        for (unsigned c = 0; c < 3; ++c) {
            shading[3 * i + c] = static_cast<std::uint8_t>(whiteLevelFor(p, c, x, 4095) >> 4);
        }
    }
    // Type 2: the firmware image: a header naming the product, then a position pattern.
    auto& firmware = s.flash_[2];
    for (std::size_t i = 0; i < firmware.size(); ++i) {
        // The i >> 8 term makes neighbouring 256-byte pages differ: byte 0 is 0 but byte 256 is 1,
        // so a page read from the wrong place shows up.
        firmware[i] = static_cast<std::uint8_t>((i * 7 + (i >> 8)) & 0xFF);
    }
    const std::string head = "FW " + p.name;
    // The header is cut to the block size, so a small or empty firmware block is not overrun.
    std::copy_n(head.begin(), std::min(head.size(), firmware.size()), firmware.begin());
}

// Small answers are built in a zeroed 40-byte block, so fields that a case does not set go out as
// 0. The larger types have their own handlers.
Reply DataTypes::read(VirtualScanner& s, std::uint8_t type, std::uint16_t qualifier,
                      std::span<std::uint8_t> out) {
    const Behaviour b = deriveBehaviour(s.inquiry_);
    std::array<std::uint8_t, 40> block{};
    switch (type) {
    case 0x00:
        return readImage(s, out);
    case 0x40: // end-of-page status: 1 once the paper of the current page has passed its end
        block[0] = s.lastPageEnded_ ? 1 : 0;
        return sendBlock(std::span(block).first(1), out);
    case 0x60: { // calibration format of the scan-time shading
        if (!s.window_) {
            return Reply::check(sense::kSequenceError);
        }
        put16(&block[0], static_cast<std::uint16_t>(s.window_->pixelsPerLine()));
        block[2] = s.profile_.calibrationBytesPerSample;
        block[3] = kShadingLines;
        block[4] = 1; // calibrate for every scan
        block[5] = 0; // one gain table per plane
        for (unsigned c = 0; c < 3; ++c) {
            put16(&block[9 + 2 * c], s.profile_.whiteTarget[c]);
        }
        // Rewinds the calibration stream, so that the next 0x61 or 0x62 starts at its first line.
        s.calibrationCursor_ = 0;
        return sendBlock(std::span(block).first(32), out);
    }
    case 0x61:
        return readCalibrationData(s, 1, out);
    case 0x62:
        return readCalibrationData(s, 3, out);
    case 0x64: // accessory status: feeder attached, duplex unit
        block[0] = s.profile_.feeder && s.feederAttached_ ? 1 : 0;
        block[1] = s.profile_.duplexUnit ? 1 : 0;
        return sendBlock(std::span(block).first(8), out);
    case 0x68:
        block[0] = b.hostShading ? 1 : 0;
        return sendBlock(std::span(block).first(1), out);
    case 0x69:
        if (!b.nvm) {
            return Reply::check(sense::kInvalidCdbField);
        }
        return sendBlock(s.nvm_, out);
    case 0x6A: { // flash information: eight block sizes
        put16(&block[0], static_cast<std::uint16_t>(kFlashTypes));
        for (std::size_t t = 0; t < kFlashTypes; ++t) {
            std::uint32_t size = s.profile_.flashSizes[t];
            // Must agree with readFlash, which serves a third of the stored bytes for type 0 in
            // mode 2; otherwise the host would read past the data.
            if (t == 0 && s.rawControl_[8] == 2) {
                size /= 3; // one grey value per element in this mode
            }
            // The sizes fill bytes 2-33, the last one starting at 2 + 4 * 7 = 30, and the text
            // follows at 34.
            put32(&block[2 + 4 * t], size);
        }
        std::memcpy(&block[34], "TVFL", 4);
        // Asking for the information restarts flash transfers in both directions. Forgetting the
        // last types also makes the next flash SEND open a new record, even for the same type.
        s.flashReadCursor_.fill(0);
        s.flashWriteCursor_.fill(0);
        s.lastFlashReadType_.reset();
        s.lastFlashWriteType_.reset();
        return sendBlock(std::span(block).first(40), out);
    }
    case 0x6B:
        return readFlash(s, static_cast<std::uint8_t>(qualifier & 0xFF), out);
    case 0x70: {
        put16(&block[0], static_cast<std::uint16_t>(rawCalibrationPixels(s)));
        block[2] = 1;
        block[3] = kRawCalibrationLines;
        // Starts the image that 0x71 delivers again from its first byte.
        s.rawImageCursor_ = 0;
        return sendBlock(std::span(block).first(32), out);
    }
    case 0x71:
        return readRawCalibration(s, out);
    case 0x90:
        put16(&block[1], s.profile_.prnuEdgeIndex);
        return sendBlock(std::span(block).first(8), out);
    case 0x9B:
        return readBackground(s, out);
    case 0xA0:
        s.refreshLamp();
        // Counts down the warm-up limit given in reads. With warmReads_ 2 the first two reads
        // report warming and the third reports ready. When that limit is 0 this step is skipped.
        if (s.lamp_ == LampState::WarmingUp && s.warmReads_ != 0) {
            if (s.warmReadsLeft_ == 0) {
                s.lamp_ = LampState::Ready;
            } else {
                --s.warmReadsLeft_;
            }
        }
        switch (s.lamp_) {
        case LampState::Off:
            block[0] = kLampOffStatus;
            break;
        case LampState::WarmingUp:
            block[0] = kLampWarmingStatus;
            break;
        case LampState::Ready:
            block[0] = kLampReadyStatus;
            break;
        case LampState::Failed:
            block[0] = kLampFailedStatus;
            break;
        }
        return sendBlock(std::span(block).first(1), out);
    case 0xA1: // button state: pressed mask, last button pressed
        block[0] = s.buttonMask_;
        block[1] = s.lastButton_;
        return sendBlock(std::span(block).first(16), out);
    default:
        return Reply::check(sense::kInvalidCdbField);
    }
}

// Passes a read on to the running scan job and turns its result into status and sense.
Reply DataTypes::readImage(VirtualScanner& s, std::span<std::uint8_t> out) {
    if (!s.job_) {
        return Reply::check(sense::kSequenceError);
    }
    if (out.empty()) {
        return Reply::good(); // moves nothing and does not take a turn of the duplex sides
    }
    const ScanJob::Transfer t = s.job_->read(out);
    if (s.job_->finished() || s.job_->paperEnded()) {
        // Set only when the page is over, and true only for a feeder scan, so a flatbed page never
        // reports passed paper through type 0x40.
        s.lastPageEnded_ = s.window_ && s.window_->source() == Source::Feeder;
    }
    if (t.endOfPaper) {
        Reply r;
        // Status 2 is CHECK CONDITION. The bytes moved before the paper ended are still reported,
        // so the host can keep them.
        r.status = 2;
        r.moved = t.moved;
        r.sense = sense::make(sense::kEndOfPaper, *t.endOfPaper, true);
        return r;
    }
    if (t.nothingLeft) {
        return Reply::check(sense::kSequenceError);
    }
    return Reply::good(t.moved);
}

Reply DataTypes::readCalibrationData(VirtualScanner& s, unsigned channels, std::span<std::uint8_t> out) {
    if (!s.window_) {
        return Reply::check(sense::kSequenceError);
    }
    const Behaviour b = deriveBehaviour(s.inquiry_);
    const Window& w = *s.window_;
    const std::uint32_t pixels = w.pixelsPerLine();
    const unsigned bytes = s.profile_.calibrationBytesPerSample;
    const std::uint32_t perLine = pixels * channels;
    const std::size_t total = std::size_t{bytes} * perLine * kShadingLines;
    const unsigned samplesPerColumn = kShadingLines / channels;
    // Keeps the modulo operations below from dividing by zero.
    if (total == 0) {
        return Reply::check(sense::kSequenceError);
    }
    for (std::size_t n = 0; n < out.size(); ++n) {
        const std::size_t at = (s.calibrationCursor_ + n) % total;
        const std::size_t sample = at / bytes;
        const auto line = static_cast<unsigned>(sample / perLine);
        const auto j = static_cast<std::uint32_t>(sample % perLine);
        const std::uint32_t pixel = channels == 3 ? j / 3 : j;
        const unsigned channel = channels == 3 ? j % 3 : sensorChannel(w.greyChannel());
        // Converts the pixel to 1/1200 inch from the window's left edge: at 300 dpi, pixel 150
        // lies 600 units to the right of xStart.
        const std::uint32_t x = w.xStart + static_cast<std::uint32_t>(std::uint64_t{pixel} * 1200 / w.xRes);
        const std::uint16_t target = shadingTarget(s.profile_, b, channels, j);
        unsigned value = whiteLevelFor(s.profile_, channel, x, target);
        // Dust on the darkest third of the lines: the host drops that third.
        if (line < samplesPerColumn / 3 && dustyColumn(j)) {
            value = (bytes == 2 && line % 2 == 1) ? 0xFFFF : value / 2;
        }
        if (bytes == 2) {
            // Two-byte samples go low byte first. The parity comes from the stream position, not
            // from n, so a read that starts in the middle of a sample stays correct.
            out[n] = static_cast<std::uint8_t>(at % 2 == 0 ? value : value >> 8);
        } else {
            out[n] = static_cast<std::uint8_t>(value >> 4);
        }
    }
    // Wraps at the end, so reading on delivers the same reference again from the start.
    s.calibrationCursor_ = (s.calibrationCursor_ + out.size()) % total;
    return Reply::good(out.size());
}

// Generates the raw calibration image as pixel-interleaved bytes, where three lines' worth form
// one RGB group. With 5100 pixels a group is 15300 bytes, and position 15304 is group 1, column 4:
// the green sample of pixel 1.
Reply DataTypes::readRawCalibration(VirtualScanner& s, std::span<std::uint8_t> out) {
    const std::uint32_t pixels = rawCalibrationPixels(s);
    const std::size_t perTriple = std::size_t{3} * pixels;
    const std::size_t total = perTriple * kRawCalibrationLines / 3;
    if (total == 0) {
        return Reply::check(sense::kInvalidCdbField);
    }
    std::uint16_t xres = be16(&s.inquiry_[44]);
    // Must use the same fallback as rawCalibrationPixels. A zero resolution would have given zero
    // pixels and been refused above, so the division by xres below is sound.
    if (xres == 0) {
        xres = static_cast<std::uint16_t>(s.inquiry_[38] * 100);
    }
    for (std::size_t n = 0; n < out.size(); ++n) {
        const std::size_t at = (s.rawImageCursor_ + n) % total;
        const auto triple = static_cast<unsigned>(at / perTriple);
        const auto j = static_cast<std::uint32_t>(at % perTriple);
        const std::uint32_t pixel = j / 3;
        const std::uint32_t x = static_cast<std::uint32_t>(std::uint64_t{pixel} * 1200 / xres);
        unsigned value = whiteLevelFor(s.profile_, j % 3, x, 4095) >> 4;
        // Tested before the dust, so pixels left of the edge index that type 0x90 announces keep
        // the constant value.
        if (pixel < s.profile_.prnuEdgeIndex) {
            value = 10; // the frame before the usable range
        } else if (triple == 0 && dustyColumn(j)) {
            // Only the first group carries dust; later groups show the same columns undisturbed.
            value /= 2;
        }
        out[n] = static_cast<std::uint8_t>(value);
    }
    s.rawImageCursor_ = (s.rawImageCursor_ + out.size()) % total;
    return Reply::good(out.size());
}

Reply DataTypes::readFlash(VirtualScanner& s, std::uint8_t type, std::span<std::uint8_t> out) {
    if (type >= kFlashTypes || s.flash_[type].empty()) {
        return Reply::check(sense::kInvalidCdbField);
    }
    // Moving to another type starts it at its beginning, while repeated reads of one type continue
    // where the last stopped.
    if (s.lastFlashReadType_ != type) {
        s.flashReadCursor_[type] = 0;
        s.lastFlashReadType_ = type;
    }
    // The shading block is served in the layout the raw data mode asks for.
    const std::vector<std::uint8_t>& stored = s.flash_[type];
    std::vector<std::uint8_t> view;
    const std::uint8_t mode = s.rawControl_[8];
    // Mode 2 keeps one value per element, the green one; mode 4 rearranges the triples into three
    // planes. Other modes get the stored interleaved bytes.
    if (type == 0 && (mode == 2 || mode == 4)) {
        const std::size_t third = stored.size() / 3;
        view.resize(mode == 2 ? third : 3 * third);
        for (std::size_t i = 0; i < third; ++i) {
            if (mode == 2) {
                view[i] = stored[3 * i + 1];
            } else {
                for (std::size_t c = 0; c < 3; ++c) {
                    // With 1000 elements, the green value of element 5 moves from offset 3 * 5 + 1
                    // = 16 to 1000 + 5 = 1005.
                    view[c * third + i] = stored[3 * i + c];
                }
            }
        }
    }
    const std::vector<std::uint8_t>& src = view.empty() ? stored : view;
    std::size_t& cursor = s.flashReadCursor_[type];
    // What lies beyond the end of the block reads as 0, and the full requested length is still
    // reported as moved.
    std::fill(out.begin(), out.end(), 0);
    const std::size_t n = cursor < src.size() ? std::min(out.size(), src.size() - cursor) : 0;
    std::copy_n(src.begin() + static_cast<std::ptrdiff_t>(cursor), n, out.begin());
    cursor += n;
    return Reply::good(out.size());
}

// Appends one SEND to the block being written. Consecutive SENDs of a type continue at the cursor;
// a change of type starts at 0 and opens a new record.
Reply DataTypes::writeFlash(VirtualScanner& s, std::uint8_t type, std::span<const std::uint8_t> in) {
    if (type >= kFlashTypes || s.profile_.flashSizes[type] == 0) {
        return Reply::check(sense::kInvalidCdbField);
    }
    if (s.lastFlashWriteType_ != type) {
        s.flashWriteCursor_[type] = 0;
        s.lastFlashWriteType_ = type;
        s.flashWrites_.push_back(FlashWrite{type, {}});
    }
    std::size_t& cursor = s.flashWriteCursor_[type];
    // Refuses an overrun as a whole, before bytes are copied or the cursor moves: with size 65536
    // and cursor 65000, 600 bytes are rejected.
    if (cursor + in.size() > s.profile_.flashSizes[type]) {
        return Reply::check(sense::kInvalidCdbField);
    }
    auto& block = s.flash_[type];
    // The copy below relies on the block having its full profile size; bytes added here get the
    // erased value.
    block.resize(s.profile_.flashSizes[type], 0xFF);
    std::copy(in.begin(), in.end(), block.begin() + static_cast<std::ptrdiff_t>(cursor));
    cursor += in.size();
    // The last record belongs to this type, because a change of type pushed a new one above.
    auto& record = s.flashWrites_.back().bytes;
    record.insert(record.end(), in.begin(), in.end());
    return Reply::good(in.size());
}

Reply DataTypes::readBackground(VirtualScanner& s, std::span<std::uint8_t> out) {
    const Behaviour b = deriveBehaviour(s.inquiry_);
    if (!b.background || !s.window_) {
        return Reply::check(sense::kInvalidCdbField);
    }
    const Window& w = *s.window_;
    const unsigned lines = w.duplex() ? 2 : 1;
    // A duplex window splits the buffer into two equal lines, front first. The host's buffer size
    // sets the line length.
    const std::size_t lineBytes = out.size() / lines;
    // Half an inch in pixels, 150 at 300 dpi.
    const std::size_t half = w.xRes / 2U;
    std::fill(out.begin(), out.end(), 0);
    for (unsigned l = 0; l < lines; ++l) {
        const Rgb backing = s.backing(l == 0 && !w.rearOnly() ? Side::Front : Side::Rear);
        std::uint8_t* line = out.data() + l * lineBytes;
        // Backing 208 becomes 168 in the strip, and values of 40 or less become 0.
        auto fill = [&](std::uint8_t* plane, std::size_t count, std::uint8_t value) {
            // The backing is even for the first half inch; a darker strip follows it.
            for (std::size_t i = 0; i < count; ++i) {
                plane[i] = i < half ? value : static_cast<std::uint8_t>(value > 40 ? value - 40 : 0);
            }
        };
        if (w.comp() == ImageComp::Colour) {
            // Colour goes out as three planes within the line. Line-art and halftone windows match
            // neither branch and keep the zeros.
            const std::size_t plane = lineBytes / 3;
            const std::uint8_t values[3] = {backing.r, backing.g, backing.b};
            for (unsigned c = 0; c < 3; ++c) {
                fill(line + c * plane, plane, values[c]);
            }
        } else if (w.comp() == ImageComp::Grey) {
            fill(line, lineBytes, greyOf(backing, w.greyChannel()));
        }
    }
    return Reply::good(out.size());
}

// Stores a shading table of one 16-bit entry per pixel and channel. The length must match the
// current window exactly: 2550 pixels with qualifier 0x12 need 2550 * 3 * 2 = 15300 bytes. A table
// of another length is refused and the old one stays.
Reply DataTypes::receiveShading(VirtualScanner& s, std::uint16_t qualifier,
                                std::span<const std::uint8_t> in) {
    if (!s.window_) {
        return Reply::check(sense::kSequenceError);
    }
    const std::size_t channels = qualifier == 0x12 ? 3 : 1;
    const std::size_t entries = std::size_t{s.window_->pixelsPerLine()} * channels;
    if (in.size() != entries * 2) {
        return Reply::check(sense::kParameterLength);
    }
    s.shading_.resize(entries);
    for (std::size_t i = 0; i < entries; ++i) {
        // Entries arrive low byte first, so 0x34 0x12 gives 0x1234.
        s.shading_[i] = static_cast<std::uint16_t>(in[2 * i] | in[2 * i + 1] << 8);
    }
    return Reply::good(in.size());
}

// The cases handled in place check qualifier, length and value before they change state, so a
// refused SEND leaves the earlier values as they were.
Reply DataTypes::send(VirtualScanner& s, std::uint8_t type, std::uint16_t qualifier,
                      std::span<const std::uint8_t> in) {
    const Behaviour b = deriveBehaviour(s.inquiry_);
    auto exact = [&](std::size_t size) { return in.size() == size; };
    switch (type) {
    case 0x81:
        if (qualifier == 0x11 || qualifier == 0x12) {
            return receiveShading(s, qualifier, in);
        }
        // The qualifier is the channel here, and this check also keeps it a valid index into the
        // three tone tables.
        if (qualifier > 2) {
            return Reply::check(sense::kInvalidCdbField);
        }
        if (!exact(4096)) {
            return Reply::check(sense::kParameterLength);
        }
        std::copy(in.begin(), in.end(), s.tone_[qualifier].begin());
        return Reply::good(in.size());
    case 0x82:
        if (qualifier != 0x11 && qualifier != 0x12) {
            return Reply::check(sense::kInvalidCdbField);
        }
        return receiveShading(s, qualifier, in);
    case 0x85:
        if (!b.nvm) {
            return Reply::check(sense::kInvalidCdbField);
        }
        if (!exact(kNvmSize)) {
            return Reply::check(sense::kParameterLength);
        }
        std::copy(in.begin(), in.end(), s.nvm_.begin());
        // Must follow the copy, so that the new contents are what gets saved.
        s.saveNvm();
        return Reply::good(in.size());
    case 0x86:
        return writeFlash(s, static_cast<std::uint8_t>(qualifier & 0xFF), in);
    case 0x88: { // optical unit: bit 7 of byte 2 backwards, 23-bit step count
        if (!exact(8)) {
            return Reply::check(sense::kParameterLength);
        }
        // Bytes 0x80 0x01 0x00 mean 256 steps backwards, so the position drops by 256.
        const std::int64_t steps = static_cast<std::int64_t>((in[2] & 0x7F) << 16 | in[3] << 8 | in[4]);
        s.carriage_ += (in[2] & 0x80) != 0 ? -steps : steps;
        return Reply::good(in.size());
    }
    case 0x8A:
        if (!exact(128)) {
            return Reply::check(sense::kParameterLength);
        }
        std::copy(in.begin(), in.end(), s.housekeeping_.begin());
        return Reply::good(in.size());
    case 0x93:
        if (!exact(16)) {
            return Reply::check(sense::kParameterLength);
        }
        std::copy(in.begin(), in.end(), s.rawControl_.begin());
        // Byte 8 of this block selects the layout of flash type 0. Forgetting the last type makes
        // the next flash read start at 0 instead of at a cursor that belonged to the old layout.
        s.lastFlashReadType_.reset();
        return Reply::good(in.size());
    case 0x94:
        if (!exact(32)) {
            return Reply::check(sense::kParameterLength);
        }
        std::copy(in.begin(), in.end(), s.edge_.begin());
        return Reply::good(in.size());
    case 0x95:
    case 0x96:
        if (qualifier > 1) {
            return Reply::check(sense::kInvalidCdbField);
        }
        if (!exact(2)) {
            return Reply::check(sense::kParameterLength);
        }
        // Type 0x96 with qualifier 1 lands in slot (0x96 - 0x95) * 2 + 1 = 3; the qualifier check
        // above keeps the index below 4.
        s.scanLength_[(type - 0x95) * 2 + qualifier] = be16(in.data());
        return Reply::good(in.size());
    case 0x97:
        if (!exact(1)) {
            return Reply::check(sense::kParameterLength);
        }
        // The value travels in the qualifier; the single data byte is required but not used.
        s.strip_ = static_cast<std::uint8_t>(qualifier);
        return Reply::good(in.size());
    case 0xA0:
        // The length test comes first, so in[0] is read only when there is exactly one byte.
        if (!exact(1) || in[0] > 1) {
            return Reply::check(in.size() != 1 ? sense::kParameterLength : sense::kInvalidParameter);
        }
        // Counts each accepted command, including one that leaves the lamp as it was.
        ++s.lampSwitches_;
        if (in[0] == 0) {
            // A failed lamp stays failed whether it is switched off or on.
            if (s.lamp_ != LampState::Failed) {
                s.lamp_ = LampState::Off;
            }
        } else if (s.lamp_ == LampState::Off) {
            // Reached only from Off, so switching on a lamp that is already warming or ready does
            // not restart its warm-up.
            const bool warm = s.warmReads_ != 0 || s.warmDuration_.count() != 0;
            s.lamp_ = warm ? LampState::WarmingUp : LampState::Ready;
            s.warmReadsLeft_ = s.warmReads_;
            s.lampOnAt_ = std::chrono::steady_clock::now();
        }
        return Reply::good(in.size());
    case 0xA1:
        if (!exact(1) || in[0] != 1) {
            return Reply::check(in.size() != 1 ? sense::kParameterLength : sense::kInvalidParameter);
        }
        s.buttonMask_ = 0;
        s.lastButton_ = 0;
        return Reply::good(in.size());
    case 0xA2:
        if (!exact(2)) {
            return Reply::check(sense::kParameterLength);
        }
        s.powerSave_ = be16(in.data());
        return Reply::good(in.size());
    default:
        return Reply::check(sense::kInvalidCdbField);
    }
}

} // namespace tovarin::emulator
