// The twelve Simple MAPI entry points of libmapi32.so. Logon and logoff keep a table of sessions;
// sending documents goes to the desktop's mail program; the rest is not supported. Nothing thrown
// inside gets out.
#define TOVARIN_MAPI32_BUILD 1
#include "mapi32.h"

#include "handoff.h"

#include <mutex>
#include <set>

namespace {

struct Sessions {
    std::mutex lock;
    std::set<LHANDLE> open;
    LHANDLE next = 1;
};

Sessions& sessions() {
    static Sessions s;
    return s;
}

} // namespace

extern "C" {

ULONG MAPILogon(ULONG_PTR, LPSTR, LPSTR, FLAGS, ULONG, LPLHANDLE lplhSession) {
    if (lplhSession == nullptr) return MAPI_E_FAILURE;
    try {
        auto& s = sessions();
        std::lock_guard guard(s.lock);
        const LHANDLE h = s.next++;
        s.open.insert(h);
        *lplhSession = h;
        return SUCCESS_SUCCESS;
    } catch (...) {
        return MAPI_E_INSUFFICIENT_MEMORY;
    }
}

ULONG MAPILogoff(LHANDLE lhSession, ULONG_PTR, FLAGS, ULONG) {
    auto& s = sessions();
    std::lock_guard guard(s.lock);
    return s.open.erase(lhSession) == 1 ? SUCCESS_SUCCESS : MAPI_E_INVALID_SESSION;
}

namespace {

ULONG HandOffPaths(const std::vector<std::string>& paths) {
    try {
        using tovarin::mapi::HandoffResult;
        switch (tovarin::mapi::handOff(paths, tovarin::mapi::processRunner())) {
        case HandoffResult::Mailed:
            return SUCCESS_SUCCESS;
        case HandoffResult::MissingFile:
        case HandoffResult::NoFiles:
            return MAPI_E_ATTACHMENT_NOT_FOUND;
        case HandoffResult::UnsafeName:
            return MAPI_E_ATTACHMENT_OPEN_FAILURE;
        case HandoffResult::Refused:
            return MAPI_E_FAILURE;
        }
        return MAPI_E_FAILURE;
    } catch (...) {
        return MAPI_E_FAILURE;
    }
}

} // namespace

ULONG MAPISendDocuments(ULONG_PTR, LPSTR lpszDelimChar, LPSTR lpszFilePaths, LPSTR, ULONG) {
    if (lpszFilePaths == nullptr) return MAPI_E_ATTACHMENT_NOT_FOUND;
    const char delimiter = lpszDelimChar != nullptr && *lpszDelimChar != '\0' ? *lpszDelimChar : ';';
    try {
        return HandOffPaths(tovarin::mapi::splitPaths(lpszFilePaths, delimiter));
    } catch (...) {
        return MAPI_E_FAILURE;
    }
}

// A new message with the message's files attached, each path as given (no list to split).
// Recipients, subject and text are left to the person in the mail program.
ULONG MAPISendMail(LHANDLE, ULONG_PTR, lpMapiMessage lpMessage, FLAGS, ULONG) {
    if (lpMessage == nullptr || lpMessage->nFileCount == 0 || lpMessage->lpFiles == nullptr)
        return MAPI_E_ATTACHMENT_NOT_FOUND;
    try {
        std::vector<std::string> paths;
        for (ULONG i = 0; i < lpMessage->nFileCount; ++i) {
            const LPSTR path = lpMessage->lpFiles[i].lpszPathName;
            if (path == nullptr) return MAPI_E_ATTACHMENT_NOT_FOUND;
            paths.emplace_back(path);
        }
        return HandOffPaths(paths);
    } catch (...) {
        return MAPI_E_FAILURE;
    }
}

// Mail stores, address books and composed messages belong to the mail program: not supported.
// Output pointers are cleared so a caller that reads them anyway finds nothing.

ULONG MAPIFindNext(LHANDLE, ULONG_PTR, LPSTR, LPSTR, FLAGS, ULONG, LPSTR lpszMessageID) {
    if (lpszMessageID != nullptr) *lpszMessageID = '\0';
    return MAPI_E_NOT_SUPPORTED;
}

ULONG MAPIReadMail(LHANDLE, ULONG_PTR, LPSTR, FLAGS, ULONG, lpMapiMessage* lppMessage) {
    if (lppMessage != nullptr) *lppMessage = nullptr;
    return MAPI_E_NOT_SUPPORTED;
}

ULONG MAPISaveMail(LHANDLE, ULONG_PTR, lpMapiMessage, FLAGS, ULONG, LPSTR) {
    return MAPI_E_NOT_SUPPORTED;
}

ULONG MAPIDeleteMail(LHANDLE, ULONG_PTR, LPSTR, FLAGS, ULONG) {
    return MAPI_E_NOT_SUPPORTED;
}

ULONG MAPIFreeBuffer(LPVOID) {
    return MAPI_E_NOT_SUPPORTED;
}

ULONG MAPIAddress(LHANDLE, ULONG_PTR, LPSTR, ULONG, LPSTR, ULONG, lpMapiRecipDesc, FLAGS, ULONG,
                  LPULONG lpnNewRecips, lpMapiRecipDesc* lppNewRecips) {
    if (lpnNewRecips != nullptr) *lpnNewRecips = 0;
    if (lppNewRecips != nullptr) *lppNewRecips = nullptr;
    return MAPI_E_NOT_SUPPORTED;
}

ULONG MAPIDetails(LHANDLE, ULONG_PTR, lpMapiRecipDesc, FLAGS, ULONG) {
    return MAPI_E_NOT_SUPPORTED;
}

ULONG MAPIResolveName(LHANDLE, ULONG_PTR, LPSTR, FLAGS, ULONG, lpMapiRecipDesc* lppRecip) {
    if (lppRecip != nullptr) *lppRecip = nullptr;
    return MAPI_E_NOT_SUPPORTED;
}

} // extern "C"
