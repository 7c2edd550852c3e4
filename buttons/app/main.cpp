// btnmon: started once per scanner button press (or without arguments for its settings).
#include "app/action.h"
#include "app/command_line.h"
#include "app/display.h"
#include "app/program.h"
#include "app/single_instance.h"
#include "ui/qt_host.h"
#include "ui/qt_shell.h"
#include "ui/tray.h"

#include "platform/os_version.h"
#include "platform/registry.h"

#include "tools/exit_codes.h"

#include <QApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

using namespace tovarin::buttons;

namespace {

// main() passes data() straight to fputs, which needs a terminating null. The view covers a whole
// string literal, so the null is there; a view cut from a longer text would print past its end.
constexpr std::string_view kUsage =
    "Usage: btnmon [/SETTING | DEVICE {EVENT-ID}]\n"
    "\n"
    "Started by tvbuttond once per scanner button press with the device and the event\n"
    "identifier; runs the action the event is mapped to (Scan, Copy or EMail) and exits.\n"
    "Without arguments, or with /SETTING, opens the settings sheet.\n"
    "\n"
    "Needs a desktop session (DISPLAY or WAYLAND_DISPLAY). Without one a press is written to\n"
    "standard error (the journal under systemd) and nothing is scanned.\n"
    "\n"
    "Environment: TOVARIN_HOME (settings and lock, default ~/.config/tovarin),\n"
    "TOVARIN_DEVICE_DIR (scanner nodes), TOVARIN_BTNMON_MESSAGES=log (messages to standard error).\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this text and exit\n"
    "  --version      show the version and exit\n";

} // namespace

int main(int argc, char* argv[]) {
    // Options are looked for before the display check and the lock, so help and version also work
    // without a desktop session or while another instance runs.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage.data(), stdout);
            std::fputs(tovarin::tools::kExitCodeTable.data(), stdout);
            return tovarin::tools::kExitDone;
        }
        if (arg == "--version") {
            std::fputs(tovarin::tools::versionLine("btnmon").c_str(), stdout);
            return tovarin::tools::kExitDone;
        }
    }
    // A file-size limit reached while a page is written must fail that write (and be reported
    // with the file's name), not kill the program with the temporary file left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    // Has to stand before QApplication is built: without a display Qt aborts there, and the press
    // would leave no message of ours and no proper exit code.
    if (!HaveDisplay()) {
        std::string pressed;
        for (int i = 1; i < argc; ++i)
            pressed += std::string(i > 1 ? " " : "") + argv[i];
        std::fprintf(stderr, "btnmon: no display to show the action on; the press \"%s\" is not acted on\n",
                     pressed.c_str());
        return tovarin::tools::kExitFailed;
    }

    QApplication app(argc, argv);
    // The program lives in the tray between windows. With Qt's default, closing the settings sheet
    // or a message box could end the event loop before the queued exit command has run.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName("btnmon");
    QApplication::setWindowIcon(Tray::programIcon());

    const auto os = tovarin::platform::currentOsVersion();
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += ' ';
        commandLine += argv[i];
    }
    // With arguments "{d}" and "{e1}" the joined line is "{d} {e1}": OS major version 4 yields
    // "{D} {E1}", any other version "{E1}".
    const CommandText command = parseCommandLine(commandLine, os);
    if (command.kind == CommandText::Kind::NoEvent) {
        std::fprintf(stderr, "btnmon: the command line names no event; nothing to do\n");
        return 0;
    }

    tovarin::platform::Registry registry;
    SingleInstance instance;
    const auto role = instance.acquire();
    // A second start does not load the driver. It stores its command text, hands it to the running
    // instance together with whether "First Load" is set, and ends with 1 even when the hand-over
    // failed.
    if (role == SingleInstance::Role::Secondary) {
        SettingsKey top(registry, std::string(kKeyrelayKey));
        top.writeText("Current Guid", command.text);
        std::uint32_t firstLoad = 0;
        top.readDword("First Load", firstLoad);
        if (!instance.send(command.text, firstLoad != 0))
            std::fprintf(stderr, "btnmon: the running instance did not take the press\n");
        return 1;
    }
    if (role == SingleInstance::Role::Failed)
        std::fprintf(stderr, "btnmon: cannot take the single-instance lock; running alone\n");

    const StringTable strings = StringTable::forEnvironment();
    QtHost host(strings);
    ActionRegistry actions;
    registerBuiltInActions(actions);
    QtShell shell;
    // The program keeps references to the host, shell, strings, registry and actions, so these are
    // declared earlier and destroyed later. Shell and program need each other, hence the separate
    // bind() once both exist.
    ButtonProgram program(host, shell, strings, registry, actions, os);
    Tray tray(host, strings, [&shell](int id) { shell.post(id); });
    shell.bind(program, tray);
    instance.onForward([&program](std::string text) { program.forward(std::move(text)); });
    instance.onNotice([&program] { program.notice(); });

    // create() chooses its path by the command text, so the text is set first. The shell must be
    // bound by then too, because create() posts commands and may open the settings sheet before
    // exec() starts.
    program.setCommandText(command.text);
    program.create();
    return QApplication::exec();
}
