// A sealed desktop for mail hand-off tests: HOME and every XDG folder in a fresh folder, and
// recording stand-ins registered as the mailto handler and the folder opener.
#pragma once

#include "test_env.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tovarin::mapi::testing {

class MailDesktop {
  public:
    MailDesktop();
    ~MailDesktop();
    MailDesktop(const MailDesktop&) = delete;
    MailDesktop& operator=(const MailDesktop&) = delete;

    [[nodiscard]] const std::filesystem::path& root() const { return root_.path(); }

    // Registers the recording mail program as the x-scheme-handler/mailto default.
    void registerMailProgram();
    // Registers the recording file manager as the inode/directory default.
    void registerFileManager();

    // One entry per start of the mail program: the attachments of its mailto URL, decoded.
    [[nodiscard]] std::vector<std::vector<std::string>> mailedAttachments() const;
    // The raw URLs the mail program received.
    [[nodiscard]] std::vector<std::string> mailUrls() const;
    // One entry per start of the file manager: the path it was given.
    [[nodiscard]] std::vector<std::string> openedFolders() const;

  private:
    void registerHandler(const std::string& name, const std::string& mimeType,
                         const std::filesystem::path& log);

    platform::testing::ScopedRoot root_;
    std::vector<std::unique_ptr<platform::testing::ScopedEnv>> env_;
    std::filesystem::path mailLog_;
    std::filesystem::path folderLog_;
};

// Decodes the %XX escapes of a URL component.
[[nodiscard]] std::string percentDecode(const std::string& text);

} // namespace tovarin::mapi::testing
