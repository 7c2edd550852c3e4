// Command dispatch of the virtual scanner: faults, log, the six-byte commands, window and scan start.
#include "emulator/virtual_scanner.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "behaviour.h"
#include "data_types.h"
#include "scan_job.h"
#include "scanner_state.h"
#include "sensor.h"

namespace tovarin::emulator {
namespace {

// Opcodes below 0x20 take six bytes and the rest are treated as ten. dispatch rejects a shorter
// block by this before it indexes the length bytes.
std::size_t cdbLengthOf(std::uint8_t opcode) {
    return opcode < 0x20 ? 6 : 10;
}

// The opcodes whose data goes to the host. dispatch takes any other command with a non-zero length
// as data out, so a new reading command must be listed here to pass its direction check.
bool wantsIn(std::uint8_t opcode) {
    return opcode == 0x03 || opcode == 0x08 || opcode == 0x12 || opcode == 0x28;
}

// Tone curves after SET WINDOW: identity for the index width, complemented for line art when the
// host sends complemented curves for it.
void resetTone(std::array<std::array<std::uint8_t, 4096>, 3>& tone, unsigned indexBits, bool complement) {
    for (auto& table : tone) {
        for (std::size_t i = 0; i < table.size(); ++i) {
            // A 12-bit index spreads all 4096 entries over 256 levels (4095 / 16 = 255). Otherwise
            // the ramp ends at entry 2047 (2047 / 8 = 255) and the upper half is held at 255.
            const std::size_t v = indexBits == 12 ? i / 16 : (i < 2048 ? i / 8 : 255);
            table[i] = static_cast<std::uint8_t>(complement ? 255 - v : v);
        }
    }
}

} // namespace

// Faults and log queries both select commands through this mapping; an opcode without its own case
// counts as Other.
CommandKind commandKindOf(std::uint8_t opcode) {
    switch (opcode) {
    case 0x00:
        return CommandKind::TestUnitReady;
    case 0x03:
        return CommandKind::RequestSense;
    case 0x08:
        return CommandKind::StatusByte;
    case 0x12:
        return CommandKind::Inquiry;
    case 0x16:
        return CommandKind::Reserve;
    case 0x17:
        return CommandKind::Release;
    case 0x1B:
        return CommandKind::Scan;
    case 0x24:
        return CommandKind::SetWindow;
    case 0x28:
        return CommandKind::Read;
    case 0x2A:
        return CommandKind::Send;
    case 0x31:
        return CommandKind::ObjectPosition;
    default:
        return CommandKind::Other;
    }
}

VirtualScanner::VirtualScanner(const Profile& profile, scsi::Address address)
    : profile_(profile), address_(address), inquiry_(profile.inquiry) {
    DataTypes::initialiseFlash(*this);
    // A factory-fresh NVM: usage counter, serial number field, the record version 15.
    put32(&nvm_[0], 1234);
    // The field is 24 bytes at offset 46, so a longer serial is cut there and cannot run into the
    // record version at offset 70.
    const std::string serial = profile.name + "-SN0001";
    std::copy_n(serial.begin(), std::min<std::size_t>(serial.size(), 24), nvm_.begin() + 46);
    put16(&nvm_[70], 15);
    const Behaviour b = deriveBehaviour(inquiry_);
    resetTone(tone_, b.toneIndexBits, false);
    flatbedDoc_ = makeTestPage(1, Side::Front);
    if (profile.feeder) {
        loadTestSheets(3);
    }
}

VirtualScanner::~VirtualScanner() = default;

// An index past the inquiry data is ignored. Behaviour is derived again from inquiry_ for each
// window, scan and expected page, so a change takes effect there, while the tone tables keep their
// contents until the next SET WINDOW.
void VirtualScanner::setInquiryByte(std::size_t index, std::uint8_t value) {
    if (index < kInquirySize) {
        inquiry_[index] = value;
    }
}

// Fills exactly bytes 32-35: longer text is cut and shorter text padded with spaces, so nothing of
// the previous revision remains.
void VirtualScanner::setFirmwareRevision(std::string_view text) {
    for (std::size_t i = 0; i < 4; ++i) {
        inquiry_[32 + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ';
    }
}

void VirtualScanner::setProductId(std::string_view text) {
    for (std::size_t i = 0; i < 16; ++i) {
        inquiry_[16 + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ';
    }
}

// The count starts at 0 when the fault is armed, so commands executed earlier do not count towards
// nth.
void VirtualScanner::addFault(const Fault& fault) {
    faults_.push_back(ArmedFault{fault, 0});
}
void VirtualScanner::clearFaults() {
    faults_.clear();
}

// Returns the first armed fault that is due, in the order of arming. The pointer refers into
// faults_, so it must not be kept across addFault or clearFaults.
const Fault* VirtualScanner::matchFault(std::span<const std::uint8_t> cdb) {
    const CommandKind kind = commandKindOf(cdb[0]);
    const Fault* hit = nullptr;
    for (ArmedFault& armed : faults_) {
        const Fault& f = armed.fault;
        if (f.kind != CommandKind::Any && f.kind != kind) {
            continue;
        }
        // The data type is byte 2 of the command; a block too short to have one cannot match a
        // fault that asks for it.
        if (f.dataType && (cdb.size() < 3 || cdb[2] != *f.dataType)) {
            continue;
        }
        // Counting goes on after a hit, so overlapping faults keep their own tallies. With nth 2
        // and lastNth 3 a fault is due on its second and third match; with lastNth 0 it stays due
        // from the second on.
        ++armed.seen;
        if (hit == nullptr && armed.seen >= f.nth && (f.lastNth == 0 || armed.seen <= f.lastNth)) {
            hit = &f;
        }
    }
    return hit;
}

// The result points at the entries in log_ and does not copy them, so it is good only while those
// entries stay where they are.
std::vector<const LogEntry*> VirtualScanner::logOf(CommandKind kind,
                                                   std::optional<std::uint8_t> dataType) const {
    std::vector<const LogEntry*> out;
    for (const LogEntry& e : log_) {
        if ((kind == CommandKind::Any || commandKindOf(e.opcode()) == kind) &&
            (!dataType || e.dataType() == *dataType)) {
            out.push_back(&e);
        }
    }
    return out;
}

// Shared by the thread waiting in execute and the one calling cancel. The flag is read and written
// under the lock.
struct HangWait {
    std::mutex lock;
    std::condition_variable wake;
    bool cancelled = false;
};

// process finishes, log entry included, before any waiting starts. A hung command is therefore
// logged as TimedOut even when cancel later turns the returned outcome into Error.
scsi::Outcome VirtualScanner::execute(std::span<const std::uint8_t> cdb, scsi::Direction direction,
                                      std::span<std::uint8_t> data) {
    Completion c = process(cdb, direction, data);
    if (c.neverCompletes) {
        // Waits like a host adapter for the time-out, unless cancel() comes first.
        HangWait& h = hangWait();
        std::unique_lock lock(h.lock);
        // The predicate is tested before sleeping, so a cancel that arrives just before the wait
        // is not lost, and a spurious wake-up does not end it. When the time runs out, the
        // TimedOut set by process stands.
        if (h.wake.wait_for(lock, timeout_, [&] { return h.cancelled; })) {
            c.outcome.transport = scsi::Transport::Error;
        }
        // Cleared under the lock so that the next hanging command waits again.
        h.cancelled = false;
    }
    return c.outcome;
}

// The mutex is a function static, shared by all scanners, so that two threads arriving together
// create one HangWait and not two. Once made, the object is kept and reused.
HangWait& VirtualScanner::hangWait() {
    static std::mutex creating;
    std::lock_guard lock(creating);
    if (!hang_) {
        hang_ = std::make_shared<HangWait>();
    }
    return *hang_;
}

void VirtualScanner::cancel() {
    HangWait& h = hangWait();
    std::lock_guard lock(h.lock);
    h.cancelled = true;
    h.wake.notify_all();
}

// The order of the tests matters: matchFault reads cdb[0], so an empty block must be caught first.
// Commands to an absent device or with an empty block do not advance the fault counters.
Completion VirtualScanner::process(std::span<const std::uint8_t> cdb, scsi::Direction direction,
                                   std::span<std::uint8_t> data) {
    LogEntry entry;
    entry.cdb.assign(cdb.begin(), cdb.end());
    entry.direction = direction;
    entry.requested = data.size();
    if (direction == scsi::Direction::Out) {
        // Copied before any fault can shorten the buffer, so the log shows everything the host
        // offered.
        entry.dataOut.assign(data.begin(), data.end());
    }
    Completion c;
    if (!present_) {
        c.outcome.transport = scsi::Transport::NoDevice;
    } else if (cdb.empty()) {
        c.outcome.transport = scsi::Transport::Error;
    } else if (const Fault* fault = matchFault(cdb)) {
        entry.injected = true;
        switch (fault->effect) {
        case Fault::Effect::NoDevice:
            c.outcome.transport = scsi::Transport::NoDevice;
            break;
        case Fault::Effect::NeverComplete:
            // The command is not dispatched, so it leaves the scanner's state alone; execute does
            // the waiting.
            c.neverCompletes = true;
            c.outcome.transport = scsi::Transport::TimedOut;
            break;
        case Fault::Effect::Sense: {
            const auto s = sense::make(fault->sense);
            c.outcome.status = 2;
            c.outcome.senseLength = static_cast<std::uint8_t>(s.size());
            std::copy(s.begin(), s.end(), c.outcome.sense.begin());
            // Kept as if the scanner had raised it, so that a following REQUEST SENSE returns the
            // same data.
            lastSense_ = s;
            break;
        }
        case Fault::Effect::ShortTransfer:
            // Only the buffer shrinks, not the length in the command. A read of 512 bytes with a
            // limit of 100 moves at most 100, while a 512-byte data-out command fails the
            // parameter length check.
            c = dispatch(cdb, direction, data.first(std::min(fault->bytes, data.size())));
            break;
        }
    } else {
        c = dispatch(cdb, direction, data);
    }
    entry.outcome = c.outcome;
    if (keepLog_) log_.push_back(std::move(entry));
    return c;
}

// The checks run from block length to device type, direction and data length, and the first that
// fails decides the sense. Handlers answer with a Reply, which is turned into the transport's
// outcome at the end.
Completion VirtualScanner::dispatch(std::span<const std::uint8_t> cdb, scsi::Direction direction,
                                    std::span<std::uint8_t> data) {
    Reply r;
    const std::uint8_t op = cdb[0];
    // The low five bits of inquiry byte 0 are the peripheral device type, and 6 is a scanner. With
    // another type only TEST UNIT READY, REQUEST SENSE and INQUIRY get past the check below.
    const bool scanner = (inquiry_[0] & 0x1F) == 0x06;
    std::uint32_t length = 0;
    if (cdb.size() < cdbLengthOf(op)) {
        r = Reply::check(sense::kInvalidCdbField);
    } else {
        // Six-byte commands carry the length in byte 4, ten-byte ones big-endian in bytes 6-8: 00
        // 02 00 is 512.
        length = op < 0x20 ? cdb[4] : be24(&cdb[6]);
        // These commands move no data, so whatever stands in their length bytes is ignored.
        if (op == 0x00 || op == 0x16 || op == 0x17 || op == 0x31) {
            length = 0;
        }
        const bool in = wantsIn(op);
        const bool directionOk =
            length == 0 || (in ? direction == scsi::Direction::In : direction == scsi::Direction::Out);
        if (!scanner && op != 0x00 && op != 0x03 && op != 0x12) {
            r = Reply::check(sense::kInvalidOpcode);
        } else if (!directionOk && op != 0x03) {
            // Data out must be there in full, since a handler cannot work on half a list. For data
            // in, a smaller host buffer is allowed and just limits the transfer.
            r = Reply::check(sense::kInvalidCdbField);
        } else if (!in && length > data.size()) {
            r = Reply::check(sense::kParameterLength);
        } else {
            const std::span<std::uint8_t> buffer = data.first(std::min<std::size_t>(length, data.size()));
            switch (op) {
            case 0x00:
                r = Reply::good();
                break;
            case 0x03: {
                // REQUEST SENSE is exempt from the direction check above, so a wrong direction has
                // to be turned into a transfer of zero bytes here.
                const std::size_t n = direction == scsi::Direction::In ? buffer.size() : 0;
                std::copy_n(lastSense_.begin(), std::min(n, lastSense_.size()), buffer.begin());
                r = Reply::good(std::min(n, lastSense_.size()));
                // Sense is handed out once. The reset must follow the copy, and a second REQUEST
                // SENSE gets the default triple.
                lastSense_ = sense::make(SenseTriple{});
                break;
            }
            case 0x08: {
                const std::uint8_t status =
                    profile_.feeder && feederAttached_ && sheetsInFeeder() > 0 ? 1 : 0;
                r = sendBlock(std::span(&status, 1), buffer);
                break;
            }
            case 0x12:
                // Bit 0 of byte 1 asks for vital product data pages, which are refused; only the
                // standard inquiry block is served.
                r = (cdb[1] & 1) != 0 ? Reply::check(sense::kInvalidCdbField) : sendBlock(inquiry_, buffer);
                break;
            case 0x16:
                reserved_ = true;
                r = Reply::good();
                break;
            case 0x17:
                reserved_ = false;
                // Releasing drops the running scan but keeps the window, so SCAN can follow
                // without another SET WINDOW.
                job_.reset();
                r = Reply::good();
                break;
            case 0x1B:
                // The data is a list of window identifiers, of which the first must be 0. An empty
                // list is accepted too.
                if (!buffer.empty() && buffer[0] != 0) {
                    r = Reply::check(sense::kInvalidParameter);
                } else {
                    r = startScan();
                    // The list has been received whatever startScan decides, so its size is
                    // reported even with a check condition.
                    r.moved = buffer.size();
                }
                break;
            case 0x24:
                r = setWindow(buffer);
                break;
            case 0x28:
                r = DataTypes::read(*this, cdb[2], be16(&cdb[4]), buffer);
                break;
            case 0x2A:
                r = DataTypes::send(*this, cdb[2], be16(&cdb[4]), buffer);
                break;
            case 0x31:
                // Counted and recorded before the check, so rejected positions show up as well.
                ++objectPositions_;
                lastObjectPosition_ = cdb[1];
                r = (cdb[1] == 4 || cdb[1] == 8) ? Reply::good() : Reply::check(sense::kInvalidCdbField);
                break;
            default:
                r = Reply::check(sense::kInvalidOpcode);
                break;
            }
        }
    }
    Completion c;
    c.outcome.status = r.status;
    c.outcome.transferred = r.moved;
    // Written only when a command fails: a later good command leaves the earlier sense available
    // to REQUEST SENSE.
    if (r.sense) {
        c.outcome.senseLength = static_cast<std::uint8_t>(r.sense->size());
        std::copy(r.sense->begin(), r.sense->end(), c.outcome.sense.begin());
        lastSense_ = *r.sense;
    }
    return c;
}

// Everything is validated before anything is stored, so a rejected window leaves the previous
// window, scan and tables in force.
Reply VirtualScanner::setWindow(std::span<const std::uint8_t> list) {
    const std::optional<Window> parsed = parseWindow(list);
    if (!parsed) {
        return Reply::check(sense::kParameterLength);
    }
    if (firstStrayByte(list)) {
        return Reply::check(sense::kInvalidParameterField);
    }
    const Window& w = *parsed;
    const Behaviour b = deriveBehaviour(inquiry_);
    const ImageComp comp = w.comp();
    const bool compOk = comp == ImageComp::LineArt || comp == ImageComp::Halftone ||
                        comp == ImageComp::Grey || comp == ImageComp::Colour;
    const unsigned bits = w.bitsPerPixel;
    const bool bitsOk = (comp == ImageComp::LineArt || comp == ImageComp::Halftone)
                            ? bits == 1
                            : (bits == 4 || bits == 8 || bits == 12);
    bool sourceOk = false;
    switch (w.source()) {
    case Source::Flatbed:
        sourceOk = profile_.flatbed;
        break;
    case Source::Transparency:
        sourceOk = profile_.transparency || profile_.flatbed;
        break;
    case Source::Feeder:
        sourceOk = profile_.feeder && feederAttached_ && (!w.duplex() || profile_.duplexUnit) &&
                   (!w.rearOnly() || profile_.duplexUnit);
        break;
    }
    // Zero sizes and resolutions must be stopped here, because planSide divides by the horizontal
    // resolution and sizes its tables by the pixel count.
    if (!compOk || !bitsOk || !sourceOk || w.xRes == 0 || w.yRes == 0 || w.xRes > profile_.maxResolution ||
        w.yRes > profile_.maxResolution || w.bytesPerLine == 0 || w.pixelsPerLine() == 0 || w.lines == 0 ||
        (w.duplex() && w.lines % 2 != 0)) {
        return Reply::check(sense::kInvalidParameter);
    }
    // A new window ends the running scan and discards shading and tone data, so the host has to
    // send its tables after SET WINDOW and before SCAN.
    job_.reset();
    window_ = w;
    shading_.clear();
    calibrationCursor_ = 0;
    resetTone(tone_, b.toneIndexBits,
              b.toneTables && b.invertedLineArtTone &&
                  (comp == ImageComp::LineArt || comp == ImageComp::Halftone));
    return Reply::good(list.size());
}

// Works out one side completely at scan start, so tone or shading data changed later does not
// alter a running scan. The sheet must not be null for the feeder; for the other sources it is not
// touched.
SidePlan VirtualScanner::planSide(const Window& w, const Behaviour& b, Side side, const Sheet* sheet) const {
    SidePlan plan;
    plan.side = side;
    plan.geometry = geometryOf(w);
    if (!b.paperLengthField) {
        plan.geometry.paperLength = 0;
    }
    const bool feeder = w.source() == Source::Feeder;
    const bool simplexFeeder = feeder && !w.duplex() && !w.rearOnly();
    if (feeder) {
        plan.doc = side == Side::Front ? sheet->front : sheet->rear;
        // A sheet without its own rear still has paper there: a plain page of the front's size
        // stands in. expectedPage follows the same rule, so change both together.
        if (!plan.doc && sheet->front) {
            plan.doc = makePlainPage(Rgb{}, sheet->front->width(), sheet->front->length());
        }
        plan.surround = backing(side);
    } else {
        plan.doc = flatbedDoc_;
        plan.surround = Rgb{};
    }
    const bool colour = w.colour();
    plan.endOfPaper = b.endOfPaper && feeder;
    plan.mirror = (w.source() == Source::Flatbed && b.mirrorFlatbed) || (simplexFeeder && b.mirrorFeeder);
    plan.planar = b.planar && colour;
    plan.bottomUp = b.bottomUp;
    plan.leadingLine = b.leadingLine && colour;
    if (plan.leadingLine) {
        // colourLineDelay repeats this choice for callers and must stay in step with it. A delay
        // of 8 gives 9 extra lines; a delay of 0 still leaves one.
        plan.delay = (simplexFeeder && b.noDelayOnFeeder) ? 0 : colourPlaneOffset(b, w.yRes);
        plan.extraLines = plan.delay + 1;
    }

    // Response per channel and column: sensor gain, the shading the scanner applies, tone curve.
    const PageGeometry& g = plan.geometry;
    const unsigned channels = g.channels();
    const bool lineArt = g.comp == ImageComp::LineArt || g.comp == ImageComp::Halftone;
    const bool hostTable = b.hostShading && side == Side::Front;
    // The host's table is used only if it has one entry per pixel and channel: 2550 colour pixels
    // need 7650. It applies to the front alone.
    const bool tableOk = hostTable && shading_.size() == std::size_t{g.pixels} * channels;
    const unsigned base = b.shadingBase;
    // One 256-byte curve per column, so that producing a line later is a lookup. A channel of 2550
    // pixels takes 652,800 bytes.
    plan.response.assign(channels, std::vector<std::uint8_t>(std::size_t{g.pixels} * 256));
    for (unsigned c = 0; c < channels; ++c) {
        // In colour each channel has its own sensor and tone table. A single channel uses the
        // selected one, and selections above 2 fall back to sensor 1.
        const unsigned sensor = channels == 3 ? c : (g.greyChannel > 2 ? 1 : g.greyChannel);
        const auto& tone = tone_[sensor];
        for (std::uint32_t i = 0; i < g.pixels; ++i) {
            // Converts the column to 1/1200 inch: column 300 at 300 dpi lies 1200 units from the
            // start. The product is 64-bit because i * 1200 could overflow 32 bits.
            const std::uint32_t x = g.xStart + static_cast<std::uint32_t>(std::uint64_t{i} * 1200 / g.xRes);
            // Targets are numbered pixel by pixel (3 * i + c), whereas the shading table below is
            // stored channel after channel (i + c * pixels). The two orders must not be mixed.
            const std::uint16_t target = shadingTarget(profile_, b, channels, channels == 3 ? 3 * i + c : i);
            const unsigned white = whiteLevelFor(profile_, sensor, x, target);
            unsigned gain = correctGain(white, target, base);
            if (hostTable) {
                // Dividing by 16 brings an entry to the scale of the gain: 32768 becomes 2048.
                // Without a fitting table the gain equals the base, a factor of 1, so the sensor's
                // unevenness stays visible.
                gain = tableOk ? shading_[channels == 3 ? i + c * g.pixels : i] / 16U : base;
            }
            std::uint8_t* out = plan.response[c].data() + std::size_t{i} * 256;
            for (unsigned v = 0; v < 256; ++v) {
                const std::uint8_t level = sensorResponse(v, white, gain, base, target);
                std::uint8_t toned = level;
                if (b.toneTables) {
                    // Widens the 8-bit level to the table's index: at 12 bits level 255 reads
                    // entry 4080, at 11 bits entry 2040, and both hold 255 in the identity curve.
                    toned = tone[static_cast<std::size_t>(level) << (b.toneIndexBits - 8)];
                    // The curves for line art arrive complemented, so this turns the result back;
                    // with the default table from resetTone, 255 - (255 - v) gives v.
                    if (lineArt && b.invertedLineArtTone) {
                        toned = static_cast<std::uint8_t>(255 - toned);
                    }
                }
                out[v] = toned;
            }
        }
    }
    return plan;
}

// Tests window, lamp and paper in that order and takes a sheet only when all of them pass, so a
// refused SCAN uses up no paper.
Reply VirtualScanner::startScan() {
    if (!window_) {
        return Reply::check(sense::kSequenceError);
    }
    // Must come before the lamp is tested, since a timed warm-up is only noticed to be over when
    // this runs.
    refreshLamp();
    if (lamp_ == LampState::Failed) {
        return Reply::check(sense::kLampFailure);
    }
    if (lamp_ != LampState::Ready) {
        return Reply::check(sense::kBecomingReady);
    }
    const Window& w = *window_;
    const Behaviour b = deriveBehaviour(inquiry_);
    std::vector<SidePlan> plans;
    if (w.source() == Source::Feeder) {
        if (nextSheet_ >= stack_.size()) {
            return Reply::check(sense::kNoPaper);
        }
        // The sheet counts as fed from the start of the scan, even if the host then drops the scan
        // without reading it.
        const Sheet& sheet = stack_[nextSheet_++];
        ++sheetsFed_;
        if (w.duplex()) {
            plans.push_back(planSide(w, b, Side::Front, &sheet));
            plans.push_back(planSide(w, b, Side::Rear, &sheet));
        } else {
            plans.push_back(planSide(w, b, w.rearOnly() ? Side::Rear : Side::Front, &sheet));
        }
    } else {
        plans.push_back(planSide(w, b, Side::Front, nullptr));
    }
    const bool alternate = b.alternateDuplex && w.duplex() && w.source() == Source::Feeder;
    // Replaces any earlier job, so data not yet read from it is gone.
    job_ = std::make_unique<ScanJob>(std::move(plans), alternate);
    lastPageEnded_ = false;
    return Reply::good();
}

// job_ can still hold a job that has delivered everything, so its presence alone does not mean a
// scan is running.
bool VirtualScanner::scanning() const {
    return job_ && !job_->finished();
}

// An empty result means that the scan has no leading line; 0 means that there is one but the
// planes are not delayed.
std::optional<unsigned> VirtualScanner::colourLineDelay(const Window& w) const {
    const Behaviour b = deriveBehaviour(inquiry_);
    if (!(b.leadingLine && w.colour())) {
        return std::nullopt;
    }
    const bool simplexFeeder = w.source() == Source::Feeder && !w.duplex() && !w.rearOnly();
    return (simplexFeeder && b.noDelayOnFeeder) ? 0U : colourPlaneOffset(b, w.yRes);
}

// A view of the live table, not a copy: the next SET WINDOW changes what it shows. Channels above
// 2 read table 2.
std::span<const std::uint8_t> VirtualScanner::toneTable(unsigned channel) const {
    return tone_[std::min(channel, 2U)];
}

// Measured against the full 12-bit target 4095, not against the target announced for a particular
// scan.
std::uint16_t VirtualScanner::whiteLevel(unsigned channel, std::uint32_t x) const {
    return whiteLevelFor(profile_, std::min(channel, 2U), x, 4095);
}

// stack_ with nextSheet_ tracks what is left to feed, while loaded_ keeps the set for
// expectedPage. The copy has to be made before the move empties the argument.
void VirtualScanner::setFeederSheets(std::vector<Sheet> sheets) {
    stack_ = sheets;
    nextSheet_ = 0;
    loaded_ = std::move(sheets);
}

void VirtualScanner::loadTestSheets(unsigned count, bool twoSided, std::uint32_t width,
                                    std::uint32_t length) {
    std::vector<Sheet> sheets;
    for (unsigned i = 0; i < count; ++i) {
        Sheet sheet;
        // Pages are numbered as in a book: sheet 0 has pages 1 and 2, sheet 1 has 3 and 4. Fronts
        // stay odd even when the rears are plain.
        sheet.front = makeTestPage(2 * i + 1, Side::Front, width, length);
        sheet.rear = twoSided ? makeTestPage(2 * i + 2, Side::Rear, width, length)
                              : makePlainPage(Rgb{}, width, length);
        sheets.push_back(std::move(sheet));
    }
    setFeederSheets(std::move(sheets));
}

// The subtraction cannot wrap: startScan advances nextSheet_ only while it is below the size, and
// loading sheets sets it back to 0.
std::size_t VirtualScanner::sheetsInFeeder() const {
    return stack_.size() - nextSheet_;
}

Rgb VirtualScanner::backing(Side side) const {
    return side == Side::Front ? profile_.frontBacking : profile_.rearBacking;
}

// Renders the page the host should end up with, for comparison with a real scan. The sheet number
// counts from 0 in the loaded set, whether fed or not, and a number past the end gives an empty
// sheet.
Image VirtualScanner::expectedPage(const PageGeometry& geometry, Side side, unsigned sheet) const {
    const Behaviour b = deriveBehaviour(inquiry_);
    PageGeometry g = geometry;
    if (!b.paperLengthField) {
        g.paperLength = 0;
    }
    if (g.source != Source::Feeder) {
        return renderPage(flatbedDoc_.get(), g, Rgb{});
    }
    // A copy, so that the rear filled in below does not alter the loaded set.
    Sheet s = sheet < loaded_.size() ? loaded_[sheet] : Sheet{};
    if (!s.rear && s.front) {
        s.rear = makePlainPage(Rgb{}, s.front->width(), s.front->length());
    }
    const DocumentPtr& doc = side == Side::Front ? s.front : s.rear;
    Image img = renderPage(doc.get(), g, backing(side));
    if (b.endOfPaper) {
        // The host pads after the end of the paper with the backing it measured.
        SidePlan plan;
        plan.geometry = g;
        plan.doc = doc;
        plan.endOfPaper = true;
        // Takes the end of the paper from ScanJob so that the rule exists once; rows from this
        // index on are overwritten with padding.
        const std::uint32_t paper = ScanJob::paperLines(plan);
        const Rgb pad = backing(side);
        for (std::uint32_t y = paper; y < g.lines; ++y) {
            std::uint8_t* row = img.data.data() + std::size_t{y} * img.bytesPerLine;
            if (g.comp == ImageComp::Colour) {
                const std::uint8_t values[3] = {pad.r, pad.g, pad.b};
                for (std::size_t i = 0; i < img.bytesPerLine; ++i) {
                    row[i] = values[i % 3];
                }
            } else {
                std::uint8_t v = 0;
                if (g.comp == ImageComp::Grey) {
                    v = greyOf(pad, g.greyChannel);
                    if (g.sampleBits == 4) {
                        // Two 4-bit pixels share a byte, so the upper half is repeated in the
                        // lower: 0xA7 becomes 0xAA. Line art and halftone rows are padded with 0.
                        v = static_cast<std::uint8_t>((v & 0xF0) | v >> 4);
                    }
                }
                std::fill_n(row, img.bytesPerLine, v);
            }
        }
    }
    return img;
}

void VirtualScanner::setNvm(std::span<const std::uint8_t, kNvmSize> image) {
    std::copy(image.begin(), image.end(), nvm_.begin());
    saveNvm();
}

// An existing file replaces the memory's contents; a missing one is created from them. If the file
// has the wrong size, both the memory and the earlier path stay as they were.
bool VirtualScanner::attachNvmFile(const std::filesystem::path& path, std::string& error) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        std::ifstream in(path, std::ios::binary);
        std::array<std::uint8_t, kNvmSize> image{};
        // A short file fails the read, and a long one is caught because another byte follows the
        // 128.
        if (!in.read(reinterpret_cast<char*>(image.data()), kNvmSize) ||
            in.peek() != std::ifstream::traits_type::eof()) {
            error = "NVM file must hold exactly 128 bytes: " + path.string();
            return false;
        }
        nvm_ = image;
    }
    // saveNvm does nothing while the path is empty, so the path has to be set first; it is cleared
    // again below if no file appears.
    nvmPath_ = path;
    saveNvm();
    if (!std::filesystem::exists(path, ec)) {
        error = "cannot write NVM file " + path.string();
        nvmPath_.clear();
        return false;
    }
    return true;
}

void VirtualScanner::saveNvm() {
    if (nvmPath_.empty()) {
        return;
    }
    // Write beside and rename so that a reader never sees half a record.
    const std::filesystem::path temp = nvmPath_.string() + ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(nvm_.data()), kNvmSize);
        if (!out) {
            // Leaves before the rename, so the previous record survives a failed write.
            return;
        }
    }
    // The block above has closed the stream by now, so the data is flushed before the file takes
    // its final name.
    std::error_code ec;
    std::filesystem::rename(temp, nvmPath_, ec);
}

