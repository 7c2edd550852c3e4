// One running btnmon per user: a lock file held for the life of the first instance and a local
// socket (user-only access) through which a later start hands over its press.
#pragma once

#include "platform/unique_fd.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QLocalServer;

namespace tovarin::buttons {

class SingleInstance {
  public:
    enum class Role { Primary, Secondary, Failed };

    // Files live in `folder` (by default platform::root()): "btnmon.lock" and "btnmon.socket".
    explicit SingleInstance(std::filesystem::path folder = {});
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Takes the lock without waiting. Primary: this process is the one instance and listens
    // (a Qt event loop must run to serve). Secondary: another instance holds the lock.
    Role acquire();

    // Primary: called from the event loop for each press a later start forwards, and for each
    // notice (sent when "First Load" is set).
    void onForward(std::function<void(std::string commandText)> callback) { forward_ = std::move(callback); }
    void onNotice(std::function<void()> callback) { notice_ = std::move(callback); }

    // Secondary: hands `commandText` to the running instance, plus the notice when `notice` is set.
    // Waits up to `timeoutMs` for the instance to listen (it may still be starting). True when sent.
    bool send(const std::string& commandText, bool notice, int timeoutMs = 5000);

    [[nodiscard]] std::filesystem::path socketPath() const { return folder_ / "btnmon.socket"; }

  private:
    void serve();

    std::filesystem::path folder_;
    platform::UniqueFd lock_;
    std::unique_ptr<QLocalServer> server_;
    std::function<void(std::string)> forward_;
    std::function<void()> notice_;
};

} // namespace tovarin::buttons
