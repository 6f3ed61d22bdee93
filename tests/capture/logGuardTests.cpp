// What the service does not let others make of its logs: the folders it
// makes carry their own security, and a log or numbered file that is a link
// (a reparse point, or a file with more than one name) is never written to,
// renamed or deleted.

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logTestSupport.h"
#include "win32Faults.h"
#include "capture/logFileGuards.h"
#include "capture/logFolders.h"
#include "capture/logRotation.h"
#include "platform/eventLog.h"

namespace {

using LogGuardTest = LogFileTest;

// One entry of a folder's access list.
struct access_entry {
    std::string sid;
    DWORD mask;
    BYTE flags;
    bool operator==(const access_entry& other) const
    {
        return sid == other.sid && mask == other.mask && flags == other.flags;
    }
};

std::string sidText(PSID sid)
{
    char* text = NULL;
    std::string result = ConvertSidToStringSidA(sid, &text) ? text : "?";
    LocalFree(text);
    return result;
}

// The process's own account: an entry of its own when it is not SYSTEM.
std::string ownSid()
{
    HANDLE token = NULL;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    union {
        TOKEN_USER user;
        BYTE room[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } owner;
    DWORD length = 0;
    GetTokenInformation(token, TokenUser, &owner, sizeof owner, &length);
    CloseHandle(token);
    return sidText(owner.user.User.Sid);
}

std::vector<access_entry> entriesOf(PACL dacl)
{
    std::vector<access_entry> entries;
    for (DWORD i = 0; dacl != NULL && i < dacl->AceCount; i++) {
        ACCESS_ALLOWED_ACE* ace = NULL;
        if (GetAce(dacl, i, (void**)&ace) && ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE) {
            entries.push_back({sidText(&ace->SidStart), ace->Mask, ace->Header.AceFlags});
        }
    }
    return entries;
}

// The descriptors CreateDirectoryA was given, as access lists, with whether
// each was protected; the folders are made.
std::vector<std::vector<access_entry>> madeWith;
std::vector<bool> madeProtected;

BOOL WINAPI recordingCreateDirectory(LPCSTR path, LPSECURITY_ATTRIBUTES security)
{
    PACL dacl = NULL;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (security != NULL && security->lpSecurityDescriptor != NULL) {
        GetSecurityDescriptorDacl(security->lpSecurityDescriptor, &present, &dacl, &defaulted);
        GetSecurityDescriptorControl(security->lpSecurityDescriptor, &control, &revision);
    }
    madeWith.push_back(entriesOf(present ? dacl : NULL));
    madeProtected.push_back((control & SE_DACL_PROTECTED) != 0);
    return CreateDirectoryA(path, security);
}

const BYTE inherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

// Folders made for a log carry their own access list, inherited by the logs
// made in them and nothing of the folder above: full control for SYSTEM,
// Administrators and the service's account, read and list for Users. What
// the file system keeps of it is read back too: no one else may make files
// in it (Wine keeps only what its Unix modes can hold; on Windows the list
// read back is the list given).
TEST_F(LogGuardTest, FoldersMadeForALogCarryTheirOwnSecurity)
{
    madeWith.clear();
    madeProtected.clear();
    win32.CreateDirectoryA = recordingCreateDirectory;
    std::string nested = path("made\\deeper\\out.log");
    ASSERT_TRUE(createParentDirectories(nested.c_str()));
    std::vector<access_entry> expected = {
        {"S-1-5-18", FILE_ALL_ACCESS, inherited},
        {"S-1-5-32-544", FILE_ALL_ACCESS, inherited},
        {"S-1-5-32-545", FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, inherited},
    };
    if (ownSid() != "S-1-5-18") {
        expected.push_back({ownSid(), FILE_ALL_ACCESS, inherited});
    }
    // Every folder on the path is asked for (those there already stay as
    // they are), the two missing ones among them.
    ASSERT_GE(madeWith.size(), 2u);
    EXPECT_TRUE(directoryExists(path("made\\deeper")));
    for (size_t i = 0; i < madeWith.size(); i++) {
        EXPECT_EQ(expected, madeWith[i]);
        EXPECT_TRUE(madeProtected[i]) << "nothing inherited from the folder above";
    }

    const DWORD writing = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE |
                          WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    for (const char* folder : {"made", "made\\deeper"}) {
        PACL dacl = NULL;
        PSECURITY_DESCRIPTOR descriptor = NULL;
        ASSERT_EQ(ERROR_SUCCESS, GetNamedSecurityInfoA(path(folder).c_str(), SE_FILE_OBJECT,
                                                       DACL_SECURITY_INFORMATION, NULL, NULL, &dacl, NULL,
                                                       &descriptor));
        for (const access_entry& entry : entriesOf(dacl)) {
            if (entry.mask & writing) {
                EXPECT_TRUE(entry.sid == "S-1-5-18" || entry.sid == "S-1-5-32-544" || entry.sid == ownSid())
                    << folder << ": " << entry.sid << " may write";
            }
        }
        LocalFree(descriptor);
    }
}

// A log that is a second name of another file (a user's hard link to a file
// of the system) is neither appended to nor taken as the log: the output is
// dropped and reported once, and it lands again once the name is an
// ordinary file.
TEST_F(LogGuardTest, AHardLinkedLogIsRefusedWithItsEventAndItsFileUntouched)
{
    std::string victim = path("victim.txt");
    ASSERT_TRUE(writeFile(victim, "victim\n"));
    ASSERT_TRUE(CreateHardLinkA(logPath.c_str(), victim.c_str(), NULL));
    EXPECT_FALSE(append("refused\n"));
    EXPECT_FALSE(append("refused too\n"));
    EXPECT_EQ("victim\n", readFile(victim));
    ASSERT_TRUE(DeleteFileA(logPath.c_str()));
    EXPECT_TRUE(append("kept\n"));
    EXPECT_EQ("kept\n", readFile(logPath));
    EXPECT_EQ("victim\n", readFile(victim));
    std::vector<std::string> expected = {
        idText(MSG_LOG_FILE_REFUSED, logPath, "Output for it is dropped until it is an ordinary file again."),
        idText(MSG_LOG_OUTPUT_DROPPED, logPath, "8"),
        idText(MSG_LOG_WRITTEN_AGAIN, logPath, "20"),
    };
    EXPECT_EQ(expected, episodeEvents());
    EXPECT_EQ(refusalText(refusalHardLinks), events()[0].strings[1]);
}

// A log that is a reparse point (a symbolic link, a junction) is refused the
// same way. Wine makes neither, so the fault seam shows the log as one.
TEST_F(LogGuardTest, AReparsePointAtTheLogIsRefusedWithItsEvent)
{
    armFault(&reparsePointFault, 1, 1, ERROR_SUCCESS);
    EXPECT_FALSE(append("refused\n"));
    EXPECT_TRUE(append("kept\n"));
    EXPECT_EQ("kept\n", readFile(logPath));
    ASSERT_EQ(3u, events().size());
    EXPECT_EQ(MSG_LOG_FILE_REFUSED, events()[0].id);
    EXPECT_EQ(refusalText(refusalReparsePoint), events()[0].strings[1]);
    EXPECT_EQ(idText(MSG_LOG_WRITTEN_AGAIN, logPath, "8"), episodeEvents()[2]);
}

// The rotation neither renames a log that is a link nor deletes a numbered
// file that is one: the log stays, a full ring passes such a slot over (and
// says so once), and the file behind the link keeps its content.
TEST_F(LogGuardTest, TheRotationNeverRenamesOrDeletesALink)
{
    std::string victim = path("victim.txt");
    ASSERT_TRUE(writeFile(victim, "victim\n"));
    refused_file refused;

    // The log itself.
    ASSERT_TRUE(CreateHardLinkA(logPath.c_str(), victim.c_str(), NULL));
    EXPECT_FALSE(rotateLog(logPath.c_str(), false, ringAtOverwritePosition, &refused));
    EXPECT_EQ((DWORD)ERROR_CANT_ACCESS_FILE, GetLastError());
    EXPECT_EQ(logPath, refused.path);
    EXPECT_EQ(refusalHardLinks, refused.refusal);
    EXPECT_FALSE(fileExists(path("out1.log")));
    ASSERT_TRUE(DeleteFileA(logPath.c_str()));

    // A numbered file at the ring's position, through the writer's rotation.
    ASSERT_TRUE(setSetting("LogFileSize", "200"));
    for (DWORD number = 1; number <= 1000; number++) {
        std::string name = path("out" + std::to_string(number) + ".log");
        ASSERT_TRUE(number == 5 ? CreateHardLinkA(name.c_str(), victim.c_str(), NULL) != FALSE
                                : writeFile(name, "old\n"));
    }
    ASSERT_TRUE(setDword("CurrentOverwriteLog", 5));
    std::string text = lines("new", 0, 30000);
    ASSERT_TRUE(append(text));
    EXPECT_EQ("victim\n", readFile(path("out5.log")));
    EXPECT_EQ("victim\n", readFile(victim));
    EXPECT_EQ(text.substr(0, text.find('\n', 200 * 1024) + 1), readFile(path("out6.log")));
    EXPECT_EQ(7, readDword("CurrentOverwriteLog"));
    std::vector<std::string> expected = {
        idText(MSG_LOG_FILE_REFUSED, path("out5.log"), "The rotation passed it over."),
    };
    EXPECT_EQ(expected, episodeEvents());
}

}  // namespace