// An unknown type gives an empty span. Otherwise this is a view, which setFlash on the same type
// invalidates.
std::span<const std::uint8_t> VirtualScanner::flash(std::uint8_t type) const {
    return type < kFlashTypes ? std::span<const std::uint8_t>(flash_[type]) : std::span<const std::uint8_t>();
}

void VirtualScanner::setFlash(std::uint8_t type, std::vector<std::uint8_t> bytes) {
    if (type < kFlashTypes) {
        flash_[type] = std::move(bytes);
    }
}

// Buttons 1-8 become bits 0-7, so button 3 sets 0x04. Presses add up in the mask, while
// lastButton_ keeps just the latest; other numbers are ignored.
void VirtualScanner::pressButton(unsigned number) {
    if (number >= 1 && number <= 8) {
        buttonMask_ = static_cast<std::uint8_t>(buttonMask_ | (1U << (number - 1)));
        lastButton_ = static_cast<std::uint8_t>(number);
    }
}

// Only a switch to WarmingUp restarts the read countdown and the clock.
void VirtualScanner::setLamp(LampState state) {
    lamp_ = state;
    if (state == LampState::WarmingUp) {
        warmReadsLeft_ = warmReads_;
        lampOnAt_ = std::chrono::steady_clock::now();
    }
}

