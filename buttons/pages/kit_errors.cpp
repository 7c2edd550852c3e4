// The message table of the imaging results: the string the program shows for each result code.
#include "pages/page_files.h"

namespace tovarin::buttons {

// Maps an imaging result code to the number of the string to show, with no state and no side
// effects. Single codes are matched in the switch first; what falls through is tested against one
// range, and any code left over gives 0, meaning no string.
int KitErrorStringId(int code) {
    switch (code) {
    case -1:
    case -3:
        return 10090;
    case -2:
        return 10091;
    case -4:
        return 10092;
    case -5:
        return 10093;
    case -6:
        return 10094;
    case -7:
        return 10095;
    case -8:
        return 10096;
    case -9:
        return 10097;
    case 2:
        return 10098;
    case -11:
        return 10100;
    case -12:
        return 10101;
    case -13:
        return 10102;
    case -14:
        return 10103;
    case -15:
        return 10104;
    case -16:
        return 10105;
    case -17:
        return 10106;
    case -18:
        return 10108;
    case -19:
        return 10109;
    case -21:
        return 10110;
    case -22:
        return 10111;
    case -23:
        return 10112;
    case -24:
        return 10113;
    case -25:
        return 10114;
    case -26:
        return 10115;
    case -27:
        return 10116;
    case -28:
        return 10117;
    case -29:
        return 10118;
    case 13:
        return 10119;
    case -63:
        return 10120;
    case -65:
        return 10122;
    case -70:
        return 10123;
    case -71:
        return 10124;
    case -72:
        return 10125;
    case -73:
        return 10126;
    case -74:
    // These four neighbouring codes share one string.
    case -75:
    case -76:
    case -77:
        return 10127;
    case -78:
        return 10128;
    case -79:
        return 10129;
    case -81:
        return 10131;
    case -82:
        return 10132;
    case -83:
        return 10133;
    case -84:
        return 10134;
    case -85:
        return 10135;
    case -86:
        return 10136;
    case -87:
        return 10137;
    case -88:
        return 10138;
    case -89:
        return 10139;
    case -90:
        return 10140;
    case -100:
        return 10141;
    default:
        break;
    }
    // The range shares its string with code 13: -30 and -62 both give 10119. -37 is left out and
    // gives 0, while -29 and -63 were answered in the switch.
    if (code <= -30 && code >= -62 && code != -37) return 10119;
    // Reached by 0 and by the gaps in the table, such as -10, -20, -64 and -80.
    return 0;
}

} // namespace tovarin::buttons
