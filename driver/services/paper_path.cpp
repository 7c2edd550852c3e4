// Edge offsets, scan length truncation and tuning, strip switching, housekeeping and paper feed.
#include "scanlink32.h"
#include "nvm_flash.h"
#include "paper_path.h"

#include "../engine/engine_state.h"

#include "link/commands.h"
#include "link/export_guard.h"
#include "link/lock.h"
#include "link/state.h"
#include "link/trace.h"
#include "link/transport.h"

#include <algorithm>
#include <cstring>

namespace tovarin::services {

using link::g;

// Converts edge offsets to pixels and sends edge, scan-length, strip and housekeeping settings to
// the scanner as small data blocks. LeadingSideEdge sends all six offsets directly, while
// SendEdgeData writes one pair into the NVM image through the shared NVM functions. Strip and
// tuning requests are skipped between the two sides of a duplex sheet and on other scanner models,
// and then report success. The exports that do such work run it inside guardedExport.
std::int16_t EdgeDistanceToPixels(std::int16_t distance, std::uint16_t xResolution)
{
    // Distances count 2540 to the inch, and the fraction of a pixel is cut off: 1270 at 600 pixels
    // per inch gives 300.
    const float inches = static_cast<float>(distance) / 2540.0f;
    return static_cast<std::int16_t>(inches * static_cast<float>(xResolution));
}

namespace {

constexpr std::uint8_t kModelStrips = 32;

bool stillImageOpen() { return g.gTransport == link::TransportKind::ScsiScan && g.ghScanner != nullptr; }

void recordSense()
{
    if (g.gTransport == link::TransportKind::ScsiScan)
        link::SaveSenseTriple();
}

// Between the front and the rear page of a duplex sheet the scanner must not be reconfigured.
bool betweenDuplexSides() { return engine::ge.gDuplex != 0 && engine::ge.gRearPagePending != 0; }

// The order of the six fields must agree with setField and with kLabels in leadingSideEdge. The
// index is not checked, so callers keep it within 0-5.
std::int16_t field(const EdgeRecord* r, int index)
{
    const std::int16_t values[6] = {r->FBLeading, r->FBLeftSide, r->ADF_Leading,
                                    r->ADF_ReverseLeading, r->ADF_Side, r->ADF_ReverseSide};
    return values[index];
}

void setField(EdgeRecord* r, int index, std::int16_t v)
{
    std::int16_t* fields[6] = {&r->FBLeading, &r->FBLeftSide, &r->ADF_Leading,
                               &r->ADF_ReverseLeading, &r->ADF_Side, &r->ADF_ReverseSide};
    *fields[index] = v;
}

void putBe16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

int leadingSideEdge(EdgeRecord* edge)
{
    if (edge == nullptr)
        return 0;
    static const char* const kLabels[6] = {
        "leadingSizeEdgeData->FBLeading",          "leadingSizeEdgeData->FBLeftSide",
        "leadingSizeEdgeData->ADF_Leading",        "leadingSizeEdgeData->ADF_ReverseLeading",
        "leadingSizeEdgeData->ADF_Side",           "leadingSizeEdgeData->ADF_ReverseSide"};
    // The resolution comes from two inquiry bytes, high byte first: 02 58 is 600. Inquiry data
    // must therefore have been read before this call.
    const std::uint16_t xres = static_cast<std::uint16_t>((g.gInquiryData[44] << 8) | g.gInquiryData[45]);
    // The caller's record is rewritten in place. Afterwards it holds byte-swapped pixel counts and
    // no longer distances, so it has to be filled in anew before another call.
    for (int i = 0; i < 6; ++i) {
        const std::int16_t pixels = EdgeDistanceToPixels(field(edge, i), xres);
        setField(edge, i, pixels);
        link::DebugLog(kLabels[i], pixels, 1);
    }
    // Swapping waits until the pixel values have been logged: 300, 0x012C, turns into 0x2C01 for
    // the scanner.
    for (int i = 0; i < 6; ++i)
        setField(edge, i, static_cast<std::int16_t>(link::SwapWORD(static_cast<std::uint16_t>(field(edge, i)))));
    // An open still-image device gets a longer time-out for this transfer; if that cannot be set,
    // nothing is sent.
    const bool device = stillImageOpen();
    if (device && link::SetScsiScanTimeout(240) == 0)
        return 0;
    if (link::SendData(0x94, 0, reinterpret_cast<const std::uint8_t*>(edge), sizeof(EdgeRecord),
                       link::kTimeoutData) == 0) {
        recordSense();
        // The device keeps its usual time-out whatever became of the transfer.
        if (device)
            link::SetScsiScanTimeout(60);
        return 0;
    }
    // When the usual time-out cannot be set again the call returns 0, although the edge data did
    // go out.
    return device ? link::SetScsiScanTimeout(60) : 1;
}

int sendEdgeData(const EdgeRecord* edge, std::uint8_t side)
{
    if (edge == nullptr)
        return 0;
    link::SysControl lock("SendEdgeData");
    if (!lock.held())
        return 0;
    // This relies on inquiry data already present; unlike readNvmData, no fresh inquiry is made
    // here.
    if (!NvmSupported())
        return 0;
    int at = 0;
    std::int16_t first = 0;
    std::int16_t second = 0;
    // Valid sides are 0, 1 and 5. Any other value ends the call before the NVM is read or written.
    switch (side) {
    case 0:
        at = kNvmEdgeFlatbed;
        first = edge->FBLeading;
        second = edge->FBLeftSide;
        link::DebugLog("pEdgeData->FBLeading(pixel)", first, 1);
        link::DebugLog("pEdgeData->FBLeftSide(pixel)", second, 1);
        break;
    case 1:
        at = kNvmEdgeFront;
        first = edge->ADF_Leading;
        second = edge->ADF_Side;
        link::DebugLog("pEdgeData->ADF_Leading(pixel)", first, 1);
        link::DebugLog("pEdgeData->ADF_Side(pixel)", second, 1);
        break;
    case 5:
        at = kNvmEdgeRear;
        first = edge->ADF_ReverseLeading;
        second = edge->ADF_ReverseSide;
        link::DebugLog("pEdgeData->ADF_ReverseLeading(pixel)", first, 1);
        link::DebugLog("pEdgeData->ADF_ReverseSide(pixel)", second, 1);
        break;
    default:
        return 0;
    }
    // The image goes back as a whole, so it is read first and just the four bytes of the chosen
    // pair change. Writing without that read would clear the rest of the scanner's record.
    NvmImage image{};
    if (ReadNvmImage(image) == 0) {
        link::DebugLog("Can not finish ReadNVM");
        return 0;
    }
    putBe16(&image[at], static_cast<std::uint16_t>(first));
    putBe16(&image[at + 2], static_cast<std::uint16_t>(second));
    return WriteNvmImage(image);
}

int sendScanLength(std::uint8_t dataType, std::uint16_t qualifier, std::uint16_t value)
{
    std::uint8_t data[2];
    putBe16(data, value);
    const int result = link::SendData(dataType, qualifier, data, 2, link::kTimeoutData);
    if (result == 0)
        recordSense();
    return result;
}

int truncateScanLength(int amount)
{
    link::SysControl lock("TruncateScanLength");
    if (!lock.held()) {
        link::DebugLog("SeizeSYSControl failed");
        return 0;
    }
    // The amount is multiplied by four and limited to 600: 100 sends 400, while 200 would be 800
    // and sends 600.
    const auto value = std::min<std::uint16_t>(static_cast<std::uint16_t>(amount * 4), 600);
    const int result = sendScanLength(0x95, 0, value);
    if (result == 0)
        link::DebugLog("TruncateScanLines failed.");
    return result;
}

int tuneScanLength(int selector, int value, int type)
{
    // Tested before the lock is taken, so the call between duplex sides succeeds without waiting
    // or sending.
    if (betweenDuplexSides())
        return 1;
    link::SysControl lock("TuneScanLength");
    if (!lock.held())
        return 0;
    // Another model has nothing to tune and reports success, but a scanner of this model without
    // the ability bit below reports failure.
    if (g.ScannerModel != kModelStrips)
        return 1;
    if ((g.gAbilityFlags4 & (1u << 7)) == 0)
        return 0;
    std::uint8_t dataType = 0;
    // The type picks the data type of the transfer; 0 uses the same one as truncateScanLength.
    switch (type & 0xFF) {
    case 0:
        dataType = 0x95;
        break;
    case 1:
        dataType = 0x96;
        break;
    default:
        return 0;
    }
    if (selector != 0 && selector != 1)
        return 0;
    auto v = static_cast<std::uint16_t>(value);
    // The limit applies to selector 1 alone: 200 is sent as 120 there, but as 200 with selector 0.
    if (selector == 1)
        v = std::min<std::uint16_t>(v, 120);
    const int result = sendScanLength(dataType, static_cast<std::uint16_t>(selector), v);
    if (result == 0)
        link::DebugLog("TuneScanLength failed.");
    return result;
}

int switchStrip(int selection)
{
    if (betweenDuplexSides())
        return 1;
    link::SysControl lock("SwitchStrip");
    if (!lock.held())
        return 0;
    if (g.ScannerModel != kModelStrips)
        return 1;
    const std::uint8_t zero = 0;
    // The strip selection travels in the qualifier; the single data byte is zero whatever the
    // selection.
    const int result = link::SendData(0x97, static_cast<std::uint16_t>(selection), &zero, 1, link::kTimeoutData);
    if (result == 0) {
        recordSense();
        link::DebugLog("SwitchStrip failed.");
    }
    return result;
}

int doHousekeeping(int value)
{
    // The value fills the first four bytes, low byte first, so 258 is sent as 02 01 00 00; the
    // other 124 bytes stay zero. No SysControl lock is taken here, unlike in the strip and
    // scan-length functions.
    std::uint8_t request[128]{};
    const auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        request[i] = static_cast<std::uint8_t>(v >> (8 * i));
    const int result = link::SendData(0x8A, 0, request, sizeof request, link::kTimeoutData);
    if (result == 0 && g.gTransport == link::TransportKind::ScsiScan) {
        link::SaveSenseTriple();
        return 0;
    }
    return result;
}

} // namespace

} // namespace tovarin::services

namespace sv = tovarin::services;
namespace sl = tovarin::link;

int DoPaperFeed(void) { return 1; }

int LeadingSideEdge(EdgeRecord* record, int)
{
    return sl::guardedExport([&] { return sv::leadingSideEdge(record); });
}

int SendEdgeData(EdgeRecord* record, int side)
{
    // The low byte of side is what counts, so 256 acts like 0.
    return sl::guardedExport([&] { return sv::sendEdgeData(record, static_cast<std::uint8_t>(side)); });
}

int TruncateScanLength(int amount)
{
    return sl::guardedExport([&] { return sv::truncateScanLength(amount); });
}

int TuneScanLength(int selector, int value, int type)
{
    return sl::guardedExport([&] { return sv::tuneScanLength(selector, value, type); });
}

int SwitchStrip(int strip)
{
    return sl::guardedExport([&] { return sv::switchStrip(strip); });
}

int DoHousekeeping(int value)
{
    return sl::guardedExport([&] { return sv::doHousekeeping(value); });
}
