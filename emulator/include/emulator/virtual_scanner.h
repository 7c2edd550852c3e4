// The virtual scanner: the target side of the scanner command set, driven by a model profile.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/document.h"
#include "emulator/window.h"
#include "scsi/endpoint.h"

namespace tovarin::emulator {

inline constexpr std::size_t kInquirySize = 96;
inline constexpr std::size_t kNvmSize = 128;
inline constexpr std::size_t kFlashTypes = 8;

struct SenseTriple {
    std::uint8_t key = 0;
    std::uint8_t code = 0;
    std::uint8_t qualifier = 0;
    friend bool operator==(const SenseTriple&, const SenseTriple&) = default;
};

// A model as data: the INQUIRY answer plus the physical facts that INQUIRY does not carry. How the
// scanner shapes its data (planar lines, colour delay, mirrored lines, bottom-up page, alternating
// duplex blocks, end-of-paper report, host shading) follows the INQUIRY bytes at the time of the
// scan, so a test that overrides a byte changes scanner and host behaviour together.
struct Profile {
    std::string name; // spec name: "TR5200D", "TVB4Wide", "PELVAq18", "TR3970", "disk"
    std::array<std::uint8_t, kInquirySize> inquiry{};
    bool flatbed = false;
    bool feeder = false;
    bool duplexUnit = false;
    bool transparency = false;
    unsigned buttons = 0;                                       // front-panel buttons
    std::uint16_t maxResolution = 600;                          // dpi
    std::uint8_t calibrationBytesPerSample = 1;                 // 1 or 2 in the white-reference data
    std::array<std::uint16_t, 3> whiteTarget{4095, 4095, 4095}; // announced shading targets, 0 = none
    Rgb frontBacking{208, 208, 208}; // what the feeder's front sensor sees without paper
    Rgb rearBacking{184, 184, 184};
    std::uint16_t prnuEdgeIndex = 64; // first usable pixel of the raw calibration image
    std::array<std::uint32_t, kFlashTypes> flashSizes{};
};

// The built-in profiles, by spec name (case sensitive). Null for an unknown name.
[[nodiscard]] const Profile* findProfile(std::string_view name);
[[nodiscard]] std::vector<std::string> profileNames();

// Command kinds for fault matching and the log.
enum class CommandKind : std::uint8_t {
    Any,
    TestUnitReady,
    RequestSense,
    StatusByte,
    Inquiry,
    Reserve,
    Release,
    Scan,
    SetWindow,
    Read,
    Send,
    ObjectPosition,
    Other
};
[[nodiscard]] CommandKind commandKindOf(std::uint8_t opcode);

// A fault armed for the nth..lastNth command of a kind (1-based; lastNth 0 = every later one too).
struct Fault {
    enum class Effect : std::uint8_t {
        Sense,         // CHECK CONDITION with `sense`, nothing moved
        NoDevice,      // transport reports that nothing answers
        ShortTransfer, // at most `bytes` move: a READ returns fewer bytes with good status; a
                       // command whose data-out thus arrives short fails (parameter list length)
        NeverComplete  // the command never completes (see VirtualScanner::process)
    };
    CommandKind kind = CommandKind::Any;
    std::optional<std::uint8_t> dataType; // READ/SEND only: match this data type code alone
    unsigned nth = 1;
    unsigned lastNth = 1;
    Effect effect = Effect::Sense;
    SenseTriple sense{};
    std::size_t bytes = 0;
};

struct LogEntry {
    std::vector<std::uint8_t> cdb;
    scsi::Direction direction = scsi::Direction::None;
    std::size_t requested = 0;         // data buffer size offered by the host
    std::vector<std::uint8_t> dataOut; // bytes the host sent
    scsi::Outcome outcome;
    bool injected = false; // a fault decided the outcome
    [[nodiscard]] std::uint8_t opcode() const { return cdb.empty() ? 0 : cdb[0]; }
    [[nodiscard]] std::uint8_t dataType() const { return cdb.size() > 2 ? cdb[2] : 0; }
    [[nodiscard]] std::uint16_t qualifier() const {
        return cdb.size() > 5 ? static_cast<std::uint16_t>(cdb[4] << 8 | cdb[5]) : 0;
    }
};

enum class LampState : std::uint8_t { Off, WarmingUp, Ready, Failed };

// Lamp status byte values the scanner reports.
inline constexpr std::uint8_t kLampOffStatus = 0;
inline constexpr std::uint8_t kLampReadyStatus = 1;
inline constexpr std::uint8_t kLampWarmingStatus = 2;
inline constexpr std::uint8_t kLampFailedStatus = 0x10;

// One flash write stream: consecutive SENDs of one flash data type, concatenated.
struct FlashWrite {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> bytes;
};

// The result of one command before any waiting: the server programs use it to leave a request
// pending when `neverCompletes` is set.
struct Completion {
    scsi::Outcome outcome;
    bool neverCompletes = false;
};

class ScanJob;
struct HangWait;
struct Reply;
struct SidePlan;
struct Behaviour;

// The in-process endpoint and test handle. Not thread-safe: one thread at a time (servers lock).
class VirtualScanner final : public scsi::Endpoint {
  public:
    explicit VirtualScanner(const Profile& profile, scsi::Address address = {0, 2, 0});
    ~VirtualScanner() override;
    VirtualScanner(const VirtualScanner&) = delete;
    VirtualScanner& operator=(const VirtualScanner&) = delete;

