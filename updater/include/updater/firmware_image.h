// The firmware image built into the program and the checks that tie it to a scanner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tovarin::updater {

inline constexpr std::size_t kFirmwareImageSize = 184472;
inline constexpr std::size_t kFirmwareHeaderSize = 16;
inline constexpr std::string_view kFirmwareMagic = "%!SC";
// Vendor (8), product (16), revision (4), laid out like INQUIRY data.
inline constexpr std::string_view kFirmwareIdentification = "TOVARIN TR5200D         1.34";
inline constexpr std::string_view kRequiredVersion = "1.34";
inline constexpr std::size_t kProductLength = 16;

// The image compiled into the program (generated or embedded at build time).
std::span<const std::uint8_t> FirmwareImage();

enum class ImageMatch {
    Matches,      // product found and followed by the required version
    WrongModel,   // the product text is nowhere in the image
    WrongVersion  // first occurrence of the product is not followed by the required version
};

// First position p (0 <= p <= size - 16) where the 16 product bytes lie in the image.
std::optional<std::size_t> findProduct(std::span<const std::uint8_t> image, std::span<const std::uint8_t> product);

// Checks the image against the 16 product bytes of the scanner's INQUIRY data (bytes 16..31).
ImageMatch matchImage(std::span<const std::uint8_t> image, std::span<const std::uint8_t> product);

} // namespace tovarin::updater
