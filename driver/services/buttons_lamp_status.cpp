// Front-panel buttons, lamp, status read-out, end-of-page status, power save and speed mode.
#include "scanlink32.h"

#include "link/commands.h"
#include "link/lock.h"
#include "link/state.h"
#include "link/trace.h"
#include "link/transport.h"

#include <cstdint>


namespace tovarin::services {

using link::g;

namespace {

// Passes lamp, button, power-save and end-of-page requests to the scanner through small data
// blocks. Exports that reach the device, or that hand out stored status, do so under a SysControl
// lock and return 0 when it is not held. Capability bits in the shared state g decide whether a
// request is sent at all. Errors collect in gErrorCode and the sense fields of g until a status
// export translates them into one code and clears them.
constexpr std::uint32_t bit(unsigned n) { return 1u << n; }

bool stillImage() { return g.gTransport == link::TransportKind::ScsiScan; }
bool hasButtons() { return (g.gInquiryData[50] & 0x40) != 0; }

void recordSense()
{
    if (stillImage())
        link::SaveSenseTriple();
}

// Returns 1 with the status byte filled in, else 0. A failed read over the still-image transport
// also drops gLinesToRead to 0; other transports leave that count alone.
int readEndOfPage(std::uint8_t& status, std::uint32_t timeoutMs)
{
    if (link::ReadData(0x40, 0, &status, 1, timeoutMs) == 1)
        return 1;
    if (stillImage()) {
        link::SaveSenseTriple();
        g.gLinesToRead = 0;
    }
    return 0;
}

int lampSwitch(std::uint8_t on, const char* operation)
{
    link::SysControl lock(operation);
    if (!lock.held())
        return 0;
    // Switching off refreshes the inquiry data first and stops if that fails; switching on goes
    // straight to the flag test.
    if (on == 0 && link::Inquiry() == 0)
        return 0;
    // A scanner without this ability bit yields 0, whereas the push-button calls treat missing
    // buttons as success.
    if ((g.gAbilityFlags1 & bit(28)) == 0)
        return 0;
    return link::SendData(0xA0, 0, &on, 1, link::kTimeoutData);
}

template <typename Code>
int scannerStatus(Code* code, const char* operation)
{
    if (code == nullptr)
        return 0;
    link::SysControl lock(operation);
    if (!lock.held())
        return 0;
    // Translation has to come before the four fields are cleared. Reading is therefore
    // destructive: a second call with no new error in between translates zeros.
    const int status = link::TranslateStatus(g.gErrorCode, g.SenseKey, g.SenseCode, g.SenseState);
    *code = static_cast<Code>(status);
    g.SenseKey = 0;
    g.SenseCode = 0;
    g.SenseState = 0;
    g.gErrorCode = 0;
    link::DebugLog("ErrorCode", status, 1);
    return 1;
}

} // namespace

} // namespace tovarin::services

// The global scope has a POSIX function named link.
namespace sl = tovarin::link;
using tovarin::link::g;

int InitialButton(std::uint8_t* record)
{
    // A manager left loaded by an earlier session is dropped first, so that the initialisation
    // below starts without it.
    if (g.aspi.loaded())
        sl::UnloadAspiManager();
    if (InitializeDriver() == 0 || InitializeScanner() == 0)
        return 0;
    sl::SysControl lock("InitialButton");
    if (!lock.held())
        return 0;
    if (record != nullptr) {
        std::uint8_t* r = record;
        const bool buttons = (g.gInquiryData[50] & 0x40) != 0;
        const std::uint32_t value = buttons ? 3 : 1;
        // The number is stored low byte first, so 3 becomes 03 00 00 00. Bytes 4 and 5 are not
        // written, and 6 and 7 are set just for scanners with buttons, so the record needs room
        // for eight bytes.
        for (int i = 0; i < 4; ++i)
            r[i] = static_cast<std::uint8_t>(value >> (8 * i));
        if (buttons) {
            r[6] = 4;
            r[7] = 0;
        }
    }
    return 1;
}

int CheckPushButton(std::uint16_t* value)
{
    sl::SysControl lock("CheckPushButton");
    if (!lock.held())
        return 0;
    if (value != nullptr) {
        *value = 2;
    }
    return 1;
}