// Restarts the read countdown but not the clock, which runs from the last setLamp(WarmingUp). The
// lamp's state itself does not change.
void VirtualScanner::setLampWarmUp(unsigned reads, std::chrono::milliseconds duration) {
    warmReads_ = reads;
    warmDuration_ = duration;
    warmReadsLeft_ = reads;
}

// Ends a warm-up when its time has passed, whatever reads are left, or at once when neither reads
// nor time are set. With reads alone the lamp stays as it is here.
void VirtualScanner::refreshLamp() {
    if (lamp_ == LampState::WarmingUp && warmDuration_.count() != 0 &&
        std::chrono::steady_clock::now() - lampOnAt_ >= warmDuration_) {
        lamp_ = LampState::Ready;
    }
    if (lamp_ == LampState::WarmingUp && warmReads_ == 0 && warmDuration_.count() == 0) {
        lamp_ = LampState::Ready;
    }
}

// Does not call refreshLamp, so a warm-up whose time has passed still shows as WarmingUp until
// something refreshes it, such as a SCAN.
LampState VirtualScanner::lamp() const {
    return lamp_;
}

std::optional<std::uint16_t> VirtualScanner::scanLengthValue(std::uint8_t dataType,
                                                             std::uint8_t qualifier) const {
    if ((dataType != 0x95 && dataType != 0x96) || qualifier > 1) {
        return std::nullopt;
    }
    // Two qualifiers per type give four slots: 0x95 uses 0 and 1, 0x96 uses 2 and 3. The test
    // above keeps the index in that range.
    return scanLength_[(dataType - 0x95) * 2 + qualifier];
}

} // namespace tovarin::emulator
