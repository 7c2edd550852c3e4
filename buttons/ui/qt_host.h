// The Host on Qt widgets: message boxes, the status boxes, the progress dialog and timed waits
// that keep the event loop running.
#pragma once

#include "app/host.h"
#include "strings/string_table.h"

#include <functional>
#include <string>

class QObject;
class QEvent;
class QWidget;

namespace tovarin::buttons {

class QtHost : public Host {
  public:
    // Replaces the message box (for tests and headless runs): receives the text and flags and
    // returns the answer. An empty hook restores the real box. Returns the previous hook.
    using MessageHook = std::function<int(const std::string& text, unsigned flags)>;
    static MessageHook setMessageHook(MessageHook hook);

    // Borrows `strings` for its life.
    explicit QtHost(const StringTable& strings);
    ~QtHost() override;
    QtHost(const QtHost&) = delete;
    QtHost& operator=(const QtHost&) = delete;

    int message(std::string_view text, unsigned flags = kMbOk) override;
    void processEvents() override;
    void wait(std::chrono::milliseconds total, const std::function<void(int seconds)>& onSecond) override;
    bool takeEscape() override;
    void setWaitCursor(bool wait) override;
    std::unique_ptr<StatusView> openStatus(StatusKind kind, std::string_view text) override;
    std::unique_ptr<ProgressView> openProgress(std::string_view text) override;

  private:
    class EscapeFilter;
    const StringTable& strings_;
    std::unique_ptr<EscapeFilter> escapeFilter_;
    bool waitCursor_ = false;
};

} // namespace tovarin::buttons
