// btnmon: started once per scanner button press (or without arguments for its settings).
#include "app/action.h"
#include "app/command_line.h"
#include "app/program.h"
#include "app/single_instance.h"
#include "ui/qt_host.h"
#include "ui/qt_shell.h"
#include "ui/tray.h"

#include "platform/os_version.h"
#include "platform/registry.h"

#include <QApplication>

#include <cstdio>

using namespace tovarin::buttons;

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName("btnmon");
    QApplication::setWindowIcon(Tray::programIcon());

    const auto os = tovarin::platform::currentOsVersion();
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += ' ';
        commandLine += argv[i];
    }
    const CommandText command = parseCommandLine(commandLine, os);
    if (command.kind == CommandText::Kind::NoEvent) {
        std::fprintf(stderr, "btnmon: the command line names no event; nothing to do\n");
        return 0;
    }

    tovarin::platform::Registry registry;
    SingleInstance instance;
    const auto role = instance.acquire();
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
    ButtonProgram program(host, shell, strings, registry, actions, os);
    Tray tray(host, strings, [&shell](int id) { shell.post(id); });
    shell.bind(program, tray);
    instance.onForward([&program](std::string text) { program.forward(std::move(text)); });
    instance.onNotice([&program] { program.notice(); });

    program.setCommandText(command.text);
    program.create();
    return QApplication::exec();
}
