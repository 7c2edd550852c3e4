// fwloader: writes the built-in firmware image to the scanner, with a window or on the terminal.
#include "updater/command_line.h"
#include "updater/firmware_image.h"
#include "updater/settings.h"
#include "updater/updater.h"

#include <iostream>

#ifdef FWLOADER_WITH_WINDOW
#include "window_main.h"

#include <QApplication>
#endif

// Prepares the options, the image and the request time limit, then hands over to the command line
// if there are arguments, else to the window. A build without a window prints the usage and
// returns 2.
int main(int argc, char** argv) {
    using namespace tovarin::updater;
    UpdaterOptions options;
    options.folder = programFolder();
    options.image = FirmwareImage();
    AspiChannel channel;
    // Changes the process environment, so it runs before the manager is opened and before the
    // updater starts its threads.
    boundRequests(channel, readSettings(options.folder).requestTimeout);

    if (argc > 1) {
        const std::vector<std::string> args(argv + 1, argv + argc);
        return runCommandLine(args, channel, options, std::cout, std::cerr);
    }
#ifdef FWLOADER_WITH_WINDOW
    QApplication app(argc, argv);
    return runWindow(channel, options);
#else
    std::cerr << "fwloader: this build has no window; use --yes or --check.\n" << commandLineUsage(options.folder);
    return 2;
#endif
}
