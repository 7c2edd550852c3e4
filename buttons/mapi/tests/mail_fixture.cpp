// A sealed desktop for mail hand-off tests.
#include "mail_fixture.h"

#include "platform/process.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tovarin::mapi::testing {

namespace fs = std::filesystem;

namespace {

// Builds a private desktop in which mail hand-offs can be observed. The constructor points the
// home and XDG variables into a scoped root; registering a handler then writes a small shell
// script there and makes it the default through xdg-mime. Each start of such a script adds a line
// to a log, which the query methods read back. A test constructs the desktop, registers what it
// needs, runs the hand-off and only then queries. A log that was never written reads as no lines,
// so "nothing started" shows as an empty list.
std::vector<std::string> readLines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The temporary stream closes at the end of its statement, so the text is written out before the
// permissions change. Scripts need owner_all to be executable; the default suits plain data files.
void writeFile(const fs::path& file, const std::string& text,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    std::ofstream(file) << text;
    fs::permissions(file, perms);
}

} // namespace

MailDesktop::MailDesktop() {
    const fs::path& r = root_.path();
    const auto set = [this](const char* name, const std::string& value) {
        env_.push_back(std::make_unique<platform::testing::ScopedEnv>(name, value.c_str()));
    };
    const auto unset = [this](const char* name) {
        env_.push_back(std::make_unique<platform::testing::ScopedEnv>(name, nullptr));
    };
    // registerHandler relies on "bin" and "data/applications" being there, as writeFile creates no
    // folders.
    for (const char* dir :
         {"home", "config", "data/applications", "cache", "state", "sysdata", "sysconfig", "bin"})
        fs::create_directories(r / dir);
    set("HOME", (r / "home").string());
    set("XDG_CONFIG_HOME", (r / "config").string());
    set("XDG_DATA_HOME", (r / "data").string());
    set("XDG_CACHE_HOME", (r / "cache").string());
    set("XDG_STATE_HOME", (r / "state").string());
    set("XDG_DATA_DIRS", (r / "sysdata").string());
    set("XDG_CONFIG_DIRS", (r / "sysconfig").string());
    // No desktop is detected, so xdg-email and xdg-open take the handler from the MIME defaults; a
    // display must be named for them to start a graphical handler at all.
    set("DISPLAY", ":97");
    // A browser that always fails, so nothing outside the folder can take a mailto URL.
    writeFile(r / "bin" / "no-browser", "#!/bin/sh\nexit 1\n", fs::perms::owner_all);
    set("BROWSER", (r / "bin" / "no-browser").string());
    // The session running the tests may have these set, and the xdg tools would then pick that
    // desktop's own way of opening things.
    for (const char* name :
         {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
          "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "MAILER", "WAYLAND_DISPLAY"})
        unset(name);
    mailLog_ = r / "mail.log";
    folderLog_ = r / "folders.log";
}

// The loop fixes the order, since std::vector does not promise one when it destroys its elements.
MailDesktop::~MailDesktop() {
    // Restore the environment in reverse order before the root goes.
    while (!env_.empty())
        env_.pop_back();
}

// The script and the desktop entry are written before xdg-mime names the entry as default.
// xdg-mime records defaults per user, so this may run only after the constructor has redirected
// the environment. A failed registration throws, so a test cannot mistake it for a hand-off that
// started nothing.
void MailDesktop::registerHandler(const std::string& name, const std::string& mimeType, const fs::path& log) {
    const fs::path& r = root_.path();
    const fs::path program = r / "bin" / name;
    // Each start appends its one argument as a line; a mailto URL is escaped, so it has no newline.
    writeFile(program, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n", fs::perms::owner_all);
    // "%u" passes a single URL, which the script sees as "$1". For "record-mail" the entry becomes
    // record-mail.desktop.
    writeFile(r / "data" / "applications" / (name + ".desktop"),
              "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + program.string() +
                  " %u\nMimeType=" + mimeType + ";\nNoDisplay=true\n");
    const auto result = platform::runProcess({"xdg-mime", "default", name + ".desktop", mimeType});
    if (!result.started || result.exitCode != 0)
        throw std::runtime_error("xdg-mime default " + mimeType + " failed: " + result.error);
}

void MailDesktop::registerMailProgram() {
    registerHandler("record-mail", "x-scheme-handler/mailto", mailLog_);
}

void MailDesktop::registerFileManager() {
    registerHandler("record-folder", "inode/directory", folderLog_);
}

std::vector<std::string> MailDesktop::mailUrls() const {
    return readLines(mailLog_);
}

// Splits each URL at '&' before decoding, because a file name may itself hold an escaped '&'
// (%26). For example "mailto:?attach=/a/b%26c&attach=/d" gives "/a/b&c" and "/d". A URL without a
// query still adds an empty list, so the outer size counts the starts.
std::vector<std::vector<std::string>> MailDesktop::mailedAttachments() const {
    std::vector<std::vector<std::string>> calls;
    for (const auto& url : mailUrls()) {
        std::vector<std::string> files;
        const auto query = url.find('?');
        std::istringstream params(query == std::string::npos ? std::string() : url.substr(query + 1));
        for (std::string param; std::getline(params, param, '&');)
            if (param.rfind("attach=", 0) == 0) files.push_back(percentDecode(param.substr(7)));
        calls.push_back(std::move(files));
    }
    return calls;
}

std::vector<std::string> MailDesktop::openedFolders() const {
    return readLines(folderLog_);
}

// Works byte by byte, so the escapes of a multi-byte UTF-8 character join up again. "a%20b"
// becomes "a b", while a '+' stays as it is.
std::string percentDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after the '%', so a cut-off "%2" at the end is kept
        // literally. Two characters that are not hexadecimal make std::stoi throw.
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

} // namespace tovarin::mapi::testing
