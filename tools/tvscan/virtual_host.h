// A virtual scanner served inside this process for one run, and the pages it says a scan must give.
#pragma once

#include "image_files.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tovarin::emulator {
class VirtualScanner;
}
namespace tovarin::tvemu {
class Server;
}

namespace tovarin::tvscan {

class VirtualHost {
public:
    // Builds the device from `spec` and serves it as still-image node "Scanner0" in a private
    // device folder, which this process's driver finds through TOVARIN_DEVICE_DIR (set here, so
    // call this before the driver library is loaded). The lock objects get a scope of their own.
    static std::unique_ptr<VirtualHost> start(const std::string& spec, std::string& error);
    ~VirtualHost();
    VirtualHost(const VirtualHost&) = delete;
    VirtualHost& operator=(const VirtualHost&) = delete;

    // Sheets the feeder has taken so far (the sheet being scanned is the last of them).
    [[nodiscard]] unsigned sheetsFed() const;

    // Compares `page`, the `rear` or front side of sheet `sheet` (0-based) scanned with the
    // scanner's current window, with what the document gives: the window's own rendering, reduced
    // by area averaging when the window's resolution differs from the page's. Empty when equal,
    // else where they first differ.
    [[nodiscard]] std::string compare(const Page& page, bool rear, unsigned sheet) const;

private:
    class Tracked;
    VirtualHost() = default;
    [[nodiscard]] emulator::VirtualScanner* served() const { return live_.empty() ? nullptr : live_.front(); }

    std::filesystem::path dir_;
    bool ownScope_ = false; // the scope of the shared objects is this run's own
    std::unique_ptr<tvemu::Server> server_;
    // Devices the server holds, in the order it built them: the first is the one it serves (it
    // may build and drop throwaway twins besides).
    std::vector<emulator::VirtualScanner*> live_;
};

// Area averaging of `count` samples of `unit` bytes (channels apart) in each of `rows` rows, from
// resolution `source` to `target`: sample 0 is copied, sample j >= 1 is the overlap-weighted mean,
// truncated, of the source samples covering it.
std::vector<std::uint8_t> reduceByArea(const std::vector<std::uint8_t>& in, std::uint32_t count,
                                       std::uint32_t outCount, std::uint32_t unit, std::uint32_t rows,
                                       std::uint32_t source, std::uint32_t target);

} // namespace tovarin::tvscan
