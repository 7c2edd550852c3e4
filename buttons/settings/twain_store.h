// The TWAIN settings store shared with the scanner's data source: registry, with an INI fallback
// in the fallback folder when the registry cannot be written.
#pragma once

#include "platform/registry.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovarin::buttons {

inline constexpr std::string_view kTwainKey = "Software\\Brimvale\\TWAIN";

class TwainStore {
  public:
    enum Kind { Number = 0, Text = 1 };

    // Borrows `registry` for the life of the store.
    explicit TwainStore(platform::Registry& registry) : registry_(registry) {}

    // Writes a number (kind 0, REG_DWORD) or a text (kind 1, REG_EXPAND_SZ). A failed write sets
    // up the fallback once and then keeps the value in its INI file. True when the registry took it.
    bool SetTwainValue(std::string_view name, std::string_view text);
    bool SetTwainValue(std::string_view name, std::uint32_t number);
    // Reads a text of at most `bufferBytes` - 1 characters; true when the registry read worked.
    // With the fallback active the INI file's value replaces the result (empty default).
    bool GetTwainValue(std::string_view name, std::string& text, std::size_t bufferBytes);
    bool GetTwainValue(std::string_view name, std::uint32_t& number);

    [[nodiscard]] bool useIniFallback() const { return useIniFallback_; }
    // The fallback INI file while it is in use, else empty.
    [[nodiscard]] const std::filesystem::path& fallbackPath() const { return fallbackPath_; }

  private:
    void setUpFallback();
    void writeFallback(std::string_view name, std::string_view text);

    platform::Registry& registry_;
    bool useIniFallback_ = false;
    std::filesystem::path fallbackPath_;
};

} // namespace tovarin::buttons
