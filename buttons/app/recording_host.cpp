// The recording host: message boxes, waits and windows kept as data.
#include "app/recording_host.h"

namespace tovarin::buttons {
namespace {

// Writes through to a record owned by the host, so the record outlives the box and shows `open` as
// false afterwards. The text is overwritten, while counter values pile up in order. The record
// must stay at its address while the view exists.
class RecordedStatus : public StatusView {
  public:
    explicit RecordedStatus(RecordingHost::Window& window) : window_(window) {}
    ~RecordedStatus() override { window_.open = false; }
    void setText(std::string_view text) override { window_.text = std::string(text); }
    void setCounter(int seconds) override { window_.counters.push_back(seconds); }

  private:
    RecordingHost::Window& window_;
};

class RecordedProgress : public ProgressView {
  public:
    RecordedProgress(RecordingHost::Window& window, int cancelAfter)
        : window_(window), cancelAfter_(cancelAfter) {}
    ~RecordedProgress() override { window_.open = false; }
    void setText(std::string_view text) override { window_.text = std::string(text); }
    void setPercent(int percent) override { window_.percents.push_back(percent); }
    void setBarVisible(bool visible) override { window_.barVisible = visible; }
    // Plays the user's cancel by counting setPercent() calls: with 3 it is false after two calls
    // and true from the third on. 0 cancels at once, a negative number never does.
    [[nodiscard]] bool cancelRequested() const override {
        return cancelAfter_ >= 0 && static_cast<int>(window_.percents.size()) >= cancelAfter_;
    }

  private:
    RecordingHost::Window& window_;
    int cancelAfter_;
};

} // namespace

// Scripted answers are used up in order. Once they run out the result is kIdOk, also for a yes/no
// box, so a test that needs kIdYes or kIdNo must queue it.
int RecordingHost::message(std::string_view text, unsigned flags) {
    messages.push_back({std::string(text), flags});
    if (answers.empty()) return kIdOk;
    const int answer = answers.front();
    answers.pop_front();
    return answer;
}

// Returns at once without sleeping. A wait of 2500 ms calls onSecond with 1 and 2 and adds 2500 to
// `waited`; one of 900 ms makes no call. The callback may be empty.
void RecordingHost::wait(std::chrono::milliseconds total, const std::function<void(int seconds)>& onSecond) {
    for (auto second = std::chrono::milliseconds(1000); second <= total;
         second += std::chrono::milliseconds(1000))
        if (onSecond) onSecond(static_cast<int>(second.count() / 1000));
    waited += total;
}

// Each true result uses up one pending key press, so two pending ones give true, true, then false.
bool RecordingHost::takeEscape() {
    if (pendingEscapes <= 0) return false;
    --pendingEscapes;
    return true;
}

std::unique_ptr<StatusView> RecordingHost::openStatus(StatusKind kind, std::string_view text) {
    auto& window = windows.emplace_back();
    window.kind = kind;
    window.text = std::string(text);
    return std::make_unique<RecordedStatus>(window);
}

std::unique_ptr<ProgressView> RecordingHost::openProgress(std::string_view text) {
    auto& window = windows.emplace_back();
    window.progress = true;
    window.text = std::string(text);
    // The cancel limit is copied when the dialog opens; changing it later affects only dialogs
    // opened after that.
    return std::make_unique<RecordedProgress>(window, cancelAfterPercents);
}

} // namespace tovarin::buttons