    // Endpoint: runs the command; a NeverComplete fault blocks for timeout() and reports TimedOut
    // (Error when cancel() ends the wait first).
    [[nodiscard]] scsi::Outcome execute(std::span<const std::uint8_t> cdb, scsi::Direction direction,
                                        std::span<std::uint8_t> data) override;
    [[nodiscard]] scsi::Address address() const override { return address_; }
    void setTimeout(std::chrono::milliseconds timeout) override { timeout_ = timeout; }
    [[nodiscard]] std::chrono::milliseconds timeout() const override { return timeout_; }
    // Safe from another thread: ends the wait of a command that never completes (Transport::Error).
    void cancel() override;

    // Runs one command without blocking; logs it like execute().
    [[nodiscard]] Completion process(std::span<const std::uint8_t> cdb, scsi::Direction direction,
                                     std::span<std::uint8_t> data);

    // --- profile and INQUIRY
    [[nodiscard]] const Profile& profile() const { return profile_; }
    [[nodiscard]] std::span<const std::uint8_t, kInquirySize> inquiry() const { return inquiry_; }
    void setInquiryByte(std::size_t index, std::uint8_t value);
    void setFirmwareRevision(std::string_view text); // "d.dd" into bytes 32-35
    void setProductId(std::string_view text);        // bytes 16-31, blank padded

    // --- presence and faults
    void setPresent(bool present) { present_ = present; } // absent: every command reports NoDevice
    void addFault(const Fault& fault);
    void clearFaults();

    // --- log
    [[nodiscard]] const std::vector<LogEntry>& log() const { return log_; }
    void clearLog() { log_.clear(); }
    // A long-running server keeps no log in memory (it would grow with every command).
    void keepLog(bool keep) {
        keepLog_ = keep;
        if (!keep) std::vector<LogEntry>().swap(log_);
    }
    // Entries of one kind (and data type for READ/SEND), in order.
    [[nodiscard]] std::vector<const LogEntry*> logOf(CommandKind kind,
                                                     std::optional<std::uint8_t> dataType = {}) const;

    // --- documents
    void setFeederSheets(std::vector<Sheet> sheets); // the stack, first sheet on top
    void loadTestSheets(unsigned count, bool twoSided = true, std::uint32_t width = 10200,
                        std::uint32_t length = 13200);
    [[nodiscard]] std::size_t sheetsInFeeder() const;
    [[nodiscard]] unsigned sheetsFed() const { return sheetsFed_; }
    void setFeederAttached(bool attached) { feederAttached_ = attached; }
    void setFlatbedDocument(DocumentPtr doc) { flatbedDoc_ = std::move(doc); }
    [[nodiscard]] const DocumentPtr& flatbedDocument() const { return flatbedDoc_; }

    // The page a correct host delivers for `geometry` from the flatbed document or from sheet
    // `sheet` (0 = the first sheet loaded) of the stack, with identity tone curves.
    [[nodiscard]] Image expectedPage(const PageGeometry& geometry, Side side = Side::Front,
                                     unsigned sheet = 0) const;
    [[nodiscard]] Rgb backing(Side side) const;

    // --- window and scan state
    [[nodiscard]] const std::optional<Window>& window() const { return window_; }
    [[nodiscard]] bool scanning() const;
    [[nodiscard]] bool reserved() const { return reserved_; }
    // Line offset between the first and last colour plane the scanner uses for `window`, and
    // whether it sends a leading extra line (host realignment), or nothing when it realigns itself.
    [[nodiscard]] std::optional<unsigned> colourLineDelay(const Window& window) const;

    // --- tone and shading tables as received
    [[nodiscard]] std::span<const std::uint8_t> toneTable(unsigned channel) const;
    [[nodiscard]] const std::vector<std::uint16_t>& shadingTable() const { return shading_; }
    // White level (12 bit, full scale 4095) of the front sensor element of channel c at position x
    // (1/1200 inch): the gain non-uniformity that the white reference shows.
    [[nodiscard]] std::uint16_t whiteLevel(unsigned channel, std::uint32_t x) const;

    // --- NVM and flash
    [[nodiscard]] std::span<const std::uint8_t, kNvmSize> nvm() const { return nvm_; }
    void setNvm(std::span<const std::uint8_t, kNvmSize> image);
    // Keeps the NVM in `path`: loaded now when the file exists (128 bytes), written after each change.
    [[nodiscard]] bool attachNvmFile(const std::filesystem::path& path, std::string& error);
    [[nodiscard]] std::span<const std::uint8_t> flash(std::uint8_t type) const;
    void setFlash(std::uint8_t type, std::vector<std::uint8_t> bytes);
    [[nodiscard]] const std::vector<FlashWrite>& flashWrites() const { return flashWrites_; }
    [[nodiscard]] std::uint8_t rawDataMode() const { return rawControl_[8]; }

