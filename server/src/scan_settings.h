// A client's ScanSettings document, read with libxml2 under size and depth limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovarin::tvscand {

enum class InputSource { Platen, Feeder };
enum class ColourMode { BlackAndWhite1, Grayscale8, Grayscale16, RGB24, RGB48 };

// Largest ScanSettings body taken, and the deepest element nesting.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;
constexpr unsigned kMaxSettingsDepth = 16;

struct ScanSettings {
    InputSource source = InputSource::Platen;
    bool duplex = false;
    ColourMode mode = ColourMode::RGB24;
    unsigned xResolution = 300;
    unsigned yResolution = 300;
    // Region in 1/300 inch; none: the whole source up to a letter page.
    bool haveRegion = false;
    std::uint32_t left = 0, top = 0, width = 0, height = 0;
    std::string format = "image/jpeg"; // MIME type
    std::string intent;
    std::optional<int> brightness, contrast, threshold;
};

// Parses `body`; nothing and a reason (for a 400 answer) when it is not a well-formed ScanSettings
// document within the limits, or an element holds a value of the wrong kind.
std::optional<ScanSettings> parseScanSettings(std::string_view body, std::string& error);

std::string_view colourModeName(ColourMode mode);

} // namespace tovarin::tvscand
