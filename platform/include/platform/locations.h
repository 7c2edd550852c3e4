// Where the package keeps its state on Linux; every location can be overridden by environment.
#pragma once

#include <filesystem>
#include <string_view>

namespace tovarin::platform {

// Each function reads its environment variable at every call, so tests can point a process at a
// throwaway root with setenv() before they use a service. Folders are not created here.
//
//   root()            $TOVARIN_HOME, else $XDG_CONFIG_HOME/tovarin, else ~/.config/tovarin
//   registryFile()    $TOVARIN_REGISTRY, else root()/registry.reg (HKEY_LOCAL_MACHINE)
//   windowsDir()      $TOVARIN_WINDOWS_DIR, else root()/windows (tvdrv.ini, Xtest.ini, tvscan32.ini ...)
//   systemDir()       $TOVARIN_SYSTEM_DIR, else the installed library folder (where libwnaspi32.so lives)
//   fallbackDir()     $TOVARIN_FALLBACK_DIR, else root()/temp (stands for c:\temp\, holds twain32.ini)
//   calibrationDir()  $TOVARIN_CALIBRATION_DIR, else root()/calibration (PRNU.dat and friends)
//   deviceDir()       $TOVARIN_DEVICE_DIR, else /dev/tovarin (the "\\.\" still-image namespace)
std::filesystem::path root();
std::filesystem::path registryFile();
std::filesystem::path windowsDir();
std::filesystem::path systemDir();
std::filesystem::path fallbackDir();
std::filesystem::path calibrationDir();
std::filesystem::path deviceDir();

// Maps a still-image device name of the form "\\.\Scanner3" to deviceDir()/"Scanner3".
// Returns an empty path for names outside that namespace or names that would leave the folder.
std::filesystem::path resolveDeviceName(std::string_view win32Name);

} // namespace tovarin::platform
