// Binding the driver library and finding its scanner.
#include "driver.h"

#include "status.h"

#include <cstdio>
#include <cstring>

namespace tovarin::sane {

// Binds the driver library and asks it for one scanner. load must succeed before probeScanner
// runs, which calls the required entries without testing them for null. addressOf turns a device
// name into the fixed address probeScanner can be given, and probeScanner builds such names in the
// same form, so a listed name leads back to its scanner when opened.
bool Driver::load(const std::vector<std::filesystem::path>& candidates, std::string& error)
{
    // The scanning calls are needed; the button and address calls are optional.
    static const std::vector<std::string> kRequired = {
        "InitializeDriver", "InitializeScanner", "TerminateDriver", "GetScannerAbility", "GetScannerAbilityEx",
        "GetADFStatus",     "SetScanParameter",  "StartScan",       "ReadScan",          "StopScan",
        "GetScannerStatusEx", "SetGammaTable"};
    error = "no driver library to load";
    for (const auto& candidate : candidates) {
        if (api.load(candidate, error, kRequired))
            return true;
    }
    return false;
}

std::optional<ScsiAddress> addressOf(const std::string& name)
{
    ScsiAddress a;
    char tail = 0;
    // The extra %c catches trailing text: "tovarin:aspi:0:4" fills two fields and passes,
    // "tovarin:aspi:0:4x" fills three and is refused.
    if (std::sscanf(name.c_str(), "tovarin:aspi:%d:%d%c", &a.adapter, &a.target, &tail) != 2 || a.adapter < 0 ||
        a.adapter > 255 || a.target < 0 || a.target > 15)
        return std::nullopt;
    return a;
}

Probe probeScanner(Driver& driver, const ScsiAddress* at)
{
    Probe p;
    auto& api = driver.api;
    unsigned buttons = 0;
    bool ready = false;
    if (at != nullptr) {
        // A fixed address goes through the ASPI manager; the button set-up would search afresh,
        // so such a scanner is offered without button sensors.
        ready = api.ChooseSCSIScannerByID != nullptr && api.InitializeDriver() == 1 &&
                api.ChooseSCSIScannerByID(at->adapter, at->target) == 1 && api.InitializeScanner() == 1;
    } else if (api.InitialButton != nullptr && api.ReadPushButton != nullptr && api.ResetPushButton != nullptr) {
        // The button set-up initialises the driver and finds the scanner itself.
        std::uint8_t record[8] = {};
        ready = api.InitialButton(record) == 1;
        std::uint32_t flags = 0;
        std::uint16_t count = 0;
        // The fields are copied out of the byte record with memcpy, which works whatever their
        // alignment.
        std::memcpy(&flags, record, sizeof flags);
        std::memcpy(&count, record + 6, sizeof count);
        if (ready && (flags & 2u) != 0)
            buttons = count;
    } else {
        ready = api.InitializeDriver() == 1 && api.InitializeScanner() == 1;
    }
    if (!ready) {
        // The busy result matters to Backend::devices(), which then leaves the remembered device
        // list alone and shows it if nothing was found.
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
    // strnlen keeps the copy inside the array even when no terminator is present.
    const std::string target = haveEx ? std::string(ex.DeviceNumber, strnlen(ex.DeviceNumber, sizeof ex.DeviceNumber)) : "";
    // Backend::open() compares this name with the requested one, so both must be built alike. An
    // empty number becomes "tovarin:scsi:0".
    if (at != nullptr)
        p.name = "tovarin:aspi:" + std::to_string(at->adapter) + ":" + std::to_string(at->target);
    else
        p.name = "tovarin:scsi:" + (target.empty() ? std::string("0") : target);
    p.status = SANE_STATUS_GOOD;
    return p;
}

} // namespace tovarin::sane
