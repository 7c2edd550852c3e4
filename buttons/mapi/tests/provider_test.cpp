// libmapi32.so as a mail-sending program loads it: by name, all twelve entries, against the real
// xdg-email on a sealed desktop with recording stand-ins.
#include "mail_fixture.h"
#include "mapi32.h"
#include "platform/shared_library.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

namespace tovarin::mapi {
namespace {

namespace fs = std::filesystem;

// Tests the built library from outside, through function pointers looked up by name at run time.
// The fixture loads it and resolves the logon, logoff and send-documents entries; other tests
// resolve further entries themselves. The sending tests add a sealed desktop, so a call runs
// through the library and xdg-email to a recording script, whose log shows what arrived. This list
// serves both to look up each entry and to compare with the library's symbol table.
constexpr std::array<const char*, 12> kNames = {"MAPILogon",         "MAPILogoff",     "MAPISendMail",
                                                "MAPISendDocuments", "MAPIFindNext",   "MAPIReadMail",
                                                "MAPISaveMail",      "MAPIDeleteMail", "MAPIFreeBuffer",
                                                "MAPIAddress",       "MAPIDetails",    "MAPIResolveName"};

// The pointers are valid only while the library is loaded, so `library` is a member and lives as
// long as the test.
class Provider : public ::testing::Test {
  protected:
    // A failed ASSERT here keeps the test body from running, so no test calls through a null
    // pointer.
    void SetUp() override {
        ASSERT_TRUE(library.load(MAPI32_PATH)) << library.lastError();
        logon = library.resolveAs<LPMAPILOGON>("MAPILogon");
        logoff = library.resolveAs<LPMAPILOGOFF>("MAPILogoff");
        send = library.resolveAs<LPMAPISENDDOCUMENTS>("MAPISendDocuments");
        ASSERT_TRUE(logon && logoff && send);
    }
    // The entry takes writable character pointers, so the list comes in by value and the other
    // strings are locals; all of them last until the call returns.
    ULONG sendDocuments(std::string list) {
        std::string delimiter = ";";
        std::string titles;
        return send(0, delimiter.data(), list.data(), titles.data(), 0);
    }
    std::string makeFile(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "page";
        return path.string();
    }

