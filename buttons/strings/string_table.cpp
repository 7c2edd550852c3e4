// The string tables: the Chinese texts as the program has always shown them, and English ones.
#include "strings/string_table.h"

#include <algorithm>
#include <cstdlib>
#include <span>

namespace tovarin::buttons {
namespace {

// Holds the user-visible texts in two fixed tables, one per language, and finds them by id. A
// StringTable carries only its language: forEnvironment picks it once from the locale variables,
// and each lookup then goes through tableFor to the matching table. Formatting builds on the same
// lookup and puts a number into the text it finds. The tables are constants that nothing here
// changes, so lookups share no changing state and need no set-up beyond choosing the language.
struct Entry {
    int id;
    std::string_view text;
};

// Both tables hold the same ids, and a new text needs an entry in each, because a lookup does not
// turn to the other language when an id is missing. Some entries here are in English, such as
// 10225, and read the same in both tables. Line breaks, ampersands and trailing spaces belong to
// the texts and are returned as they stand; 61001, for one, ends in a space because a name follows
// it.
constexpr Entry kChinese[] = {
    {10013, "没有列印装置驱动程式"},
    {10025, "没有可用的应用程式！"},
    {10066, "应用程式 (*.exe)"},
    {10085, "改变影像编辑程式"},
    {10087, "储存档案"},
    {10090, "记忆体不足"},
    {10091, "无效的点阵图识别元"},
    {10092, "搜寻位置错误"},
    {10093, "写入档案错误"},
    {10094, "档案未出现 - 中止"},
    {10095, "读取档案错误"},
    {10096, "指定的档名无效"},
    {10097, "无效的档案格式"},
    {10098, "找不到档案"},
    {10100, "无效的宽度/高度"},
    {10101, "影像格式可辨识，不过子类型并未支援"},
    {10102, "传入的参数无效"},
    {10103, "'无法开启档案"},
    {10104, "未知的压缩格式"},
    {10105, "要求的档案格式无法使用"},
    {10106, "VGA 卡只支援 256 色 (8 位元)"},
    {10108, "印表机错误"},
    {10109, "资料 CRC 检查错误"},
    {10110, "指定的 QFactor 无效"},
    {10111, "TARGA 未安装"},
    {10112, "无效的压缩格式"},
    {10113, "指定的 X 原点无效"},
    {10114, "指定的 Y 原点无效"},
    {10115, "无效的视讯模式"},
    {10116, "无效的位元/像素"},
    {10117, "无效的视窗大小"},
    {10118, "按下 Esc 键"},
    {10119, "内部错误 - 呼叫 Tovarin"},
    {10120, "找不到固定的工具区资料"},
    {10122, "找不到印章"},
    {10123, "无效的群组 3 资料"},
    {10124, "群组 3 代码档案结束元"},
    {10125, "群组 3 代码结束元"},
    {10126, "扫描线中过早出现 EOF"},
    {10127, "过早出现的线条结束代码"},
    {10128, "错误的版本编号"},
    {10129, "找不到来源管理员"},
    {10131, "记忆体不足，无法执行操作"},
    {10132, "没有资料来源"},
    {10133, "DS 连接到最大可能的应用程式"},
    {10134, "DS 或 DSM 发现错误"},
    {10135, "未知功能"},
    {10136, "无法辨识的 MSO DO DAT 组合 "},
    {10137, "资料参数超出范围"},
    {10138, "DO DAT MSG 超出预期序列"},
    {10139, "DSM_Entry 中有未知的目的地 App/Src"},
    {10140, "操作已取消"},
    {10141, "操作已被使用者取消"},
    {10142, "自动文件送纸器中没有纸了\n 请加纸，然后再试一次"},
    {10148, "灰阶"},
    {10161, "选取(&S)"},
    {10164, "线条图案"},
    {10165, "半色调"},
    {10166, "灰阶"},
    {10167, "全彩"},
    {10188, "名片"},
    {10195, "图文混合(黑白)"},
    {10201, "此印表机驱动程式无法正常运作!!\n请在偏好设定中\n重选适当之印表机驱动程式."},
    {10203, "扫描面积小于６４点或小于０．５英寸"},
    {10208, "扫描中"},
    {10209, "初始化扫描器中"},
    {10210, "放弃扫描"},
    {10216, "错误号码"},
    {10217, "扫描器未就绪或者扫描器驱动程式没安装正确 \n.请检查 "
            ".\n1.)没开电\n2.)线有问题\n3.)重新选择扫描器驱动程式."},
    {10222, "扫瞄器灯管亮度尚未稳定.\n请等待30秒"},
    {10223, "预扫中"},
    {10224, "Can't find transparency kit."},
    {10225, "Driver busy"},
    {10226, "Parameter Check Error."},
    {10227, "Allocate Memory Failed."},
    {10228, "扫瞄器连接失败!!"},
    {10229, "Read Image Error!!"},
    {10230, "Scanner Busy"},
    {10231, "连接扫描器中"},
    {10232, "扫瞄器连接失败"},
    {10233, "扫瞄器连接失败"},
    {10234, "Scanner lock error."},
    {10235, "System error!!"},
    {10236, "Disk space is not enough for allocating memory."},
    {10237, "辉度不足!!"},
    {20011, "偏好设定"},
    {20028, "扫描"},
    {40001, "离    开"},
    {40002, "偏好设定"},
    {60004, "自动裁剪"},
    {60015, "不压缩TIFF格式"},
    {60016, "TIFF G4 压缩格式"},
    {61001, "扫描器驱动程式不完整, 缺少: "},
    {61002, "此功能无法使用: "},
    {61003, "Unknown Error code:%d"},
    {61004, "影像编辑程式的路径太长 (最多 127 个字元)"},
    {61010, "影像编辑程式:"},
    {61011, "扫描影像型态:"},
    {61012, "扫描范围:"},
    {61013, "解析度:"},
    {61014, "影像格式:"},
    {61030, "可搜索的 PDF (文字辨识)"},
    {61031, "移除空白页"},
    {61032, "拉直页面"},
    {61020, "取消(&C)"},
    {61021, "确定"},
    {61022, "取消"},
    {61023, "应用(&A)"},
};

// The ids, not the positions, tie an entry to its Chinese counterpart, so entries may be moved
// freely but an id must not be renumbered on one side only. Ids need not rise: 61030 to 61032
// stand before 61020. Each id should appear once, since a lookup stops at the first match. Two ids
// may share a text, as 10148 and 10166 do, and still be changed separately.
constexpr Entry kEnglish[] = {
    {10013, "No printer driver is installed"},
    {10025, "No application is available!"},
    {10066, "Applications (*.exe)"},
    {10085, "Change the image-editing program"},
    {10087, "Save file"},
    {10090, "Not enough memory"},
    {10091, "Invalid bitmap handle"},
    {10092, "Seek error"},
    {10093, "Error writing the file"},
    {10094, "File not present - aborted"},
    {10095, "Error reading the file"},
    {10096, "Invalid file name"},
    {10097, "Invalid file format"},
    {10098, "File not found"},
    {10100, "Invalid width/height"},
    {10101, "Image format recognised, but the subtype is not supported"},
    {10102, "Invalid parameter"},
    {10103, "'Cannot open the file"},
    {10104, "Unknown compression format"},
    {10105, "The requested file format is not available"},
    {10106, "The display supports only 256 colours (8 bits)"},
    {10108, "Printer error"},
    {10109, "Data CRC check error"},
    {10110, "Invalid QFactor"},
    {10111, "TARGA not installed"},
    {10112, "Invalid compression format"},
    {10113, "Invalid X origin"},
    {10114, "Invalid Y origin"},
    {10115, "Invalid video mode"},
    {10116, "Invalid bits per pixel"},
    {10117, "Invalid window size"},
    {10118, "Escape pressed"},
    {10119, "Internal error - call Tovarin"},
    {10120, "Fixed toolbar data not found"},
    {10122, "Stamp not found"},
    {10123, "Invalid group 3 data"},
    {10124, "Group 3 end of file"},
    {10125, "Group 3 end of code"},
    {10126, "Premature EOF in a scan line"},
    {10127, "Premature end-of-line code"},
    {10128, "Wrong version number"},
    {10129, "Source manager not found"},
    {10131, "Not enough memory for the operation"},
    {10132, "No data source"},
    {10133, "The data source serves the most applications it can"},
    {10134, "The data source or source manager reported an error"},
    {10135, "Unknown capability"},
    {10136, "Unrecognised MSG DAT DG combination "},
    {10137, "Data parameter out of range"},
    {10138, "DG DAT MSG out of the expected sequence"},
    {10139, "Unknown destination App/Src in DSM_Entry"},
    {10140, "Operation cancelled"},
    {10141, "Operation cancelled by the user"},
    {10142, "The automatic document feeder has no paper.\n Add paper and try again"},
    {10148, "Grey"},
    {10161, "&Select"},
    {10164, "Line art"},
    {10165, "Halftone"},
    {10166, "Grey"},
    {10167, "Full colour"},
    {10188, "Business card"},
    {10195, "Text and graphics (black and white)"},
    {10201, "This printer driver does not work properly!!\nPlease choose a suitable\nprinter driver in the "
            "preferences."},
    {10203, "The scan area is below 64 dots or 0.5 inch"},
    {10208, "Scanning"},
    {10209, "Initialising the scanner"},
    {10210, "Abandoning the scan"},
    {10216, "Error number"},
    {10217, "The scanner is not ready or its driver is not installed correctly \n.Please check .\n1.)Power "
            "is off\n2.)Cable problem\n3.)Choose the scanner driver again."},
    {10222, "The scanner lamp is not yet stable.\nPlease wait 30 seconds"},
    {10223, "Prescanning"},
    {10224, "Can't find transparency kit."},
    {10225, "Driver busy"},
    {10226, "Parameter Check Error."},
    {10227, "Allocate Memory Failed."},
    {10228, "Scanner connection failed!!"},
    {10229, "Read Image Error!!"},
    {10230, "Scanner Busy"},
    {10231, "Connecting to the scanner"},
    {10232, "Scanner connection failed"},
    {10233, "Scanner connection failed"},
    {10234, "Scanner lock error."},
    {10235, "System error!!"},
    {10236, "Disk space is not enough for allocating memory."},
    {10237, "Brightness insufficient!!"},
    {20011, "Preferences"},
    {20028, "Scan"},
    {40001, "Exit"},
    {40002, "Preferences"},
    {60004, "Automatic crop"},
    {60015, "Uncompressed TIFF"},
    {60016, "TIFF G4 compressed"},
    {61001, "The scanner driver is incomplete; missing: "},
    {61002, "This action is not available: "},
    {61003, "Unknown Error code:%d"},
    {61004, "The image-editing program's path is too long (at most 127 characters)"},
    {61010, "Image-editing program:"},
    {61011, "Image type:"},
    {61012, "Scan area:"},
    {61013, "Resolution:"},
    {61014, "Image format:"},
    {61030, "Searchable PDF (OCR)"},
    {61031, "Remove blank pages"},
    {61032, "Straighten pages"},
    {61020, "&Cancel"},
    {61021, "OK"},
    {61022, "Cancel"},
    {61023, "&Apply"},
};

// The span only points at a table, which is fine after the return because both arrays last as long
// as the process. A language added to the enum would get the English table until it has a branch
// here.
std::span<const Entry> tableFor(Language language) {
    if (language == Language::Chinese) return kChinese;
    return kEnglish;
}

} // namespace

StringTable StringTable::forEnvironment() {
    // The order is that of the POSIX locale rules, where LC_ALL overrides LC_MESSAGES and LANG
    // comes last.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        // An empty variable counts as unset, and the first one with a value decides alone:
        // LC_ALL=C with LANG=zh_TW.UTF-8 gives English, while an empty LC_ALL with the same LANG
        // gives Chinese if LC_MESSAGES is unset. The null test must come first, as a string_view
        // cannot be built from a null pointer. The prefix test is case-sensitive and takes in
        // zh_CN and zh_TW alike.
        if (value != nullptr && *value != '\0')
            return StringTable(std::string_view(value).starts_with("zh") ? Language::Chinese
                                                                         : Language::English);
    }
    return StringTable(Language::English);
}

std::string_view StringTable::text(int id) const {
    const auto table = tableFor(language_);
    // A linear search, because the tables are not sorted by id; a binary search would miss
    // entries.
    const auto it = std::find_if(table.begin(), table.end(), [id](const Entry& e) { return e.id == id; });
    // The view for an unknown id has a null data pointer, so callers should go by its length and
    // not treat it as a C string.
    return it == table.end() ? std::string_view() : it->text;
}

std::string StringTable::format(int id, long number) const {
    std::string out(text(id));
    const auto at = out.find("%d");
    // Plain replacement, not printf: only the first "%d" is filled in and other marks such as "%s"
    // stay. Id 61003 with 7 gives "Unknown Error code:7". A text without the mark, such as 10216,
    // comes back without the number, and an unknown id gives an empty string.
    if (at != std::string::npos) out.replace(at, 2, std::to_string(number));
    return out;
}

} // namespace tovarin::buttons
