// A page-acquisition rig for tests: a virtual scanner served in this process, the real driver
// library loaded and initialised through the driver binding, and an action context around it.
#pragma once

#include "acquire/acquire.h"
#include "action_rig.h"
#include "virtual_host.h"

#include <filesystem>
#include <memory>
#include <string>

namespace tovarin::buttons::testing {

class ScanRig : public ActionRig {
  public:
    // `device` names the virtual scanner and its options ("TR5200D:sheets=3"); `action` names the
    // settings subkey, which is created. Throws when the scanner or the driver cannot be set up.
    explicit ScanRig(const std::string& device, const std::string& action = "Scan");
    ~ScanRig();

    std::unique_ptr<tvscan::VirtualHost> scanner;

    // `page` compared with what the scanner's document gives for the window last used, sheet
    // `sheet` (0-based) front side: empty when equal, else where they first differ.
    [[nodiscard]] std::string compare(const imaging::PageBitmap& page, unsigned sheet) const;
};

// Writes a binary PNM (P6) of `width` x `height` pixels of `background` with a rectangle of
// `paper` from (left, top) to (right, bottom) exclusive, and dark print lines on the paper.
void WriteCardImage(const std::filesystem::path& file, int width, int height, int background, int paper,
                    int left, int top, int right, int bottom);

} // namespace tovarin::buttons::testing
