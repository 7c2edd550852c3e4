// Matching the built-in image against the scanner's product identification.
#include "updater/firmware_image.h"

#include <algorithm>
#include <cstring>

namespace tovarin::updater {

// Decides whether the image belongs to the scanner by searching it for the product bytes from
// INQUIRY and then comparing the version text that follows directly. Only the first occurrence of
// the product counts.
std::optional<std::size_t> findProduct(std::span<const std::uint8_t> image, std::span<const std::uint8_t> product) {
    if (product.size() != kProductLength || image.size() < kProductLength) return std::nullopt;
    const auto it = std::search(image.begin(), image.end(), product.begin(), product.end());
    if (it == image.end()) return std::nullopt;
    return static_cast<std::size_t>(it - image.begin());
}

ImageMatch matchImage(std::span<const std::uint8_t> image, std::span<const std::uint8_t> product) {
    const auto position = findProduct(image, product);
    if (!position) return ImageMatch::WrongModel;
    const std::size_t version = *position + kProductLength;
    // The length is tested first, so memcmp never reads past the end when the product stands at
    // the image's tail.
    if (version + kRequiredVersion.size() > image.size() ||
        std::memcmp(image.data() + version, kRequiredVersion.data(), kRequiredVersion.size()) != 0) {
        return ImageMatch::WrongVersion;
    }
    return ImageMatch::Matches;
}

} // namespace tovarin::updater
