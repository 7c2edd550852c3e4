// tvemu: serves virtual SCSI devices to other processes until SIGINT or SIGTERM.
#include "tovarin/version.h"
#include "emulator/device_factory.h"
#include "emulator/virtual_scanner.h"
#include "tvemu/config.h"
#include "tvemu/server.h"
#include "press_relay.h"

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    using namespace tovarin;
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    auto cl = tvemu::parseCommandLine(args, error);
    if (!cl) {
        std::cerr << "tvemu: " << error << '\n';
        return 2;
    }
    if (cl->help) {
        std::cout << tvemu::usage();
        return 0;
    }
    if (cl->version) {
        std::cout << "tvemu (Tovarin scanner support) " TOVARIN_VERSION "\n";
        return 0;
    }
    if (cl->listDevices) {
        std::cout << emulator::describeDeviceSpecs();
        return 0;
    }

    // The signals are taken synchronously by the main thread; every other thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Button presses arrive as signals too (see press_relay.h).
    sigaddset(&stopSignals, SIGUSR1);
    sigaddset(&stopSignals, SIGUSR2);
    for (int n = 1; n <= 8; ++n)
        sigaddset(&stopSignals, SIGRTMIN + n);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const auto presses = std::make_shared<tvemu::PressBoard>();
    tvemu::Server server(cl->config, [presses](std::string_view spec, std::string& why) {
        std::unique_ptr<scsi::Endpoint> device = emulator::createDevice(spec, why);
        if (!device) return device;
        // The server runs for as long as it is needed: its command log goes to --log, not memory.
        if (auto* scanner = dynamic_cast<emulator::VirtualScanner*>(device.get())) scanner->keepLog(false);
        return std::unique_ptr<scsi::Endpoint>(std::make_unique<tvemu::PressRelay>(std::move(device), presses));
    });
    if (!server.start(error)) {
        std::cerr << "tvemu: " << error << '\n';
        return 1;
    }
    if (!cl->readyFile.empty()) {
        // Written aside and renamed, so whoever waits never sees a half-made file.
        auto temporary = cl->readyFile;
        temporary += ".part";
        std::ofstream ready(temporary);
        ready << "ready\n";
        ready.close();
        std::error_code ec;
        if (ready) std::filesystem::rename(temporary, cl->readyFile, ec);
        if (!ready || ec) {
            std::cerr << "tvemu: cannot write " << cl->readyFile << '\n';
            server.stop();
            return 1;
        }
    }
    std::cout << "ready" << std::endl;

    for (;;) {
        int sig = 0;
        if (sigwait(&stopSignals, &sig) != 0) continue;
        if (sig == SIGINT || sig == SIGTERM) break;
        const unsigned button = sig == SIGUSR1 ? 1 : sig == SIGUSR2 ? 2 : static_cast<unsigned>(sig - SIGRTMIN);
        presses->press(button);
    }
    server.stop();
    std::error_code ec;
    if (!cl->readyFile.empty()) std::filesystem::remove(cl->readyFile, ec);
    return 0;
}