    // --- buttons, lamp, other received values
    void pressButton(unsigned number); // 1-based; latched until the host resets the buttons
    [[nodiscard]] std::uint8_t buttonMask() const { return buttonMask_; }
    void setLamp(LampState state);
    // Warm-up: the lamp reports "warming" for `reads` lamp status reads or until `duration` has
    // passed since it was switched on, whichever ends first (0 = that limit does not apply).
    void setLampWarmUp(unsigned reads, std::chrono::milliseconds duration);
    [[nodiscard]] LampState lamp() const;
    [[nodiscard]] unsigned lampSwitches() const { return lampSwitches_; }
    [[nodiscard]] std::uint16_t powerSaveMinutes() const { return powerSave_; }
    [[nodiscard]] std::int64_t carriagePosition() const { return carriage_; }
    [[nodiscard]] std::span<const std::uint8_t, 16> rawDataControl() const { return rawControl_; }
    [[nodiscard]] std::span<const std::uint8_t, 32> edgeData() const { return edge_; }
    [[nodiscard]] std::span<const std::uint8_t, 128> housekeeping() const { return housekeeping_; }
    // Last value received with data type 0x95, 0x96 (scan length) by qualifier, and the strip.
    [[nodiscard]] std::optional<std::uint16_t> scanLengthValue(std::uint8_t dataType,
                                                               std::uint8_t qualifier) const;
    [[nodiscard]] std::optional<std::uint8_t> strip() const { return strip_; }
    [[nodiscard]] unsigned objectPositions() const { return objectPositions_; }
    [[nodiscard]] std::uint8_t lastObjectPosition() const { return lastObjectPosition_; }

  private:
    HangWait& hangWait();
    friend class DataTypes;

    Completion dispatch(std::span<const std::uint8_t> cdb, scsi::Direction direction,
                        std::span<std::uint8_t> data);
    const Fault* matchFault(std::span<const std::uint8_t> cdb);
    void saveNvm();
    void refreshLamp();
    Reply setWindow(std::span<const std::uint8_t> list);
    Reply startScan();
    SidePlan planSide(const Window& window, const Behaviour& behaviour, Side side, const Sheet* sheet) const;

    Profile profile_;
    scsi::Address address_;
    std::chrono::milliseconds timeout_{60000};
    // The wait of a command that never completes, which cancel() ends.
    std::shared_ptr<HangWait> hang_;
    std::array<std::uint8_t, kInquirySize> inquiry_{};
    bool present_ = true;

    struct ArmedFault {
        Fault fault;
        unsigned seen = 0;
    };
    std::vector<ArmedFault> faults_;
    std::vector<LogEntry> log_;
    bool keepLog_ = true;
    std::array<std::uint8_t, 22> lastSense_{};

    std::vector<Sheet> stack_;
    std::size_t nextSheet_ = 0;
    unsigned sheetsFed_ = 0;
    std::vector<Sheet> loaded_; // every sheet ever loaded, for expectedPage
    bool feederAttached_ = true;
    DocumentPtr flatbedDoc_;

    bool reserved_ = false;
    std::optional<Window> window_;
    std::unique_ptr<ScanJob> job_;
    bool lastPageEnded_ = false;

    std::array<std::array<std::uint8_t, 4096>, 3> tone_{};
    std::vector<std::uint16_t> shading_;
    std::size_t calibrationCursor_ = 0;
    std::size_t rawImageCursor_ = 0;

    std::array<std::uint8_t, kNvmSize> nvm_{};
    std::filesystem::path nvmPath_;
    std::array<std::vector<std::uint8_t>, kFlashTypes> flash_;
    std::array<std::size_t, kFlashTypes> flashReadCursor_{};
    std::array<std::size_t, kFlashTypes> flashWriteCursor_{};
    std::vector<FlashWrite> flashWrites_;
    std::optional<std::uint8_t> lastFlashWriteType_;
    std::optional<std::uint8_t> lastFlashReadType_;

    std::uint8_t buttonMask_ = 0;
    std::uint8_t lastButton_ = 0;
    LampState lamp_ = LampState::Ready;
    unsigned warmReads_ = 0;
    std::chrono::milliseconds warmDuration_{0};
    unsigned warmReadsLeft_ = 0;
    std::chrono::steady_clock::time_point lampOnAt_{};
    unsigned lampSwitches_ = 0;
    std::uint16_t powerSave_ = 0;
    std::int64_t carriage_ = 0;
    std::array<std::uint8_t, 16> rawControl_{};
    std::array<std::uint8_t, 32> edge_{};
    std::array<std::uint8_t, 128> housekeeping_{};
    std::array<std::optional<std::uint16_t>, 4> scanLength_{}; // [0x95 q0, 0x95 q1, 0x96 q0, 0x96 q1]
    std::optional<std::uint8_t> strip_;
    unsigned objectPositions_ = 0;
    std::uint8_t lastObjectPosition_ = 0;
};

} // namespace tovarin::emulator
