// The kit's message table: the text the program shows for each result code.
#include "imaging/imaging.h"

namespace tovarin::imaging {

// Maps a result code to a message number and its text. The numbers cannot be computed from the
// codes: there are gaps (10098 is followed by 10100) and several codes share one entry. A code
// without a message yields a default KitMessage.
KitMessage KitErrorMessage(int code) {
    switch (code) {
    case -1:
    case -3:
        return {10090, "记忆体不足"};
    case -2:
        return {10091, "无效的点阵图识别元"};
    case -4:
        return {10092, "搜寻位置错误"};
    case -5:
        return {10093, "写入档案错误"};
    case -6:
        return {10094, "档案未出现 - 中止"};
    case -7:
        return {10095, "读取档案错误"};
    case -8:
        return {10096, "指定的档名无效"};
    case -9:
        return {10097, "无效的档案格式"};
    // The sign matters: 2 and 13 are positive codes with entries of their own, while -2 and -13
    // mean something else (10091 and 10102). Taking the absolute value or negating a code before
    // the call would pick the wrong text.
    case 2:
        return {10098, "找不到档案"};
    case -11:
        return {10100, "无效的宽度/高度"};
    case -12:
        return {10101, "影像格式可辨识，不过子类型并未支援"};
    case -13:
        return {10102, "传入的参数无效"};
    case -14:
        return {10103, "'无法开启档案"};
    case -15:
        return {10104, "未知的压缩格式"};
    case -16:
        return {10105, "要求的档案格式无法使用"};
    case -17:
        return {10106, "VGA 卡只支援 256 色 (8 位元)"};
    case -18:
        return {10108, "印表机错误"};
    case -19:
        return {10109, "资料 CRC 检查错误"};
    case -21:
        return {10110, "指定的 QFactor 无效"};
    case -22:
        return {10111, "TARGA 未安装"};
    case -23:
        return {10112, "无效的压缩格式"};
    case -24:
        return {10113, "指定的 X 原点无效"};
    case -25:
        return {10114, "指定的 Y 原点无效"};
    case -26:
        return {10115, "无效的视讯模式"};
    case -27:
        return {10116, "无效的位元/像素"};
    case -28:
        return {10117, "无效的视窗大小"};
    case -29:
        return {10118, "按下 Esc 键"};
    case 13:
        return {10119, "内部错误 - 呼叫 Tovarin"};
    case -63:
        return {10120, "找不到固定的工具区资料"};
    case -65:
        return {10122, "找不到印章"};
    case -70:
        return {10123, "无效的群组 3 资料"};
    case -71:
        return {10124, "群组 3 代码档案结束元"};
    case -72:
        return {10125, "群组 3 代码结束元"};
    case -73:
        return {10126, "扫描线中过早出现 EOF"};
    case -74:
    case -75:
    case -76:
    case -77:
        return {10127, "过早出现的线条结束代码"};
    case -78:
        return {10128, "错误的版本编号"};
    case -79:
        return {10129, "找不到来源管理员"};
    case -81:
        return {10131, "记忆体不足，无法执行操作"};
    case -82:
        return {10132, "没有资料来源"};
    case -83:
        return {10133, "DS 连接到最大可能的应用程式"};
    case -84:
        return {10134, "DS 或 DSM 发现错误"};
    case -85:
        return {10135, "未知功能"};
    case -86:
        return {10136, "无法辨识的 MSO DO DAT 组合 "};
    case -87:
        return {10137, "资料参数超出范围"};
    case -88:
        return {10138, "DO DAT MSG 超出预期序列"};
    case -89:
        return {10139, "DSM_Entry 中有未知的目的地 App/Src"};
    case -90:
        return {10140, "操作已取消"};
    // Distinct from -90: this text says that the user cancelled, the other only that the operation
    // was cancelled.
    case -100:
        return {10141, "操作已被使用者取消"};
    default:
        break;
    }
    // The codes from -62 to -30 share the internal error message of code 13, except -37, which
    // gets the empty result. Thus -45 gives 10119, while -37 and 0 give no message. The neighbours
    // -29 and -63 have their own cases above, so widening the range would not change them.
    if (code <= -30 && code >= -62 && code != -37) return {10119, "内部错误 - 呼叫 Tovarin"};
    return {};
}

} // namespace tovarin::imaging
