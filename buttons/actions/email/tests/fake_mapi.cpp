// Stand-in Simple MAPI providers that write every call to the file named by
// $TOVARIN_FAKE_MAPI_LOG. Built in variants: one that refuses the logon (and leaves a bogus handle),
// one without MAPIResolveName.
#define TOVARIN_MAPI32_BUILD 1
#include "mapi32.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Records the provider's loading, logon, sends and logoff as lines of text, so that a test can
// compare their order and arguments with a list. Each exported function on that path formats its
// arguments and passes them to note, which appends to the log; without the variable nothing is
// written. The remaining functions answer "not supported" and leave no line.
void note(const std::string& line) {
    const char* file = std::getenv("TOVARIN_FAKE_MAPI_LOG");
    if (file == nullptr) return;
    // Opened for appending and closed for every line, so each call is on disk when it returns. A
    // test that wants a fresh log has to delete the old one.
    if (FILE* out = std::fopen(file, "a")) {
        std::fprintf(out, "%s\n", line.c_str());
        std::fclose(out);
    }
}

// Runs while the library is being loaded, before any exported function can be called, so the log
// shows a load even when no call follows.
__attribute__((constructor)) void loaded() {
    note("load");
}

} // namespace

extern "C" {

ULONG MAPILogon(ULONG_PTR, LPSTR profile, LPSTR password, FLAGS flags, ULONG, LPLHANDLE session) {
    // Only the presence of a profile or password is noted, not its value.
    note("logon flags=" + std::to_string(flags) + (profile ? " profile" : "") +
         (password ? " password" : ""));
#ifdef FAKE_MAPI_REFUSE_LOGON
    *session = 0xBAD;
    // The handle is filled in despite the refusal, so a caller that goes on to use it shows up in
    // the log.
    return MAPI_E_LOGIN_FAILURE;
#else
    *session = 42;
    return SUCCESS_SUCCESS;
#endif
}

ULONG MAPILogoff(LHANDLE session, ULONG_PTR, FLAGS, ULONG) {
    note("logoff " + std::to_string(session));
    return SUCCESS_SUCCESS;
}

ULONG MAPISendDocuments(ULONG_PTR, LPSTR delimiter, LPSTR paths, LPSTR names, ULONG) {
    // Worded differently from MAPISendMail's line, so a test can tell which of the two sends was
    // used.
    note(std::string("send delimiter=") + delimiter + " names=[" + names + "]");
    note(paths);
    return SUCCESS_SUCCESS;
}

ULONG MAPISendMail(LHANDLE session, ULONG_PTR, lpMapiMessage message, FLAGS, ULONG) {
    // The count comes first, then one line per path: three files make four lines.
    note("send session=" + std::to_string(session) + " files=" + std::to_string(message->nFileCount));
    for (ULONG i = 0; i < message->nFileCount; ++i)
        note(message->lpFiles[i].lpszPathName);
    return SUCCESS_SUCCESS;
}
ULONG MAPIFindNext(LHANDLE, ULONG_PTR, LPSTR, LPSTR, FLAGS, ULONG, LPSTR) {
    return MAPI_E_NOT_SUPPORTED;
}
ULONG MAPIReadMail(LHANDLE, ULONG_PTR, LPSTR, FLAGS, ULONG, lpMapiMessage*) {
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
ULONG MAPIAddress(LHANDLE, ULONG_PTR, LPSTR, ULONG, LPSTR, ULONG, lpMapiRecipDesc, FLAGS, ULONG, LPULONG,
                  lpMapiRecipDesc*) {
    return MAPI_E_NOT_SUPPORTED;
}
ULONG MAPIDetails(LHANDLE, ULONG_PTR, lpMapiRecipDesc, FLAGS, ULONG) {
    return MAPI_E_NOT_SUPPORTED;
}
#ifndef FAKE_MAPI_NO_RESOLVE_NAME
// Left out in one variant, so that looking the name up there fails.
ULONG MAPIResolveName(LHANDLE, ULONG_PTR, LPSTR, FLAGS, ULONG, lpMapiRecipDesc*) {
    return MAPI_E_NOT_SUPPORTED;
}
#endif

} // extern "C"
