// Command-line mode: the update procedure with the terminal as its window.
#include "updater/command_line.h"

#include "tools/exit_codes.h"
#include "updater/firmware_image.h"
#include "updater/single_instance.h"
#include "updater/texts.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

namespace tovarin::updater {

namespace {

// Runs the updater on a terminal: runCommandLine accepts a small set of argument combinations,
// takes the single-instance guard, then goes to check or update. check talks to the channel
// itself, holds the scanner's access lock only around its INQUIRY and sends no image data. update
// drives an Updater with TerminalUi as its user interface; worker threads print through TerminalUi
// while the calling thread waits for the transfer to end. Both paths turn their outcome into an
// exit code.
constexpr std::string_view kPrefix = "fwloader: ";

// Prints what the window would show, one line at a time whether or not the output is a terminal;
// failures go to the error stream with the program's name. Dialogs answer with Cancel where offered
// (never Retry, so a missing scanner ends the run), else with their first button.
class TerminalUi final : public UpdaterUi {
public:
    // Keeps references only, so both streams must outlive this object and the updater's threads
    // that print through it.
    TerminalUi(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

    // The font size is ignored here. The text goes through displayText, so a doubled ampersand
    // prints as one.
    DialogButton showScaledMessage(std::string_view message, DialogKind kind, DialogButtons set, int) override {
        std::lock_guard lock(mutex_);
        if (kind == DialogKind::Error || kind == DialogKind::Warning) err_ << kPrefix << displayText(message) << '\n';
        else out_ << displayText(message) << '\n';
        if (set & buttons(DialogButton::Cancel)) return DialogButton::Cancel;
        // The table's order decides: a set of No and Yes answers Yes, which stands first. OK is
        // the fallback for a set without a known button.
        for (const auto& info : allButtons())
            if (set & buttons(info.button)) return info.button;
        return DialogButton::OK;
    }
    // Printed as it stands: unlike the scaled messages, plain ones do not pass through
    // displayText.
    void showPlainMessage(std::string_view text) override {
        std::lock_guard lock(mutex_);
        err_ << kPrefix << text << '\n';
    }
    // The updater sends an empty text to clear its status. A printed line cannot be taken back, so
    // nothing is printed for it.
    void showStatus(std::string_view text) override {
        if (text.empty()) return;
        std::lock_guard lock(mutex_);
        out_ << text << '\n' << std::flush;
    }
    void setFirmwareText(std::string_view text) override {
        std::lock_guard lock(mutex_);
        out_ << text << '\n';
    }
    // There is no window to serve, but the updater calls this in its waiting loops.
    void processEvents() override {}
    // Prints every hundredth step and the last one: with a maximum of 250 the lines are 0, 100,
    // 200 and 250.
    void setProgress(int position, int maximum) override {
        std::lock_guard lock(mutex_);
        if (position % 100 == 0 || position == maximum) out_ << "Progress: " << position << '/' << maximum << '\n' << std::flush;
    }
    // Called on the transfer thread once TransferFirmware has returned, whether it succeeded or
    // not. The flag changes under the mutex, so waitForTransfer cannot miss the signal.
    void transferEnded() override {
        std::lock_guard lock(mutex_);
        transferEnded_ = true;
        ended_.notify_all();
    }
    // The predicate also covers a transfer that ended before this call. There is no time-out: the
    // wait relies on transferEnded being called after failures too.
    void waitForTransfer() {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [this] { return transferEnded_; });
    }

private:
    std::ostream& out_;
    std::ostream& err_;
    // Guards the output as well as the flag: the calling thread, the workers and the request watch
    // all print, and one lock keeps their lines whole.
    std::mutex mutex_;
    std::condition_variable ended_;
    bool transferEnded_ = false;
};

// INQUIRY text fields have a fixed width and no terminator, hence the explicit size. "1.2 " gives
// "1.2", and a field of blanks or zeros gives an empty string.
std::string trimmed(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
}

// What --check says about writing the image over the scanner's firmware.
std::string versionVerdict(std::string_view scannerRevision) {
    // Follows the same rule as the onlyNewer test in Updater::procedure, so a change to one needs
    // the same change in the other. A revision that does not parse counts as not comparable, never
    // as older.
    const auto scanner = revisionNumber(scannerRevision);
    const auto image = revisionNumber(kRequiredVersion);
    const std::string head = "Version: image " + std::string(kRequiredVersion) + ", scanner " +
                             (scannerRevision.empty() ? std::string("unknown") : std::string(scannerRevision)) + ": ";
    if (!scanner || !image) return head + "cannot be compared; --yes writes it only with --force\n";
    if (*image > *scanner) return head + "the image is newer; --yes writes it\n";
    if (*image == *scanner) return head + "the same version; --yes writes it only with --force\n";
    return head + "the image is older; --yes writes it only with --force\n";
}

// Looks for the scanner, identifies it with INQUIRY and compares the answer with the image. Each
// failure prints one message and returns its own exit code.
int check(AspiChannel& channel, const UpdaterOptions& options, const Settings& settings, std::ostream& out,
          std::ostream& err) {
    channel.setTimeout(settings.requestTimeout);
    const std::uint32_t info = channel.AspiOpen();
    // The second byte holds the status and the low byte the number of adapters: 0x0102 means
    // status 1, which is SS_COMP, with two adapters.
    if (((info >> 8) & 0xFF) != SS_COMP) {
        err << kPrefix << kMsgScsiError << '\n';
        return tools::kExitNoScanner;
    }
    const auto found = Updater::findScanner(channel, info);
    if (!found) {
        err << kPrefix << kMsgCantFindScanner << '\n';
        return tools::kExitNoScanner;
    }
    channel.select(found->adapter, found->target);
    // The result can be ignored: without an event the channel polls the request's status instead.
    channel.createCompletionEvent();
    // Even an INQUIRY must not cut into another program's scan.
    const auto lock = platform::NamedMutex::create(accessLockName());
    // A mutex that could not be created is treated as an error and ends as busy, so no INQUIRY
    // goes out without the lock.
    const auto taken = lock ? lock->wait(options.lockWait) : platform::WaitResult::Error;
    if (taken != platform::WaitResult::Signalled && taken != platform::WaitResult::Abandoned) {
        err << kPrefix << kMsgScannerBusy << '\n';
        return tools::kExitBusy;
    }
    std::array<std::uint8_t, kInquiryLength> inquiry{};
    int result = 1;
    // Zero or negative attempts still give one try, and the first success ends the loop.
    for (int attempt = 0; attempt < std::max(1, options.inquiryAttempts) && result != 0; ++attempt)
        result = channel.ScsiInquiry(inquiry.data(), kInquiryLength);
    // Released before the result is looked at, so the failure path gives the lock back too.
    lock->release();
    if (result != 0) {
        err << kPrefix << kMsgCantFindScanner << '\n';
        return tools::kExitNoScanner;
    }
    // Standard INQUIRY layout: vendor in bytes 8 to 15, product from byte 16, revision in bytes 32
    // to 35.
    out << "Scanner: adapter " << int(found->adapter) << ", target " << int(found->target) << '\n'
        << "Vendor: " << trimmed(inquiry.data() + 8, 8) << '\n'
        << "Product: " << trimmed(inquiry.data() + 16, kProductLength) << '\n'
        << "Revision: " << trimmed(inquiry.data() + 32, 4) << '\n';
    switch (matchImage(options.image, std::span<const std::uint8_t>(inquiry.data() + 16, kProductLength))) {
    case ImageMatch::Matches:
        // A matching image ends with kExitDone even when the verdict says that --yes would refuse
        // to write it.
        out << "Firmware image: matches (version " << kRequiredVersion << ")\n"
            << versionVerdict(trimmed(inquiry.data() + 32, 4));
        return tools::kExitDone;
    case ImageMatch::WrongModel:
        err << kPrefix << "Firmware image: does not match: " << kMsgWrongModel << '\n';
        return tools::kExitFailed;
    case ImageMatch::WrongVersion:
        err << kPrefix << "Firmware image: does not match: " << kMsgVersionError << '\n';
        return tools::kExitFailed;
    }
    return tools::kExitFailed;
}

// Used when no transfer started. Refused and None have no code of their own and share the general
// failure.
int exitCodeFor(EndReason reason) {
    switch (reason) {
    case EndReason::NoScanner: return tools::kExitNoScanner;
    case EndReason::Busy: return tools::kExitBusy;
    case EndReason::FileError: return tools::kExitFileError;
    case EndReason::None:
    case EndReason::Refused: break;
    }
    return tools::kExitFailed;
}

int update(AspiChannel& channel, UpdaterOptions options, bool force, std::ostream& out, std::ostream& err) {
    // options is this function's own copy, so the caller's value stays as it was.
    options.onlyNewer = !force;
    TerminalUi ui(out, err);
    Updater updater(ui, channel, options);
    updater.create();
    // close is not called on this path; the Updater's destructor gives back the access lock if it
    // was taken.
    if (updater.activate() != Activation::TransferStarted) return exitCodeFor(updater.endReason());
    // The progress thread is created before transferEnded is called, so the polling below covers
    // both threads and cannot stop between them.
    ui.waitForTransfer();
    while (!updater.threadsEnded()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // close shows the final message and reports whether the last result was zero.
    return updater.close() ? tools::kExitDone : tools::kExitFailed;
}

} // namespace

// Reads the settings of the given folder, so the text names the data file this installation would
// really use.
std::string commandLineUsage(const std::filesystem::path& folder) {
    const Settings settings = readSettings(folder);
    return "Usage: fwloader [--check | --yes [--force] | --help | --version]\n"
           "Writes the firmware image built into this program to the TR5200D scanner's flash memory,\n"
           "then reads the flash back and compares it with the image.\n"
           "\n"
           "  (no option)  show the updater window and update the scanner\n"
           "  --check      find the scanner, report its product and revision, whether the built-in\n"
           "               image matches it and whether --yes would write it; nothing is written\n"
           "  --yes        update without a window, printing messages and progress; an image that\n"
           "               is not newer than the scanner's firmware is refused\n"
           "  --force      with --yes: write the image even when it is not newer\n"
           "  -h, --help   show this text\n"
           "  --version    show the program's version\n"
           "\n"
           "The firmware data file must exist (its content is not sent): here it is\n"
           "  " + settings.firmwareFile.string() + "\n"
           "It is looked for in the program's folder, under the name the setting FileName gives.\n"
           "\n"
           "Settings: " + settingsFile(folder).string() + ", section [Config]: FileName, FontSize,\n"
           "PreCommand, PostCommand, Timeout (seconds one request to the scanner may take, default " +
           std::to_string(kDefaultTimeoutSeconds) + ").\n"
           "\n" +
           std::string(tools::kExitCodeTable);
}

// args holds the options without the program's name. Help and version are answered before the
// guard is taken, so they work while another copy runs.
int runCommandLine(const std::vector<std::string>& args, AspiChannel& channel, const UpdaterOptions& options,
                   std::ostream& out, std::ostream& err) {
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        out << commandLineUsage(options.folder);
        return tools::kExitDone;
    }
    if (args.size() == 1 && args[0] == "--version") {
        out << tools::versionLine("fwloader");
        return tools::kExitDone;
    }
    const bool checkMode = args.size() == 1 && args[0] == "--check";
    const bool yes = (args.size() == 1 && args[0] == "--yes") ||
                     (args.size() == 2 && ((args[0] == "--yes" && args[1] == "--force") ||
                                           (args[0] == "--force" && args[1] == "--yes")));
    // Reached by --force alone, by --check together with --yes, by a repeated option and by an
    // empty list.
    if (!checkMode && !yes) {
        err << kPrefix << "unknown or conflicting options (see fwloader --help)\n";
        return tools::kExitUsage;
    }
    // Lives until the function returns, so the guard covers the whole check or update.
    const SingleInstance instance(kInstanceName);
    if (instance.anotherCopyRuns()) {
        err << kPrefix << kMsgAlreadyRun << '\n';
        return tools::kExitBusy;
    }
    if (checkMode) return check(channel, options, readSettings(options.folder), out, err);
    // Two arguments get this far only as --yes with --force in either order, so the count serves
    // as the force flag.
    return update(channel, options, args.size() == 2, out, err);
}

} // namespace tovarin::updater
