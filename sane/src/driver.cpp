// Binding the driver library and finding its scanner.
#include "driver.h"

#include "status.h"

#include <cstring>

namespace tovarin::sane {

bool Driver::load(const std::vector<std::filesystem::path>& candidates, std::string& error)
{
    error = "no driver library to load";
    for (const auto& candidate : candidates) {
        if (!api.load(candidate, error))
            continue;
        if (buttons_.load(candidate)) {
            InitialButton = buttons_.resolveAs<decltype(InitialButton)>("InitialButton");
            ReadPushButton = buttons_.resolveAs<decltype(ReadPushButton)>("ReadPushButton");
            ResetPushButton = buttons_.resolveAs<decltype(ResetPushButton)>("ResetPushButton");
        }
        return true;
    }
    return false;
}

Probe probeScanner(Driver& driver)
{
    Probe p;
    auto& api = driver.api;
    unsigned buttons = 0;
    bool ready = false;
    if (driver.InitialButton != nullptr && driver.ReadPushButton != nullptr && driver.ResetPushButton != nullptr) {
        // The button set-up initialises the driver and finds the scanner itself.
        std::uint8_t record[8] = {};
        ready = driver.InitialButton(record) == 1;
        std::uint32_t flags = 0;
        std::uint16_t count = 0;
        std::memcpy(&flags, record, sizeof flags);
        std::memcpy(&count, record + 6, sizeof count);
        if (ready && (flags & 2u) != 0)
            buttons = count;
    } else {
        ready = api.InitializeDriver() == 1 && api.InitializeScanner() == 1;
    }
    if (!ready) {
        p.status = api.status() == 162 ? SANE_STATUS_DEVICE_BUSY : SANE_STATUS_INVAL;
        return p;
    }
    AbilityRecord ability{};
    AbilityRecordEx ex{};
    if (api.GetScannerAbility(&ability) != 1) {
        p.status = statusFromDriver(api.status(), false);
        return p;
    }
    const bool haveEx = ability.ExtendedAvailable != 0 && api.GetScannerAbilityEx(&ex) == 1;
    p.caps = capsFromAbilities(ability, haveEx ? &ex : nullptr, buttons);
    const std::string target = haveEx ? std::string(ex.DeviceNumber, strnlen(ex.DeviceNumber, sizeof ex.DeviceNumber)) : "";
    p.name = "tovarin:scsi:" + (target.empty() ? std::string("0") : target);
    p.status = SANE_STATUS_GOOD;
    return p;
}

} // namespace tovarin::sane
