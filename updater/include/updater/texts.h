// The updater's fixed texts and names, shared by the window, the command-line mode and the tests.
#pragma once

#include <string_view>

namespace tovarin::updater {

inline constexpr std::string_view kApplicationTitle = "Firmware Updater for TR5200D";
// The single-instance mutex name, also the caption of the form resource and of the
// already-running message.
inline constexpr std::string_view kInstanceName = "Firmware Updater for ZANDORI qx Scanner";

inline constexpr std::string_view kLabel1Caption = "Optimize Scanner ....";
inline constexpr std::string_view kLabel2Caption = "Please do not power off while updating firmware .";
inline constexpr std::string_view kStaticTextInitial = "Firmware Data : xxxxxxx.bin";
inline constexpr std::string_view kFirmwareDataPrefix = "Firmware Data :";

inline constexpr std::string_view kMsgAlreadyRun = "this application is already run";
inline constexpr std::string_view kMsgScsiError = "SCSI error !";
inline constexpr std::string_view kMsgCreateProcessFailed = "CreateProcess failed!";
inline constexpr std::string_view kMsgCantFindScanner = "Can't Find Scanner.";
inline constexpr std::string_view kMsgWrongModel = "Can't find TR5200D Scanner";
inline constexpr std::string_view kMsgVersionError = "Firmware Data : Version Error";
inline constexpr std::string_view kMsgUpdateFail = "Firmware update fail.";
// Another program holds the driver's access lock (the driver's text for its status 162).
inline constexpr std::string_view kMsgScannerBusy = "Scanner Busy";
inline constexpr std::string_view kMsgUpdateDone =
    "Firmware update completed successfully.\nPlease power off && power on the scanner.";

// Settings file section and keys.
inline constexpr std::string_view kConfigSection = "Config";
inline constexpr std::string_view kKeyFileName = "FileName";
inline constexpr std::string_view kKeyFontSize = "FontSize";
inline constexpr std::string_view kKeyPreCommand = "PreCommand";
inline constexpr std::string_view kKeyPostCommand = "PostCommand";
// Seconds one request to the scanner may take, from submission to completion.
inline constexpr std::string_view kKeyTimeout = "Timeout";
inline constexpr int kDefaultTimeoutSeconds = 60;
inline constexpr std::string_view kDefaultFileName = "TR5200D_134.scc";
inline constexpr int kDefaultFontSize = 12;
inline constexpr int kDefaultAlreadyRunFontSize = 16;

} // namespace tovarin::updater
