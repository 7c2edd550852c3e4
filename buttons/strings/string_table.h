// The program's user-visible texts by id: the Chinese table, and an English one for other locales.
#pragma once

#include <string>
#include <string_view>

namespace tovarin::buttons {

enum class Language { Chinese, English };

class StringTable {
  public:
    explicit StringTable(Language language) : language_(language) {}

    // The table for the user's locale: Chinese when LC_ALL, LC_MESSAGES or LANG (the first one
    // set) starts with "zh", English otherwise.
    static StringTable forEnvironment();

    [[nodiscard]] Language language() const { return language_; }
    // The text of `id`; an empty view for an unknown id. Views stay valid for the process.
    [[nodiscard]] std::string_view text(int id) const;
    // The same as a string, with "%d" replaced by `number` where the text has one.
    [[nodiscard]] std::string format(int id, long number) const;

  private:
    Language language_;
};

// String ids used by more than one part of the program.
namespace ids {
inline constexpr int kNoPaperInFeeder = 10142;
inline constexpr int kSelect = 10161;
inline constexpr int kLineArt = 10164;
inline constexpr int kHalftone = 10165;
inline constexpr int kGrey = 10148;
inline constexpr int kFullColour = 10167;
inline constexpr int kBusinessCard = 10188;
inline constexpr int kMixedTextGraphics = 10195;
inline constexpr int kAreaTooSmall = 10203;
inline constexpr int kScanning = 10208;
inline constexpr int kInitialising = 10209;
inline constexpr int kAbandonScan = 10210;
inline constexpr int kErrorNumber = 10216;
inline constexpr int kDriverNotReady = 10217;
inline constexpr int kLampNotStable = 10222;
inline constexpr int kPrescanning = 10223;
inline constexpr int kDiskSpace = 10236;
inline constexpr int kBrightnessLow = 10237;
inline constexpr int kOutOfMemory = 10090;
inline constexpr int kApplicationFilter = 10066;
inline constexpr int kChangeEditor = 10085;
inline constexpr int kPreferences = 20011;
inline constexpr int kScanPage = 20028;
inline constexpr int kAutoCrop = 60004;
inline constexpr int kTiffUncompressed = 60015;
inline constexpr int kTiffG4 = 60016;
// Texts this program adds.
inline constexpr int kMenuPreferences = 40002;
inline constexpr int kMenuExit = 40001;
inline constexpr int kDriverIncomplete = 61001;   // followed by the missing entry's name
inline constexpr int kActionNotAvailable = 61002; // followed by the action name
inline constexpr int kUnknownError = 61003;       // "Unknown Error code:%d"
inline constexpr int kEditorPathTooLong = 61004;
inline constexpr int kCancelButton = 61020; // the progress dialog's cancel button
inline constexpr int kSheetOk = 61021;      // the settings sheet's buttons
inline constexpr int kSheetCancel = 61022;
inline constexpr int kSheetApply = 61023;
inline constexpr int kImageEditorLabel = 61010;
inline constexpr int kImageTypeLabel = 61011;
inline constexpr int kScanAreaLabel = 61012;
inline constexpr int kResolutionLabel = 61013;
inline constexpr int kImageFormatLabel = 61014;
// Messages from the cause of a failure; the folder or file they name follows the text.
inline constexpr int kPaperJam = 61030;
inline constexpr int kCoverOpen = 61031;
inline constexpr int kScannerLost = 61032;
inline constexpr int kLampFailed = 61033;
inline constexpr int kScannerInUse = 61034;
inline constexpr int kExportFolderMissing = 61035;    // followed by the folder
inline constexpr int kExportFolderNotWritable = 61036; // followed by the folder
inline constexpr int kDiskFull = 61037;               // followed by the file
inline constexpr int kFileTooLarge = 61038;           // followed by the file
inline constexpr int kEditorMissing = 61039;          // followed by the program
inline constexpr int kScansKeptIn = 61040;            // followed by the folder
inline constexpr int kSettingOutOfRange = 61041;      // "%s" the setting, "%d" the value
inline constexpr int kDefaultUsed = 61042;            // followed by the default
inline constexpr int kNoScannerAnswers = 61043;
inline constexpr int kMailHandOffFailed = 61044;
inline constexpr int kPdfFormat = 61045;
inline constexpr int kFormatUnknown = 61046; // "%d" the stored value
inline constexpr int kResolutionUnknown = 61047;
inline constexpr int kFolderSettingRefused = 61048;
// The printing dialog of the copy action.
inline constexpr int kPrinting = 61050;
inline constexpr int kStopPrinting = 61051;
inline constexpr int kPrintResolution = 61052;
inline constexpr int kPrintImageSize = 61053;
inline constexpr int kPrintImageType = 61054; // "%s" the setting, followed by the value
inline constexpr int kSearchablePdfLabel = 61060;
inline constexpr int kRemoveBlankPagesLabel = 61061;
inline constexpr int kStraightenPagesLabel = 61062;
// The scan action's progress dialog while a page's text is recognised.
inline constexpr int kRecognisingText = 61063;
// The watcher's desktop notification for a press btnmon cannot show.
inline constexpr int kPressWithoutDisplay = 61070;
inline constexpr int kPressWithoutDisplayBody = 61071;
} // namespace ids

} // namespace tovarin::buttons
