// The non-waiting busy check and the remembered device list.
#include "busy_check.h"

#include "platform/named_objects.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <unistd.h>

namespace tovarin::sane {
namespace {

std::filesystem::path rememberedList()
{
    // The driver's private per-user folder, which lives as long as the user's session.
    std::filesystem::path base;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != '\0')
        base = run;
    else if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0')
        base = tmp;
    else
        base = "/tmp";
    return base / ("tovarin-" + std::to_string(::getuid())) / "sane-devices";
}

} // namespace

bool anotherProgramHoldsTheScanner()
{
    const char* scope = std::getenv("TOVARIN_OBJECT_SCOPE");
    const std::string prefix = scope == nullptr || *scope == '\0' ? std::string() : std::string(scope) + "/";
    // Opened, never created: no driver has run yet when it does not exist, so nobody holds it.
    auto lock = platform::NamedMutex::open(prefix + "TV_SCANNER");
    if (!lock)
        return false;
    switch (lock->wait(std::chrono::milliseconds(0))) {
    case platform::WaitResult::Signalled:
    case platform::WaitResult::Abandoned:
        lock->release();
        return false;
    case platform::WaitResult::TimedOut:
        return true;
    case platform::WaitResult::Error:
        break;
    }
    return false;
}

void rememberDevices(const std::vector<KnownDevice>& devices)
{
    const auto file = rememberedList();
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all, ec);
    const auto partial = file.string() + ".new";
    {
        std::ofstream out(partial, std::ios::trunc);
        for (const auto& d : devices)
            out << d.name << '\t' << d.vendor << '\t' << d.model << '\t' << d.type << '\n';
        if (!out)
            return;
    }
    std::filesystem::rename(partial, file, ec); // whole or not at all for a reader at the same time
}

std::vector<KnownDevice> lastKnownDevices()
{
    std::vector<KnownDevice> devices;
    std::ifstream in(rememberedList());
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        KnownDevice d;
        if (std::getline(fields, d.name, '\t') && std::getline(fields, d.vendor, '\t') &&
            std::getline(fields, d.model, '\t') && std::getline(fields, d.type) && d.name.starts_with("tovarin:"))
            devices.push_back(std::move(d));
    }
    return devices;
}

} // namespace tovarin::sane
