/* Simple MAPI as libmapi32.so provides it: the twelve entry points a mail-sending program loads by
 * name, with the published types, flags and result codes. Pointers passed in stay owned by the
 * caller and are only read during the call. */
#ifndef TOVARIN_MAPI32_H
#define TOVARIN_MAPI32_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TOVARIN_MAPI32_BUILD)
#define MAPI32_API __attribute__((visibility("default")))
#else
#define MAPI32_API
#endif

typedef uint32_t ULONG;
typedef uint32_t FLAGS;
typedef uintptr_t ULONG_PTR;
typedef ULONG_PTR LHANDLE;
typedef LHANDLE* LPLHANDLE;
typedef ULONG* LPULONG;
typedef char* LPSTR;
typedef void* LPVOID;

typedef struct MapiFileDesc {
    ULONG ulReserved;
    ULONG flFlags;
    ULONG nPosition;
    LPSTR lpszPathName;
    LPSTR lpszFileName;
    LPVOID lpFileType;
} MapiFileDesc, *lpMapiFileDesc;

typedef struct MapiRecipDesc {
    ULONG ulReserved;
    ULONG ulRecipClass;
    LPSTR lpszName;
    LPSTR lpszAddress;
    ULONG ulEIDSize;
    LPVOID lpEntryID;
} MapiRecipDesc, *lpMapiRecipDesc;

typedef struct MapiMessage {
    ULONG ulReserved;
    LPSTR lpszSubject;
    LPSTR lpszNoteText;
    LPSTR lpszMessageType;
    LPSTR lpszDateReceived;
    LPSTR lpszConversationID;
    FLAGS flFlags;
    lpMapiRecipDesc lpOriginator;
    ULONG nRecipCount;
    lpMapiRecipDesc lpRecips;
    ULONG nFileCount;
    lpMapiFileDesc lpFiles;
} MapiMessage, *lpMapiMessage;

/* Logon flags. */
#define MAPI_LOGON_UI 0x00000001u
#define MAPI_NEW_SESSION 0x00000002u
#define MAPI_DIALOG 0x00000008u

/* Results. */
#define SUCCESS_SUCCESS 0u
#define MAPI_USER_ABORT 1u
#define MAPI_E_FAILURE 2u
#define MAPI_E_LOGIN_FAILURE 3u
#define MAPI_E_INSUFFICIENT_MEMORY 5u
#define MAPI_E_ATTACHMENT_NOT_FOUND 11u
#define MAPI_E_ATTACHMENT_OPEN_FAILURE 12u
#define MAPI_E_INVALID_SESSION 19u
#define MAPI_E_NOT_SUPPORTED 26u

MAPI32_API ULONG MAPILogon(ULONG_PTR ulUIParam, LPSTR lpszProfileName, LPSTR lpszPassword, FLAGS flFlags,
                           ULONG ulReserved, LPLHANDLE lplhSession);
MAPI32_API ULONG MAPILogoff(LHANDLE lhSession, ULONG_PTR ulUIParam, FLAGS flFlags, ULONG ulReserved);
MAPI32_API ULONG MAPISendMail(LHANDLE lhSession, ULONG_PTR ulUIParam, lpMapiMessage lpMessage, FLAGS flFlags,
                              ULONG ulReserved);
/* Opens a new message in the desktop's mail program with the files of lpszFilePaths (full paths
 * separated by the first character of lpszDelimChar) attached. MAPI_E_FAILURE when no mail program
 * takes them; MAPI_E_ATTACHMENT_OPEN_FAILURE for a path the mail launcher would mangle. MAPISendMail
 * does the same with the files of the message, each path on its own. */
MAPI32_API ULONG MAPISendDocuments(ULONG_PTR ulUIParam, LPSTR lpszDelimChar, LPSTR lpszFilePaths,
                                   LPSTR lpszFileNames, ULONG ulReserved);
MAPI32_API ULONG MAPIFindNext(LHANDLE lhSession, ULONG_PTR ulUIParam, LPSTR lpszMessageType,
                              LPSTR lpszSeedMessageID, FLAGS flFlags, ULONG ulReserved, LPSTR lpszMessageID);
MAPI32_API ULONG MAPIReadMail(LHANDLE lhSession, ULONG_PTR ulUIParam, LPSTR lpszMessageID, FLAGS flFlags,
                              ULONG ulReserved, lpMapiMessage* lppMessage);
MAPI32_API ULONG MAPISaveMail(LHANDLE lhSession, ULONG_PTR ulUIParam, lpMapiMessage lpMessage, FLAGS flFlags,
                              ULONG ulReserved, LPSTR lpszMessageID);
MAPI32_API ULONG MAPIDeleteMail(LHANDLE lhSession, ULONG_PTR ulUIParam, LPSTR lpszMessageID, FLAGS flFlags,
                                ULONG ulReserved);
MAPI32_API ULONG MAPIFreeBuffer(LPVOID pv);
MAPI32_API ULONG MAPIAddress(LHANDLE lhSession, ULONG_PTR ulUIParam, LPSTR lpszCaption, ULONG nEditFields,
                             LPSTR lpszLabels, ULONG nRecips, lpMapiRecipDesc lpRecips, FLAGS flFlags,
                             ULONG ulReserved, LPULONG lpnNewRecips, lpMapiRecipDesc* lppNewRecips);
MAPI32_API ULONG MAPIDetails(LHANDLE lhSession, ULONG_PTR ulUIParam, lpMapiRecipDesc lpRecip, FLAGS flFlags,
                             ULONG ulReserved);
MAPI32_API ULONG MAPIResolveName(LHANDLE lhSession, ULONG_PTR ulUIParam, LPSTR lpszName, FLAGS flFlags,
                                 ULONG ulReserved, lpMapiRecipDesc* lppRecip);

/* Pointer types for callers that load the library by name. */
typedef ULONG (*LPMAPILOGON)(ULONG_PTR, LPSTR, LPSTR, FLAGS, ULONG, LPLHANDLE);
typedef ULONG (*LPMAPILOGOFF)(LHANDLE, ULONG_PTR, FLAGS, ULONG);
typedef ULONG (*LPMAPISENDDOCUMENTS)(ULONG_PTR, LPSTR, LPSTR, LPSTR, ULONG);
typedef ULONG (*LPMAPISENDMAIL)(LHANDLE, ULONG_PTR, lpMapiMessage, FLAGS, ULONG);

#ifdef __cplusplus
}
#endif

#endif /* TOVARIN_MAPI32_H */
