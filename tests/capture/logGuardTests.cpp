// What the service does not let others make of its logs: the folders it
// makes carry their own security, a log or numbered file that is a link
// (a reparse point, or a file with more than one name) is never written to,
// renamed or deleted, and neither is anything in the folder a link planted
// at a log folder, or swapped in for one, leads to.

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <gtest/gtest.h>

#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "logTestSupport.h"
#include "win32Faults.h"
#include "capture/logFileGuards.h"
#include "capture/logFolders.h"
#include "capture/logPathNames.h"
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
    EXPECT_FALSE(rotateLog(logPath.c_str(), NULL, false, ringAtOverwritePosition, &refused));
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

// Every file of a folder: its name, size and last write, which any write,
// rename or deletion in it changes.
std::map<std::string, std::string> filesIn(const std::string& folder)
{
    std::map<std::string, std::string> files;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return files;
    }
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            files[found.cFileName] = std::to_string(found.nFileSizeLow) + "@" +
                                     std::to_string(found.ftLastWriteTime.dwHighDateTime) + ":" +
                                     std::to_string(found.ftLastWriteTime.dwLowDateTime);
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return files;
}

// A folder a user's link leads to: a log over its limit and numbered files
// up to ringEnd (1000, the smallest limit: a full ring), which a rotation
// there would rename into and delete from.
std::string makeVictim(const std::string& folder, DWORD ringEnd)
{
    if (!CreateDirectoryA(folder.c_str(), NULL) || !writeFile(folder + "\\out.log", lines("victim", 0, 30000))) {
        return "";
    }
    for (DWORD number = 1; number <= ringEnd; number++) {
        if (!writeFile(folder + "\\out" + std::to_string(number) + ".log", "victim's\n")) {
            return "";
        }
    }
    return folder;
}

// A junction a user planted where a log folder goes, before the service
// made it, or swapped in for it later: the service writes nothing through
// it, neither into the log there nor by rotating it (whose ring would
// delete a file there), and says so once, naming the folder; the log lands
// again once the folder is its own.
TEST_F(LogGuardTest, AJunctionAtALogFolderIsNeverWrittenThrough)
{
    ASSERT_TRUE(setSetting("LogFileSize", "200"));
    std::string victim = makeVictim(path("victim"), 1000);
    ASSERT_FALSE(victim.empty());
    const std::map<std::string, std::string> victimFiles = filesIn(victim);
    struct {
        const char* what;
        bool plantedFirst;  // else swapped in after a first batch landed
        folder_refusal refusal;
    } rows[] = {
        {"planted before the first batch", true, folderLinkNotAdministrators},
        {"swapped in later", false, folderLeadsElsewhere},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::string folder = path(std::string("logs-") + (row.plantedFirst ? "first" : "later"));
        std::string logName = folder + "\\out.log";
        log_file writer;
        openLogFile(&writer, logName.c_str(), MSG_STDOUT_LOG_NOT_OPENED);
        if (row.plantedFirst) {
            ASSERT_TRUE(plantFolderLink(folder, victim));
        } else {
            ASSERT_TRUE(appendLogChunk(&writer, "mine\n", 5));
            ASSERT_TRUE(MoveFileA(folder.c_str(), (folder + "-moved").c_str()));
            ASSERT_TRUE(plantFolderLink(folder, victim));
        }
        size_t before = events().size();
        EXPECT_FALSE(appendLogChunk(&writer, "refused\n", 8));
        EXPECT_FALSE(appendLogChunk(&writer, "refused too\n", 12));
        EXPECT_TRUE(victimFiles == filesIn(victim)) << "written, renamed or deleted through the link";
        std::vector<recorded_event> raised = events();
        ASSERT_EQ(before + 2, raised.size());
        EXPECT_EQ(MSG_LOG_FOLDER_REFUSED, raised[before].id);
        EXPECT_EQ((std::vector<std::string>{folder, logName, folderRefusalText(row.refusal)}), raised[before].strings);
        EXPECT_EQ(idText(MSG_LOG_OUTPUT_DROPPED, logName, "8"),
                  idText(raised[before + 1].id, raised[before + 1].strings[0], raised[before + 1].strings.back()));
        // The folder its own again: the next batch lands.
        ASSERT_TRUE(removeFolderLink(folder));
        EXPECT_TRUE(directoryExists(victim));
        if (!row.plantedFirst) {
            ASSERT_TRUE(MoveFileA((folder + "-moved").c_str(), folder.c_str()));
        }
        EXPECT_TRUE(appendLogChunk(&writer, "kept\n", 5));
        EXPECT_EQ(row.plantedFirst ? "kept\n" : "mine\nkept\n", readFile(logName));
        EXPECT_EQ(idText(MSG_LOG_WRITTEN_AGAIN, logName, "20"), episodeEvents().back());
        endLogFile(&writer);
    }
    EXPECT_EQ(2u, eventsWithId(MSG_LOG_FOLDER_REFUSED).size());
    EXPECT_EQ(0u, eventsWithId(MSG_LOG_FILE_REFUSED).size());
    EXPECT_TRUE(victimFiles == filesIn(victim));
}

// The swap a rotation meets: the log's folder moved aside and a link to
// the victim planted in its place just before the rotation opens its first
// file to rename or delete it, after the attempt looked at the folder and
// the batch landed.
struct folder_swap {
    std::string folder;
    std::string victim;
    bool armed;
    bool done;
};
folder_swap pendingSwap;

