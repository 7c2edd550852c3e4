// Private-profile (INI) files with the Win32 read and write semantics the programs rely on.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovarin::platform {

// As GetPrivateProfileString: returns at most bufferSize - 1 characters of the value (or of
// `fallback` when the file, section or key is missing). Section and key compare without case.
// Surrounding blanks and one pair of enclosing quotes are removed from the value.
std::string iniReadString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                          std::string_view fallback, std::size_t bufferSize);

// As GetPrivateProfileInt: leading decimal digits of the value (optional sign); a value without
// digits gives 0; a missing file, section or key, or an empty value, gives `fallback`.
int iniReadInt(const std::filesystem::path& file, std::string_view section, std::string_view key, int fallback);

// As WritePrivateProfileString: creates the file and the section when needed, replaces the key in
// place. Returns false when the file cannot be written (or a name or the value holds a line
// break, which would corrupt the file). The update is atomic (temporary + rename).
bool iniWriteString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                    std::string_view value);

} // namespace tovarin::platform