int ReadPushButton(std::uint8_t* buffer)
{
    if (buffer == nullptr)
        return 0;
    std::uint8_t* state = buffer;
    sl::SysControl lock("ReadPushButton");
    if (!lock.held())
        return 0;
    // Cleared before the inquiry, so a failed inquiry or a scanner without buttons leaves 0 in the
    // first byte. The other bytes keep what the caller had there.
    state[0] = 0;
    if (sl::Inquiry() == 0)
        return 0;
    if (!tovarin::services::hasButtons())
        return 1;
    // The transfer goes straight into the caller's buffer, which must hold 16 bytes.
    const int result = sl::ReadData(0xA1, 0, state, 16, 3000);
    if (result == 0)
        tovarin::services::recordSense();
    else if (state[0] != 0)
        sl::DebugLog("Button was pushed", state[0], 1);
    return result;
}

int ResetPushButton(void)
{
    sl::SysControl lock("ResetPushButton");
    if (!lock.held())
        return 0;
    if (sl::Inquiry() == 0)
        return 0;
    if (!tovarin::services::hasButtons())
        return 1;
    const std::uint8_t reset = 1;
    return sl::SendData(0xA1, 0, &reset, 1, sl::kTimeoutData);
}

int LampOn(void) { return tovarin::services::lampSwitch(1, "LampOn"); }

int LampOff(void) { return tovarin::services::lampSwitch(0, "LampOff"); }

int GetLightStatus(std::uint8_t* status)
{
    if (status == nullptr)
        return 0;
    std::uint8_t* s = status;
    sl::SysControl lock("GetLightStatus");
    if (!lock.held())
        return 0;
    if (sl::ReadData(0xA0, 0, s, 1, sl::kTimeoutData) == 0) {
        tovarin::services::recordSense();
        return 0;
    }
    // Both values still count as a successful read: the call returns 1, and the not-ready
    // condition waits in gErrorCode for the next status call.
    if (*s == 2 || *s == 3)
        g.gErrorCode = sl::kErrLampNotReady;
    return 1;
}

int GetScannerStatus(int, int, int, std::uint8_t* code)
{
    return tovarin::services::scannerStatus(code, "GetScannerStatus");
}

int GetScannerStatusEx(int, int, int, std::uint32_t* code)
{
    const int result = tovarin::services::scannerStatus(code, "GetScannerStatusEx");
    // The code may be read back just on success, since a null pointer makes scannerStatus return
    // 0.
    if (result == 1)
        sl::DebugLog2("gErrorCode", static_cast<long>(*code));
    return result;
}

int GetEOPStatus(void)
{
    sl::SysControl lock("GetEOPStatus");
    if (!lock.held())
        return 0;
    std::uint8_t status = 0;
    // A failed read and a status byte of 0 look the same to the caller here; GetEOPStatusEx tells
    // them apart.
    if (tovarin::services::readEndOfPage(status, sl::kTimeoutData) == 0)
        return 0;
    return status;
}

int GetEOPStatusEx(std::uint8_t* status)
{
    if (status == nullptr)
        return 0;
    sl::SysControl lock("GetEOPStatusEx");
    if (!lock.held())
        return 0;
    // Reading into a local keeps the caller's byte unchanged when the transfer fails.
    std::uint8_t value = 0;
    if (tovarin::services::readEndOfPage(value, 3000) == 0)
        return 0;
    *status = value;
    return 1;
}

int SetPowerSaveTime(int minutes)
{
    sl::SysControl lock("SetPowerSaveTime");
    if (!lock.held())
        return 0;
    // A scanner without the power-save ability gets nothing sent, and the call still succeeds.
    if ((g.gAbilityFlags1 & (1u << 14)) == 0)
        return 1;
    // The time goes out as 16 bits, high byte first: 300 is 0x012C and is sent as 01 2C.
    const auto value = static_cast<std::uint16_t>(minutes);
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    return sl::SendData(0xA2, 0, bytes, 2, sl::kTimeoutData);
}

int SetSpeedMode(int mode)
{
    // The low byte alone counts, and anything above 1 becomes 1: 5 gives 1, while 256 gives 0.
    const auto low = static_cast<std::uint8_t>(mode);
    g.gSpeedMode = low > 1 ? 1 : low;
    return 1;
}

int SlowDownScanSpeed(void) { return 1; }
int SpeedUpScanSpeed(void) { return 1; }
int FlatbedTransLightSwitch(int) { return 1; }
int SetPrintPortMode(int) { return 1; }
