// Shared fixtures for the updater tests: a throwaway program folder and a recording window.
#pragma once

#include "updater/updater.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace tovarin::updater::testing {

// A fresh folder standing for the program folder and for every TOVARIN_* location.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "fwloader-test-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
        for (const char* name : {"TOVARIN_HOME", "TOVARIN_REGISTRY", "TOVARIN_WINDOWS_DIR", "TOVARIN_FALLBACK_DIR",
                                 "TOVARIN_CALIBRATION_DIR"}) {
            setenv(name, (path_ / "home").c_str(), 1);
        }
        // The scanner's access lock of this test alone, not the one of a scan running elsewhere.
        setenv("TOVARIN_OBJECT_SCOPE", path_.filename().c_str(), 1);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    void write(const std::string& name, const std::string& content) const {
        std::ofstream(path_ / name, std::ios::binary) << content;
    }
    [[nodiscard]] std::string read(const std::string& name) const {
        std::ifstream in(path_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::filesystem::path path_;
};

// Serialises the tests that use the single-instance mutex, which is shared by every process.
class InstanceLock {
public:
    InstanceLock() : fd_(::open("/tmp/fwloader-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~InstanceLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    int fd_;
};

struct ShownMessage {
    std::string text;
    DialogKind kind;
    DialogButtons buttons;
    int fontSize;
};

// Records what the procedure shows; dialogs answer from a queue (Cancel, else OK, when empty).
class RecordingUi final : public UpdaterUi {
public:
    DialogButton showScaledMessage(std::string_view message, DialogKind kind, DialogButtons set, int fontSize) override {
        std::lock_guard lock(mutex);
        messages.push_back({std::string(message), kind, set, fontSize});
        if (!answers.empty()) {
            const DialogButton answer = answers.front();
            answers.pop_front();
            return answer;
        }
        return (set & buttons(DialogButton::Cancel)) ? DialogButton::Cancel : DialogButton::OK;
    }
    void showPlainMessage(std::string_view text) override {
        std::lock_guard lock(mutex);
        plainMessages.emplace_back(text);
    }
    void setFirmwareText(std::string_view text) override { firmwareText = text; }
    void processEvents() override { ++eventRounds; }
    void setProgress(int position, int maximum) override {
        std::lock_guard lock(mutex);
        lastPosition = position;
        lastMaximum = maximum;
    }
    void transferEnded() override {
        std::lock_guard lock(mutex);
        ++transferEndedCalls;
    }
    void showStatus(std::string_view text) override {
        std::lock_guard lock(mutex);
        statuses.emplace_back(text);
    }

    std::mutex mutex;
    std::deque<DialogButton> answers;
    std::vector<ShownMessage> messages;
    std::vector<std::string> plainMessages;
    std::string firmwareText;
    std::vector<std::string> statuses;
    int eventRounds = 0;
    int lastPosition = -1;
    int lastMaximum = -1;
    int transferEndedCalls = 0;
};

} // namespace tovarin::updater::testing
