// Command-line mode: the update procedure with the terminal as its window.
#include "updater/command_line.h"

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

// Prints what the window would show; dialogs answer with Cancel where offered (never Retry, so a
// missing scanner ends the run), else with their first button.
class TerminalUi final : public UpdaterUi {
public:
    TerminalUi(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

    DialogButton showScaledMessage(std::string_view message, DialogKind kind, DialogButtons set, int) override {
        std::lock_guard lock(mutex_);
        (kind == DialogKind::Error || kind == DialogKind::Warning ? err_ : out_) << displayText(message) << '\n';
        if (set & buttons(DialogButton::Cancel)) return DialogButton::Cancel;
        for (const auto& info : allButtons())
            if (set & buttons(info.button)) return info.button;
        return DialogButton::OK;
    }
    void showPlainMessage(std::string_view text) override {
        std::lock_guard lock(mutex_);
        err_ << text << '\n';
    }
    void setFirmwareText(std::string_view text) override {
        std::lock_guard lock(mutex_);
        out_ << text << '\n';
    }
    void processEvents() override {}
    void setProgress(int position, int maximum) override {
        std::lock_guard lock(mutex_);
        if (position % 100 == 0 || position == maximum) out_ << "Progress: " << position << '/' << maximum << '\n' << std::flush;
    }
    void transferEnded() override {
        std::lock_guard lock(mutex_);
        transferEnded_ = true;
        ended_.notify_all();
    }
    void waitForTransfer() {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [this] { return transferEnded_; });
    }

private:
    std::ostream& out_;
    std::ostream& err_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool transferEnded_ = false;
};

std::string trimmed(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
}

int check(AspiChannel& channel, const UpdaterOptions& options, std::ostream& out, std::ostream& err) {
    const std::uint32_t info = channel.AspiOpen();
    if (((info >> 8) & 0xFF) != SS_COMP) {
        err << kMsgScsiError << '\n';
        return 1;
    }
    const auto found = Updater::findScanner(channel, info);
    if (!found) {
        err << kMsgCantFindScanner << '\n';
        return 1;
    }
    channel.select(found->adapter, found->target);
    channel.createCompletionEvent();
    std::array<std::uint8_t, kInquiryLength> inquiry{};
    int result = 1;
    for (int attempt = 0; attempt < std::max(1, options.inquiryAttempts) && result != 0; ++attempt)
        result = channel.ScsiInquiry(inquiry.data(), kInquiryLength);
    if (result != 0) {
        err << kMsgCantFindScanner << '\n';
        return 1;
    }
    out << "Scanner: adapter " << int(found->adapter) << ", target " << int(found->target) << '\n'
        << "Vendor: " << trimmed(inquiry.data() + 8, 8) << '\n'
        << "Product: " << trimmed(inquiry.data() + 16, kProductLength) << '\n'
        << "Revision: " << trimmed(inquiry.data() + 32, 4) << '\n';
    switch (matchImage(options.image, std::span<const std::uint8_t>(inquiry.data() + 16, kProductLength))) {
    case ImageMatch::Matches:
        out << "Firmware image: matches (version " << kRequiredVersion << ")\n";
        return 0;
    case ImageMatch::WrongModel:
        err << "Firmware image: does not match: " << kMsgWrongModel << '\n';
        return 1;
    case ImageMatch::WrongVersion:
        err << "Firmware image: does not match: " << kMsgVersionError << '\n';
        return 1;
    }
    return 1;
}

int update(AspiChannel& channel, const UpdaterOptions& options, std::ostream& out, std::ostream& err) {
    TerminalUi ui(out, err);
    Updater updater(ui, channel, options);
    updater.create();
    if (updater.activate() != Activation::TransferStarted) return 1;
    ui.waitForTransfer();
    while (!updater.threadsEnded()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return updater.close() ? 0 : 1;
}

} // namespace

std::string commandLineUsage() {
    return "Usage: fwloader [--check | --yes | --help]\n"
           "Writes the firmware image built into this program to the TR5200D scanner's flash memory.\n"
           "\n"
           "  (no option)  show the updater window and update the scanner\n"
           "  --check      find the scanner, report its product and revision and whether the\n"
           "               built-in image matches it; nothing is written\n"
           "  --yes        update without a window, printing messages and progress\n"
           "  --help       show this text\n"
           "\n"
           "Exit code: 0 on success, 1 on any failure.\n"
           "Settings: fwloader.ini beside the program, section [Config]: FileName, FontSize,\n"
           "PreCommand, PostCommand.\n";
}

int runCommandLine(const std::vector<std::string>& args, AspiChannel& channel, const UpdaterOptions& options,
                   std::ostream& out, std::ostream& err) {
    if (args.size() != 1 || (args[0] != "--check" && args[0] != "--yes" && args[0] != "--help")) {
        err << commandLineUsage();
        return 1;
    }
    if (args[0] == "--help") {
        out << commandLineUsage();
        return 0;
    }
    const SingleInstance instance(kInstanceName);
    if (instance.anotherCopyRuns()) {
        err << kMsgAlreadyRun << '\n';
        return 1;
    }
    return args[0] == "--check" ? check(channel, options, out, err) : update(channel, options, out, err);
}

} // namespace tovarin::updater
