// The two exported entry points of libwnaspi32.so; nothing thrown inside gets out.
#define TOVARIN_WNASPI32_BUILD 1
#include "manager.h"

extern "C" {

DWORD GetASPI32SupportInfo(void) {
    try {
        return tovarin::aspi::Manager::instance().supportInfo();
    } catch (...) {
        return DWORD{SS_FAILED_INIT} << 8;
    }
}

DWORD SendASPI32Command(LPSRB srb) {
    try {
        return tovarin::aspi::Manager::instance().send(srb);
    } catch (...) {
        return SS_ERR;
    }
}

} // extern "C"