HANDLE WINAPI swappingCreateFile(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                 DWORD disposition, DWORD flags, HANDLE templateFile)
{
    if (pendingSwap.armed && (access & DELETE) != 0) {
        pendingSwap.armed = false;
        pendingSwap.done = MoveFileA(pendingSwap.folder.c_str(), (pendingSwap.folder + "-moved").c_str()) &&
                    plantFolderLink(pendingSwap.folder, pendingSwap.victim);
    }
    return CreateFileA(name, access, share, security, disposition, flags, templateFile);
}

// A folder swapped for a link between the attempt's look at it and its
// rotation: neither the rename (into a free number) nor the deletion a full
// ring makes first acts in the folder the link leads to. The batch that
// landed stays, the rest of the output is dropped with the folder's event,
// once, and the rotation is made in the log's own folder once it is back.
TEST_F(LogGuardTest, TheRotationNeverActsThroughAFolderSwappedForALink)
{
    ASSERT_TRUE(setSetting("LogFileSize", "200"));
    // The rotation lists the log's own folder before the swap: the victim
    // needs only the file a full ring there would delete first.
    std::string victim = makeVictim(path("victim"), 5);
    ASSERT_FALSE(victim.empty());
    const std::map<std::string, std::string> victimFiles = filesIn(victim);
    win32.CreateFileA = swappingCreateFile;
    struct {
        const char* what;
        bool fullRing;
        const char* rotatedName;  // where the log goes once the folder is back
    } rows[] = {
        {"its rename", false, "out1.log"},
        {"the deletion of a full ring", true, "out5.log"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::string folder = path(std::string("logs-") + (row.fullRing ? "full" : "free"));
        std::string logName = folder + "\\out.log";
        ASSERT_TRUE(CreateDirectoryA(folder.c_str(), NULL));
        for (DWORD number = 1; row.fullRing && number <= 1000; number++) {
            ASSERT_TRUE(writeFile(folder + "\\out" + std::to_string(number) + ".log", "old\n"));
        }
        ASSERT_TRUE(setDword("CurrentOverwriteLog", 5));
        log_file writer;
        openLogFile(&writer, logName.c_str(), MSG_STDOUT_LOG_NOT_OPENED);
        size_t before = events().size();
        pendingSwap = {folder, victim, true, false};
        std::string text = lines("new", 0, 30000);
        EXPECT_FALSE(appendLogChunk(&writer, text.data(), (DWORD)text.size()));
        ASSERT_TRUE(pendingSwap.done);
        EXPECT_TRUE(victimFiles == filesIn(victim)) << "renamed or deleted through the link";
        std::string landed = text.substr(0, text.find('\n', 200 * 1024) + 1);
        EXPECT_TRUE(sameText(readFile(folder + "-moved\\out.log"), landed));
        std::vector<recorded_event> raised = events();
        ASSERT_EQ(before + 2, raised.size());
        EXPECT_EQ(MSG_LOG_FOLDER_REFUSED, raised[before].id);
        EXPECT_EQ((std::vector<std::string>{folder, logName, folderRefusalText(folderLeadsElsewhere)}),
                  raised[before].strings);
        EXPECT_EQ(MSG_LOG_OUTPUT_DROPPED, raised[before + 1].id);
        EXPECT_EQ(5, readDword("CurrentOverwriteLog"));

        // Back: the log over its limit is rotated in its own folder first.
        ASSERT_TRUE(removeFolderLink(folder));
        ASSERT_TRUE(MoveFileA((folder + "-moved").c_str(), folder.c_str()));
        EXPECT_TRUE(appendLogChunk(&writer, "kept\n", 5));
        EXPECT_EQ("kept\n", readFile(logName));
        EXPECT_TRUE(sameText(readFile(folder + "\\" + row.rotatedName), landed));
        EXPECT_EQ(MSG_LOG_WRITTEN_AGAIN, events().back().id);
        EXPECT_EQ(1u, eventsWithId(MSG_LOG_FOLDER_REFUSED).size() - (row.fullRing ? 1 : 0));
        endLogFile(&writer);
    }
    EXPECT_TRUE(victimFiles == filesIn(victim));
}

// Which log folders the service trusts by their security: owned by SYSTEM
// or the Administrators (an administrator's choice, whoever may write), or
// owned by the service's own account with no one else allowed to change
// them. Wine keeps no access lists of its own on files, so the descriptors
// are made here.
TEST(LogFolderSecurity, IsTrustedOnlyWhenNoUserCanChangeTheFolder)
{
    std::string own = ownSid();
    struct {
        std::string sddl;
        bool trusted;
    } rows[] = {
        {"O:BAD:(A;OICI;FA;;;BU)", true},                           // an administrator opened it on purpose
        {"O:SYD:P(A;OICI;FA;;;SY)", true},
        {"O:" + own + "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)", true},  // as the service makes them
        {"O:" + own + "D:P(A;OICI;FA;;;SY)(A;OICI;0x100002;;;BU)", false},             // users may add files
        {"O:" + own + "D:P(A;OICI;FA;;;SY)(A;OICI;0x40000;;;AU)", false},              // or change its access list
        {"O:" + own + "D:P(A;OICIIO;FA;;;BU)", true},                                  // only for what is made in it
        {"O:" + own, false},                                                           // no access list at all
        {"O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;SY)", false},                          // a user's own folder
    };
    for (const auto& row : rows) {
        PSECURITY_DESCRIPTOR descriptor = NULL;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(row.sddl.c_str(), SDDL_REVISION_1,
                                                                         &descriptor, NULL))
            << row.sddl;
        EXPECT_EQ(row.trusted, folderSecurityTrusted(descriptor)) << row.sddl;
        LocalFree(descriptor);
    }
}

}  // namespace
