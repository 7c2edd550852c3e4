// A host without windows that records what the program shows; for tests and headless runs.
#pragma once

#include "app/host.h"

#include <deque>
#include <string>
#include <vector>

namespace tovarin::buttons {

class RecordingHost : public Host {
  public:
    struct Message {
        std::string text;
        unsigned flags = 0;
    };
    // One status box or progress dialog as it was opened and last shown.
    struct Window {
        StatusKind kind = StatusKind::Initialising;
        bool progress = false;
        std::string text;
        std::vector<int> counters; // every counter value shown, in order
        std::vector<int> percents; // every percentage shown, in order
        bool barVisible = true;
        bool open = true;
    };

    int message(std::string_view text, unsigned flags = kMbOk) override;
    void processEvents() override { ++eventPasses; }
    // Advances the virtual clock by `total` at once, reporting every second on the way.
    void wait(std::chrono::milliseconds total, const std::function<void(int seconds)>& onSecond) override;
    bool takeEscape() override;
    void setWaitCursor(bool wait) override { waitCursor = wait; }
    std::unique_ptr<StatusView> openStatus(StatusKind kind, std::string_view text) override;
    std::unique_ptr<ProgressView> openProgress(std::string_view text) override;

    // Recorded calls. `windows` keeps every window ever opened (check `open` for the closed ones).
    std::vector<Message> messages;
    std::deque<Window> windows;
    std::chrono::milliseconds waited{0};
    int eventPasses = 0;
    bool waitCursor = false;

    // Scripted input: answers for the next message boxes (kIdOk when none is left), escapes to
    // report, and a progress dialog whose cancel is pressed after `cancelAfterPercents` updates
    // (negative: never).
    std::deque<int> answers;
    int pendingEscapes = 0;
    int cancelAfterPercents = -1;
};

} // namespace tovarin::buttons