    platform::SharedLibrary library;
    LPMAPILOGON logon = nullptr;
    LPMAPILOGOFF logoff = nullptr;
    LPMAPISENDDOCUMENTS send = nullptr;
};

TEST_F(Provider, ExportsTheTwelveNamesAndNothingElse) {
    for (const char* name : kNames)
        EXPECT_NE(library.resolve(name), nullptr) << name;
    // "-D" lists the dynamic symbols, and "--defined-only" leaves out those the library merely
    // imports.
    const std::string command = std::string(NM_PROGRAM) + " -D --defined-only " + MAPI32_PATH;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        // A line such as "0000000000001130 T MAPILogon" has its type letter just before the last
        // space and the name after it.
        const auto space = s.rfind(' ');
        // Code and data symbols; the linker's version node (type A) is not an export.
        if (space != std::string::npos && space >= 2 &&
            std::string("TWDBVRiu").find(s[space - 1]) != std::string::npos)
            exported.insert(s.substr(space + 1));
    }
    // A failed nm shows up here rather than only as missing names below.
    EXPECT_EQ(::pclose(pipe), 0);
    // Comparing whole sets catches a surplus export as well as a missing one.
    EXPECT_EQ(exported, std::set<std::string>(kNames.begin(), kNames.end()));
}

TEST_F(Provider, LogonGivesSessionsThatLogoffEndsOnce) {
    LHANDLE first = 0;
    LHANDLE second = 0;
    // ASSERT rather than EXPECT, because the later checks need both handles.
    ASSERT_EQ(logon(0, nullptr, nullptr, MAPI_LOGON_UI | MAPI_NEW_SESSION, 0, &first), SUCCESS_SUCCESS);
    ASSERT_EQ(logon(0, nullptr, nullptr, MAPI_LOGON_UI | MAPI_NEW_SESSION, 0, &second), SUCCESS_SUCCESS);
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
    // Without a place to store the handle, logon must fail rather than write through the null
    // pointer.
    EXPECT_EQ(logon(0, nullptr, nullptr, 0, 0, nullptr), MAPI_E_FAILURE);
    EXPECT_EQ(logoff(first, 0, 0, 0), SUCCESS_SUCCESS);
    // A handle is good for one logoff. Ending the first session leaves the second valid, as the
    // last check shows.
    EXPECT_EQ(logoff(first, 0, 0, 0), MAPI_E_INVALID_SESSION);
    EXPECT_EQ(logoff(0, 0, 0, 0), MAPI_E_INVALID_SESSION);
    EXPECT_EQ(logoff(second, 0, 0, 0), SUCCESS_SUCCESS);
}

TEST_F(Provider, TheOtherEightAreNotSupportedAndClearTheirOutputs) {
    // The outputs start with values that are not empty (two pointers, a count of 7 and "seed"), so
    // the checks can see that a call cleared them.
    MapiMessage message{};
    MapiRecipDesc recipient{};
    lpMapiMessage readOut = &message;
    lpMapiRecipDesc recipOut = &recipient;
    ULONG count = 7;
    char id[64] = "seed";
    // A lookup by name carries no type, so each signature written here must match the library's
    // own; the compiler cannot notice a difference.
    const auto sendMail =
        library.resolveAs<ULONG (*)(LHANDLE, ULONG_PTR, lpMapiMessage, FLAGS, ULONG)>("MAPISendMail");
    const auto findNext =
        library.resolveAs<ULONG (*)(LHANDLE, ULONG_PTR, LPSTR, LPSTR, FLAGS, ULONG, LPSTR)>("MAPIFindNext");
    const auto readMail =
        library.resolveAs<ULONG (*)(LHANDLE, ULONG_PTR, LPSTR, FLAGS, ULONG, lpMapiMessage*)>("MAPIReadMail");
    const auto saveMail =
        library.resolveAs<ULONG (*)(LHANDLE, ULONG_PTR, lpMapiMessage, FLAGS, ULONG, LPSTR)>("MAPISaveMail");
    const auto deleteMail =
        library.resolveAs<ULONG (*)(LHANDLE, ULONG_PTR, LPSTR, FLAGS, ULONG)>("MAPIDeleteMail");
    const auto freeBuffer = library.resolveAs<ULONG (*)(LPVOID)>("MAPIFreeBuffer");
    const auto address =
        library.resolveAs<ULONG (*)(LHANDLE, ULONG_PTR, LPSTR, ULONG, LPSTR, ULONG, lpMapiRecipDesc, FLAGS,
                                    ULONG, LPULONG, lpMapiRecipDesc*)>("MAPIAddress");
    const auto details =
        library.resolveAs<ULONG (*)(LHANDLE, ULONG_PTR, lpMapiRecipDesc, FLAGS, ULONG)>("MAPIDetails");
    const auto resolveName =
        library.resolveAs<ULONG (*)(LHANDLE, ULONG_PTR, LPSTR, FLAGS, ULONG, lpMapiRecipDesc*)>(
            "MAPIResolveName");

    // MAPISendMail is supported, so it is not one of the eight: a zeroed message has a file count
    // of 0 and gets the attachment error instead.
    EXPECT_EQ(sendMail(0, 0, &message, 0, 0), MAPI_E_ATTACHMENT_NOT_FOUND) << "a message without files";
    EXPECT_EQ(findNext(0, 0, nullptr, nullptr, 0, 0, id), MAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(id[0], '\0');
    EXPECT_EQ(readMail(0, 0, id, 0, 0, &readOut), MAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(readOut, nullptr);
    EXPECT_EQ(saveMail(0, 0, &message, 0, 0, id), MAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(deleteMail(0, 0, id, 0, 0), MAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(freeBuffer(nullptr), MAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(address(0, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, &count, &recipOut), MAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(recipOut, nullptr);
    // MAPIAddress has just cleared this pointer; it is set again so that clearing by
    // MAPIResolveName can be seen.
    recipOut = &recipient;
    EXPECT_EQ(details(0, 0, &recipient, 0, 0), MAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(resolveName(0, 0, id, 0, 0, &recipOut), MAPI_E_NOT_SUPPORTED);
    EXPECT_EQ(recipOut, nullptr);
}

// Each file of the message travels on its own; names the launcher would mangle (comma, quote) go
// as safe copies of the same bytes, the others as they are.
TEST_F(Provider, MailProgramReceivesEveryFileIntact) {
    // SetUp has already loaded the library when this redirects the environment, so the redirection
    // has to take effect at the time of the send.
    testing::MailDesktop desktop;
    desktop.registerMailProgram();
    const auto folder = desktop.root() / "Scans June" / "batch 1";
    // One plain name, one with a comma and one with a quote. The '%' and '&' in the last also test
    // that a name survives being escaped into the URL and decoded again.
    std::vector<std::string> files = {makeFile(folder / "000001.jpg"), makeFile(folder / "page two, final.jpg"),
                                      makeFile(folder / "it's 100% & more.tif")};
    // The descriptors point into the strings of `files`, so that vector must not change until the
    // send has returned.
    std::vector<MapiFileDesc> descriptors(files.size());
    for (std::size_t i = 0; i < files.size(); ++i)
        descriptors[i].lpszPathName = files[i].data();
    MapiMessage message{};
    message.nFileCount = static_cast<ULONG>(files.size());
    message.lpFiles = descriptors.data();
    const auto sendMail = library.resolveAs<LPMAPISENDMAIL>("MAPISendMail");

    EXPECT_EQ(sendMail(0, 0, &message, MAPI_DIALOG, 0), SUCCESS_SUCCESS);
    const auto mailed = desktop.mailedAttachments();
    ASSERT_EQ(mailed.size(), 1u) << "one message for all files";
    ASSERT_EQ(mailed[0].size(), 3u);
    // The first path has nothing to mangle and arrives unchanged; for the other two only the file
    // name is compared, as their copies lie in a folder with a generated name.
    EXPECT_EQ(mailed[0][0], files[0]);
    EXPECT_EQ(fs::path(mailed[0][1]).filename(), "page two_ final.jpg");
    EXPECT_EQ(fs::path(mailed[0][2]).filename(), "it_s 100% & more.tif");
    // Starts at 1 to read the two safe copies, which must still exist after the call for the mail
    // program to use.
    for (std::size_t i = 1; i < 3; ++i) {
        std::ifstream in(mailed[0][i]);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes, "page") << mailed[0][i];
    }
}

TEST_F(Provider, WithoutMailProgramTheFailureIsReportedAndNothingElseHappens) {
    testing::MailDesktop desktop;
    // A file manager is registered although none should start: without it, an attempt to open the
    // folder would leave no trace in the log.
    desktop.registerFileManager();
    const auto file = makeFile(desktop.root() / "scans" / "000001.jpg");

    // With no mailto handler, xdg-email is left with the browser that always fails, and that
    // refusal comes back as MAPI_E_FAILURE.
    EXPECT_EQ(sendDocuments(file), MAPI_E_FAILURE);
    EXPECT_TRUE(desktop.mailUrls().empty());
    EXPECT_TRUE(desktop.openedFolders().empty());
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(Provider, MissingAttachmentStartsNothing) {
    testing::MailDesktop desktop;
    desktop.registerMailProgram();
    const auto file = makeFile(desktop.root() / "scans" / "000001.jpg");
    // One missing file stops the whole message, so the existing one is not sent alone.
    EXPECT_EQ(sendDocuments(file + ";" + (desktop.root() / "scans" / "gone.jpg").string()),
              MAPI_E_ATTACHMENT_NOT_FOUND);
    // A list of delimiters alone names no file and gives the same code as a missing one.
    EXPECT_EQ(sendDocuments(";;"), MAPI_E_ATTACHMENT_NOT_FOUND);
    EXPECT_TRUE(desktop.mailUrls().empty());
}

} // namespace
} // namespace tovarin::mapi
