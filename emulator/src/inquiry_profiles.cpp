// The built-in model profiles: every INQUIRY byte the host interprets, chosen on purpose.
#include <algorithm>
#include <cstring>

#include "emulator/virtual_scanner.h"

namespace tovarin::emulator {
namespace {

using Inquiry = std::array<std::uint8_t, kInquirySize>;

void putText(Inquiry& q, std::size_t offset, std::size_t width, std::string_view text) {
    for (std::size_t i = 0; i < width; ++i) {
        q[offset + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ';
    }
}

void put16(Inquiry& q, std::size_t offset, std::uint16_t value) {
    q[offset] = static_cast<std::uint8_t>(value >> 8);
    q[offset + 1] = static_cast<std::uint8_t>(value);
}

// Bytes 0-35: a scanner device, SCSI-2 answer format, 91 further bytes.
Inquiry standardPart(std::string_view vendor, std::string_view product, std::string_view revision) {
    Inquiry q{};
    q[0] = 0x06;
    q[2] = 0x02;
    q[3] = 0x02;
    q[4] = kInquirySize - 5;
    putText(q, 8, 8, vendor);
    putText(q, 16, 16, product);
    putText(q, 32, 4, revision);
    return q;
}

// The duplex sheet-feeder (model 31). Extended bytes; every service the package offers.
Profile makeTr5200d() {
    Profile p;
    p.name = "TR5200D";
    Inquiry q = standardPart("TOVARIN", "TR5200D", "1.32");
    q[36] = 0x20; // image types: line art, grey and colour
    q[37] = 3;    // calibration chart scanned at 300 dpi
    q[38] = 6;    // 600 dpi
    q[39] = 0x65; // this maker's command set (bits 0, 2), resolution pairs (5), speed mode (6)
    put16(q, 40, 300);
    put16(q, 42, 300);
    put16(q, 44, 600); // also converts widths into pixels for the calibration and edge services
    put16(q, 46, 600);
    q[50] = 0xDA; // lamp control (7), buttons (6), host shading B (4), tone tables (3), duplex start (1)
    q[51] = 0x90; // exposure fields in the window (7), prescan bit (4)
    q[52] = 0x83; // grey from all three channels (7), power save (1), NVM (0)
    q[53] = 0;    // contact sensor: no colour line difference
    q[54] = 1;    // pixel granularity: colour, grey
    q[55] = 1;
    q[57] = 8; // line art and its two variants
    q[58] = 8;
    q[59] = 8;
    q[60] = 0xC0; // 8 and 16 bits per sample
    q[62] = 0x24; // feeder (5) and duplex (2); no flatbed
    q[63] = 4;    // halftone patterns 0-3 (list at 65)
    q[65] = 0;
    q[66] = 1;
    q[67] = 2;
    q[68] = 3;
    put16(q, 75, 4095);
    put16(q, 81, 0); // no flatbed
    put16(q, 83, 0);
    put16(q, 85, 2550); // feeder: 8.5 x 14 inches
    put16(q, 87, 4200);
    put16(q, 89, 600); // base resolution
    q[91] = 3;         // controller type 3: 4096-entry tone curves, shading gain base 1024
    q[93] = 0x84;      // accessory status read (7), lamp check before a scan (2)
    q[94] = 0x70;      // planar colour (6), duplex (5), end-of-paper reader with alternating sides (4)
    q[95] = 0x04;      // background raster behind the paper
    p.inquiry = q;
    p.feeder = true;
    p.duplexUnit = true;
    p.buttons = 3;
    p.maxResolution = 600;
    p.calibrationBytesPerSample = 2;
    p.whiteTarget = {4000, 4050, 3950};
    p.frontBacking = {208, 204, 200};
    p.rearBacking = {184, 188, 192};
    p.prnuEdgeIndex = 64;
    p.flashSizes = {3 * 5100, 0x800, 0x30000, 0, 0, 0, 0, 0};
    return p;
}

// The wide-format flatbed (model 9): lamp checked before every scan; firmware 5.11 and later send
// the page bottom-up, older firmware leaves colour below 300 dpi to the host's down-scaling.
Profile makeTvb4Wide() {
    Profile p;
    p.name = "TVB4Wide";
    Inquiry q = standardPart("TOVARIN", "TVB4Wide", "5.20");
    q[36] = 0x20;
    q[37] = 3;
    q[38] = 6;
    q[39] = 0x25; // command set, resolution pairs
    put16(q, 40, 300);
    put16(q, 42, 300);
    put16(q, 44, 600);
    put16(q, 46, 600);
    q[50] = 0x80; // lamp control only: no buttons, no host shading, tone curves stay on the host
    q[51] = 0x80;
    q[52] = 0x00; // no NVM
    q[54] = 8;    // colour pixel granularity used when the host scales down
    q[55] = 4;
    q[57] = 32;
    q[58] = 32;
    q[59] = 32;
    q[60] = 0x80;
    q[62] = 0x80; // flatbed only
    q[63] = 2;
    q[65] = 0;
    q[66] = 1;
    put16(q, 81, 3510); // 11.7 x 16.5 inches
    put16(q, 83, 4960);
    put16(q, 89, 600);
    q[91] = 0;
    p.inquiry = q;
    p.flatbed = true;
    p.maxResolution = 600;
    p.calibrationBytesPerSample = 1;
    p.flashSizes = {};
    return p;
}

// A CCD flatbed with a simplex feeder (model 32): colour planes arrive delayed by the sensor's line
// spacing and lines arrive mirrored; paper-length field, strip switching, scan-length tuning.
Profile makePelvaQ18() {
    Profile p;
    p.name = "PELVAq18";
    Inquiry q = standardPart("PELVA", "PELVA q18", "2.10");
    q[36] = 0x20;
    q[37] = 3;
    q[38] = 6;
    q[39] = 0x25;
    put16(q, 40, 300);
    put16(q, 42, 300);
    put16(q, 44, 600);
    put16(q, 46, 600);
    q[50] = 0xA8; // lamp control (7), colour line difference (5), tone tables (3)
    q[51] = 0x91; // exposure (7), prescan (4), feeder lines mirrored (0)
    q[52] = 0x03; // power save (1), NVM (0)
    q[53] = 8;    // red to green 8 lines, red to blue 16 at the 600 dpi base
    q[54] = 1;
    q[55] = 1;
    q[57] = 8;
    q[58] = 8;
    q[59] = 8;
    q[60] = 0x80;
    q[62] = 0xA0; // flatbed (7) and feeder (5)
    q[63] = 4;
    q[65] = 0;
    q[66] = 1;
    q[67] = 2;
    q[68] = 3;
    put16(q, 81, 2550);
    put16(q, 83, 3510);
    put16(q, 85, 2550);
    put16(q, 87, 4200);
    put16(q, 89, 600);
    q[91] = 0x80; // 16-step tone curves, line-art curves not complemented
    q[93] = 0x01; // flatbed lines mirrored
    q[94] = 0x84; // feeder scans realigned by the firmware (7), scan-length tuning (2)
    q[95] = 0x40;
    p.inquiry = q;
    p.flatbed = true;
    p.feeder = true;
    p.maxResolution = 600;
    p.calibrationBytesPerSample = 1;
    p.frontBacking = {236, 236, 236};
    p.flashSizes = {};
    return p;
}

// A legacy flatbed with a simplex feeder (model 13) without extended INQUIRY bytes: the host uses
// its built-in tables, the first host shading variant and 2048-entry tone curves.
Profile makeTr3970() {
    Profile p;
    p.name = "TR3970";
    Inquiry q = standardPart("TOVARIN", "TR3970", "1.20");
    q[36] = 0x00; // image types come from the model
    q[37] = 3;
    q[38] = 6;
    q[39] = 0x10; // no extended bytes; host shading with the calibration request byte (4)
    p.inquiry = q;
    p.flatbed = true;
    p.feeder = true;
    p.maxResolution = 600;
    p.calibrationBytesPerSample = 1;
    p.whiteTarget = {0, 0, 0};
    p.frontBacking = {224, 224, 224};
    p.flashSizes = {};
    return p;
}

// A legacy flatbed with a simplex feeder (model 6) whose tone curves stay on the host: the scanner
// has no gamma of its own, so the host gets the three host-gamma capability bits.
Profile makeTr3640() {
    Profile p = makeTr3970();
    p.name = "TR3640";
    Inquiry q = standardPart("TOVARIN", "TR3640", "1.10");
    q[36] = 0x00;
    q[37] = 3;
    q[38] = 6;
    q[39] = 0x00; // no extended bytes, no calibration request byte
    p.inquiry = q;
    return p;
}

// A direct-access device for discovery tests: answers INQUIRY and TEST UNIT READY only.
Profile makeDisk() {
    Profile p;
    p.name = "disk";
    Inquiry q = standardPart("TOVARIN", "VIRTUAL DISK", "1.00");
    q[0] = 0x00;
    p.inquiry = q;
    return p;
}

const std::vector<Profile>& profiles() {
    static const std::vector<Profile> all{makeTr5200d(), makeTvb4Wide(), makePelvaQ18(), makeTr3970(),
                                          makeTr3640(), makeDisk()};
    return all;
}

} // namespace

const Profile* findProfile(std::string_view name) {
    const auto& all = profiles();
    const auto it = std::find_if(all.begin(), all.end(), [&](const Profile& p) { return p.name == name; });
    return it == all.end() ? nullptr : &*it;
}

std::vector<std::string> profileNames() {
    std::vector<std::string> names;
    for (const Profile& p : profiles()) {
        names.push_back(p.name);
    }
    return names;
}

} // namespace tovarin::emulator
