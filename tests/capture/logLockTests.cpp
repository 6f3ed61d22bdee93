// The lock of a log path and what its writers share beside it: one lock for
// every spelling of a file, named under the machine's secret, open to
// SYSTEM, the Administrators and services only, held by
// every writer for each append; the cut line of a shared log; the ring of a
// log that two services write.

#include <windows.h>

#include <aclapi.h>
#include <bcrypt.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <stdio.h>

#include <string>
#include <thread>
#include <vector>

#include "logTestSupport.h"
#include "win32Faults.h"
#include "capture/logFiles.h"
#include "capture/logPathLock.h"
#include "platform/eventLog.h"

namespace {

using LogLockTest = LogFileTest;

std::string sidText(PSID sid)
{
    char* text = NULL;
    std::string result = ConvertSidToStringSidA(sid, &text) ? text : "?";
    LocalFree(text);
    return result;
}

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

std::string lockName(const std::string& logPath)
{
    char name[128];
    return makeLogPathLockName(logPath.c_str(), false, name, sizeof name) ? name : "";
}

TEST(LogPathLockName, IsOneForEverySpellingOfAPath)
{
    struct {
        const char* path;
        bool same;  // as C:\logs\main.log
    } rows[] = {
        {"C:\\logs\\main.log", true},
        {"c:\\LOGS\\Main.LOG", true},
        {"C:\\logs\\.\\sub\\..\\main.log", true},
        {"\\\\?\\C:\\logs\\main.log", true},
        {"C:/logs/main.log", true},
        {"C:\\logs\\main.log.1", false},
        {"D:\\logs\\main.log", false},
    };
    std::string expected = lockName("C:\\logs\\main.log");
    ASSERT_EQ(0u, expected.find("Global\\"));
    for (const auto& row : rows) {
        EXPECT_EQ(row.same, lockName(row.path) == expected) << row.path;
    }
    char record[128];
    ASSERT_TRUE(makeLogPathLockName("C:\\logs\\main.log", true, record, sizeof record));
    EXPECT_NE(expected, record);
}

// Every writer of a path, in this process or any other, takes its lock for
// each append: while someone else holds it, nothing is written.
TEST_F(LogLockTest, NothingIsWrittenWhileThePathsLockIsHeld)
{
    HANDLE lock = CreateMutexA(NULL, TRUE, lockName(logPath).c_str());
    ASSERT_NE(lock, (HANDLE)NULL);
    bool landed = false;
    std::thread writer([&] { landed = append("after the lock\n"); });
    Sleep(500);
    EXPECT_FALSE(fileExists(logPath)) << "written while the lock was held";
    ReleaseMutex(lock);
    writer.join();
    CloseHandle(lock);
    EXPECT_TRUE(landed);
    EXPECT_EQ("after the lock\n", readFile(logPath));
    EXPECT_TRUE(events().empty());
}

// The lock and the record beside it admit SYSTEM, the Administrators,
// services (so a service under its own account, NT SERVICE\name or
// NetworkService, opens what another made) and the service's own account;
// no user can take the lock and stall the writers.
TEST_F(LogLockTest, TheLockAdmitsSystemAdministratorsAndServicesOnly)
{
    ASSERT_TRUE(append("x\n"));
    char recordName[128];
    ASSERT_TRUE(makeLogPathLockName(logPath.c_str(), true, recordName, sizeof recordName));
    HANDLE objects[] = {OpenMutexA(READ_CONTROL, FALSE, lockName(logPath).c_str()),
                        OpenFileMappingA(READ_CONTROL, FALSE, recordName)};
    std::vector<std::string> expected = {"S-1-5-18", "S-1-5-32-544", "S-1-5-6"};
    if (ownSid() != "S-1-5-18") {
        expected.push_back(ownSid());
    }
    for (HANDLE object : objects) {
        ASSERT_NE(object, (HANDLE)NULL);
        PACL dacl = NULL;
        PSECURITY_DESCRIPTOR descriptor = NULL;
        ASSERT_EQ(ERROR_SUCCESS, GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL,
                                                 &dacl, NULL, &descriptor));
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        GetSecurityDescriptorControl(descriptor, &control, &revision);
        EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing inherited";
        ASSERT_NE(dacl, (PACL)NULL);
        std::vector<std::string> granted;
        for (DWORD i = 0; i < dacl->AceCount; i++) {
            ACCESS_ALLOWED_ACE* ace = NULL;
            ASSERT_TRUE(GetAce(dacl, i, (void**)&ace));
            ASSERT_EQ(ACCESS_ALLOWED_ACE_TYPE, ace->Header.AceType);
            granted.push_back(sidText(&ace->SidStart));
        }
        EXPECT_EQ(expected, granted);
        LocalFree(descriptor);
        CloseHandle(object);
    }
}

// A local user who knows the log's path, but not the machine's secret
// (readable by SYSTEM, the Administrators and services only), cannot tell
// the lock's name, so cannot make the lock first and hold it: the name is
// the keyed hash of the file's name under that secret.
TEST_F(LogLockTest, TheLocksNameIsKeyedByTheMachinesSecret)
{
    std::string name = lockName(logPath);
    ASSERT_FALSE(name.empty());
    BYTE secret[64];
    DWORD size = sizeof secret;
    ASSERT_EQ(ERROR_SUCCESS, RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orva\\LogLocks", "NameSecret",
                                          RRF_RT_REG_BINARY, NULL, secret, &size));
    ASSERT_EQ(32u, size);
    std::string canonical = logPath;
    for (char& c : canonical) {
        c = (char)toupper((unsigned char)c);
    }
    std::wstring wide(canonical.begin(), canonical.end());
    for (bool right : {true, false}) {
        BYTE keyBytes[32];
        memcpy(keyBytes, secret, sizeof keyBytes);
        keyBytes[0] ^= right ? 0 : 1;
        BCRYPT_ALG_HANDLE algorithm = NULL;
        BCRYPT_HASH_HANDLE hash = NULL;
        BYTE digest[32];
        ASSERT_EQ(0, BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, NULL, BCRYPT_ALG_HANDLE_HMAC_FLAG));
        ASSERT_EQ(0, BCryptCreateHash(algorithm, &hash, NULL, 0, keyBytes, sizeof keyBytes, 0));
        ASSERT_EQ(0, BCryptHashData(hash, (PUCHAR)wide.data(), (ULONG)(wide.size() * sizeof(wchar_t)), 0));
        ASSERT_EQ(0, BCryptFinishHash(hash, digest, sizeof digest, 0));
        BCryptDestroyHash(hash);
        BCryptCloseAlgorithmProvider(algorithm, 0);
        char hex[33];
        for (int i = 0; i < 16; i++) {
            snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        }
        EXPECT_EQ(right, name == std::string("Global\\OrvaLogLock-") + hex) << name;
    }
}

// One file, one lock, however its path is spelt: its short (8.3) name, a
// trailing dot or space, another case, a folder's short name. Resolved by
// the system, not by the text.
TEST_F(LogLockTest, EverySpellingOfAnExistingLogSharesItsLock)
{
    ASSERT_TRUE(CreateDirectoryA(path("a long folder name").c_str(), NULL));
    std::string file = path("a long folder name\\a long log name.log");
    ASSERT_TRUE(writeFile(file, "x\n"));
    wchar_t shortLog[MAX_PATH];
    std::wstring wideLog(file.begin(), file.end());
    ASSERT_GT(GetShortPathNameW(wideLog.c_str(), shortLog, MAX_PATH), 0u);
    std::string shortSpelling;
    for (const wchar_t* p = shortLog; *p != 0; p++) {
        shortSpelling += (char)*p;
    }
    ASSERT_NE(file, shortSpelling);
    std::string upper = file;
    for (char& c : upper) {
        c = (char)toupper((unsigned char)c);
    }
    std::string expected = lockName(file);
    ASSERT_FALSE(expected.empty());
    for (const std::string& spelling : {shortSpelling, file + ".", file + " ", upper}) {
        EXPECT_EQ(expected, lockName(spelling)) << spelling;
    }
    EXPECT_NE(expected, lockName(path("a long folder name\\another.log")));
}

// Where the system has private namespaces (Windows; Wine has none, so the
// seam plays them): the lock lives in one that only a process at the
// service's integrity level can make, so no user makes it first, and that
// SYSTEM, the Administrators and services may open. One made meanwhile by
// another writer is opened; one that cannot be had fails the attempt,
// naming the call.
HANDLE WINAPI fakeCreateBoundary(LPCWSTR, ULONG);
BOOL WINAPI fakeAddSid(HANDLE*, PSID);
BOOL WINAPI fakeAddLabel(HANDLE*, PSID);
VOID WINAPI fakeDeleteBoundary(HANDLE) {}
HANDLE WINAPI fakeCreateNamespace(LPSECURITY_ATTRIBUTES, LPVOID, LPCWSTR);
HANDLE WINAPI fakeOpenNamespace(LPVOID, LPCWSTR);

std::vector<std::string> boundarySids;
std::string boundaryLabel;
std::string namespaceSecurity;
std::vector<std::string> namespaceCalls;
DWORD createNamespaceError = ERROR_ALREADY_EXISTS;

HANDLE WINAPI fakeCreateBoundary(LPCWSTR, ULONG)
{
    return (HANDLE)(ULONG_PTR)0x4242;
}

BOOL WINAPI fakeAddSid(HANDLE*, PSID sid)
{
    boundarySids.push_back(sidText(sid));
    return TRUE;
}

BOOL WINAPI fakeAddLabel(HANDLE*, PSID label)
{
    boundaryLabel = sidText(label);
    return TRUE;
}

HANDLE WINAPI fakeCreateNamespace(LPSECURITY_ATTRIBUTES security, LPVOID, LPCWSTR)
{
    namespaceCalls.push_back("create");
    char* text = NULL;
    ConvertSecurityDescriptorToStringSecurityDescriptorA(security->lpSecurityDescriptor, SDDL_REVISION_1,
                                                         DACL_SECURITY_INFORMATION, &text, NULL);
    namespaceSecurity = text != NULL ? text : "";
    LocalFree(text);
    SetLastError(createNamespaceError);
    return NULL;
}

HANDLE WINAPI fakeOpenNamespace(LPVOID, LPCWSTR)
{
    namespaceCalls.push_back("open");
    // Made by another writer between the first open and the create.
    if (namespaceCalls.size() == 3 && createNamespaceError == ERROR_ALREADY_EXISTS) {
        return (HANDLE)(ULONG_PTR)0x4343;
    }
    SetLastError(ERROR_PATH_NOT_FOUND);
    return NULL;
}

TEST_F(LogLockTest, WhereTheSystemHasThemTheLockLivesInAPrivateNamespaceOnlyServicesMake)
{
    resetLogLockNamespace();
    win32.CreateBoundaryDescriptorW = fakeCreateBoundary;
    win32.AddSIDToBoundaryDescriptor = fakeAddSid;
    win32.AddIntegrityLabelToBoundaryDescriptor = fakeAddLabel;
    win32.DeleteBoundaryDescriptor = fakeDeleteBoundary;
    win32.CreatePrivateNamespaceW = fakeCreateNamespace;
    win32.OpenPrivateNamespaceW = fakeOpenNamespace;
    char name[128];
    ASSERT_TRUE(makeLogPathLockName(logPath.c_str(), false, name, sizeof name));
    EXPECT_EQ(0u, std::string(name).find("OrvaLogLocks\\OrvaLogLock-")) << name;
    EXPECT_EQ((std::vector<std::string>{"open", "create", "open"}), namespaceCalls);
    EXPECT_EQ((std::vector<std::string>{"S-1-1-0"}), boundarySids);
    HANDLE token = NULL;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    BYTE room[sizeof(TOKEN_MANDATORY_LABEL) + SECURITY_MAX_SID_SIZE];
    DWORD length = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenIntegrityLevel, room, sizeof room, &length));
    CloseHandle(token);
    EXPECT_EQ(sidText(((TOKEN_MANDATORY_LABEL*)room)->Label.Sid), boundaryLabel) << "the process's own level";
    std::string expected = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;SU)";
    if (ownSid() != "S-1-5-18") {
        expected += "(A;;GA;;;" + ownSid() + ")";
    }
    EXPECT_EQ(expected, namespaceSecurity);

    // A namespace that cannot be had fails the attempt with its call's name.
    resetLogLockNamespace();
    namespaceCalls.clear();
    createNamespaceError = ERROR_ACCESS_DENIED;
    log_path_lock lock;
    const char* failedCall = NULL;
    EXPECT_FALSE(openLogPathLock(&lock, logPath.c_str(), &failedCall));
    EXPECT_STREQ("CreatePrivateNamespace", failedCall);
    EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, GetLastError());
    resetWin32Calls();
    resetLogLockNamespace();
}

// Slow: the budget (30 s) is spent once. A lock that someone holds past the
// budget never blocks the writer for longer: the chunk is dropped, counted
// and reported, and the next chunk after the lock is let go lands.
TEST_F(LogLockTest, ALockHeldPastTheBudgetCostsOneBudgetAndIsReported)
{
    // Held by this thread; the writer appends from another (a mutex lets
    // its owner in again).
    HANDLE lock = CreateMutexA(NULL, TRUE, lockName(logPath).c_str());
    ASSERT_NE(lock, (HANDLE)NULL);
    std::string chunk = lines("held", 0, 10);
    bool landed = true;
    DWORD tookMs = 0;
    std::thread writer([&] {
        DWORD began = GetTickCount();
        landed = append(chunk);
        tookMs = GetTickCount() - began;
    });
    writer.join();
    EXPECT_FALSE(landed);
    EXPECT_GE(tookMs, logWriteRetryLimitMs);
    ReleaseMutex(lock);
    CloseHandle(lock);
    std::thread later([&] { landed = append("free\n"); });
    later.join();
    EXPECT_TRUE(landed);
    EXPECT_EQ("free\n", readFile(logPath));
    char text[systemErrorTextSize];
    systemErrorText(WAIT_TIMEOUT, text, sizeof text);
    std::vector<std::string> expected = {
        idText(MSG_LOG_WRITE_FAILED, "WaitForSingleObject", "30"),
        idText(MSG_LOG_OUTPUT_DROPPED, logPath, std::to_string(chunk.size())),
        idText(MSG_LOG_WRITTEN_AGAIN, logPath, std::to_string(chunk.size())),
    };
    EXPECT_EQ(expected, episodeEvents());
    ASSERT_FALSE(events().empty());
    EXPECT_EQ(text, events()[0].strings[2]);
}

// Two writers of one log (two streams, or two services): a line one of them
// leaves open is continued only by the same writer, and only when nothing of
// its output was lost in between; anything else starts on a new line.
TEST_F(LogLockTest, ACutLineInASharedLogIsContinuedOnlyByItsOwnWriter)
{
    struct step {
        char who;  // 'A' or 'B': a writer; 'F': someone else appends to the file; '-': A's append is dropped
        const char* text;
    };
    struct {
        const char* what;
        std::vector<step> steps;
        std::string expected;
    } rows[] = {
        {"its own writer continues it", {{'A', "ab"}, {'A', "c\n"}}, "abc\n"},
        {"another writer's line comes between", {{'A', "ab"}, {'B', "x\n"}, {'A', "c\n"}}, "ab\nx\nc\n"},
        {"its own rest was lost", {{'A', "ab"}, {'-', "lost\n"}, {'A', "c\n"}}, "ab\nc\n"},
        {"the file changed behind the writers' backs", {{'A', "ab"}, {'F', "zz"}, {'A', "c\n"}}, "abzz\nc\n"},
        {"whole lines need nothing", {{'A', "a\n"}, {'B', "b\n"}, {'A', "c"}}, "a\nb\nc"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        DeleteFileA(logPath.c_str());
        log_file writers[2];
        for (log_file& writer : writers) {
            openLogFile(&writer, logPath.c_str(), MSG_STDOUT_LOG_NOT_OPENED);
        }
        for (const step& step : row.steps) {
            std::string text = step.text;
            if (step.who == 'F') {
                HANDLE file = CreateFileA(logPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                          OPEN_EXISTING, 0, NULL);
                ASSERT_NE(file, INVALID_HANDLE_VALUE);
                ASSERT_TRUE(writeAll(file, text));
                CloseHandle(file);
                continue;
            }
            armFault(&createFileFault, step.who == '-' ? 1 : 0, 1, ERROR_ACCESS_DENIED);
            appendLogChunk(&writers[step.who == 'B' ? 1 : 0], text.data(), (DWORD)text.size());
        }
        for (log_file& writer : writers) {
            endLogFile(&writer);
        }
        EXPECT_EQ(row.expected, readFile(logPath));
    }
}

// Two services write one log whose ring is full, as it is after a long run:
// each rotation replaces the numbered file written longest ago, whichever
// service rotates, and CurrentOverwriteLog names the slot after it. Files
// written last are never the ones replaced, so nothing of the run is lost.
TEST_F(LogLockTest, ASharedRingReplacesTheOldestNumberedFileFirst)
{
    ASSERT_TRUE(setSetting("LogFileSize", "200"));
    ASSERT_TRUE(setDword("CurrentOverwriteLog", 990));
    // Number 1 was written longest ago, 1000 last, all before this run.
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULONGLONG base = (((ULONGLONG)now.dwHighDateTime << 32) | now.dwLowDateTime) - 2000ULL * 60 * 10000000;
    for (DWORD number = 1; number <= 1000; number++) {
        std::string name = path("out" + std::to_string(number) + ".log");
        ASSERT_TRUE(writeFile(name, "old\n"));
        HANDLE file = CreateFileA(name.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        ULONGLONG written = base + (ULONGLONG)number * 60 * 10000000;
        FILETIME time = {(DWORD)written, (DWORD)(written >> 32)};
        ASSERT_TRUE(SetFileTime(file, NULL, NULL, &time));
        CloseHandle(file);
    }
    log_file services[2];
    const char* names[2] = {"OrvaLogTestFirst", "OrvaLogTestSecond"};
    std::string written[2];
    for (int i = 0; i < 2; i++) {
        openLogFile(&services[i], logPath.c_str(), MSG_STDOUT_LOG_NOT_OPENED);
        services[i].serviceName = names[i];
    }
    for (int round = 0; round < 100; round++) {
        int i = round % 2;
        std::string text = lines(i == 0 ? "first" : "second", round * 1000, 1000);
        ASSERT_TRUE(appendLogChunk(&services[i], text.data(), (DWORD)text.size()));
        written[i] += text;
    }
    for (log_file& service : services) {
        endLogFile(&service);
    }

    // The slots replaced are 1, 2, 3, ...: the oldest first.
    DWORD replaced = 0;
    while (readFile(path("out" + std::to_string(replaced + 1) + ".log")) != "old\n") {
        replaced++;
        ASSERT_LT(replaced, 1000u);
    }
    EXPECT_GE(replaced, 3u);
    for (DWORD number = replaced + 1; number <= 1000; number++) {
        EXPECT_EQ("old\n", readFile(path("out" + std::to_string(number) + ".log"))) << number;
    }
    EXPECT_EQ((long long)replaced + 1, readDword("CurrentOverwriteLog"));
    // Every line of both services, once and in order.
    std::string all;
    for (DWORD number = 1; number <= replaced; number++) {
        all += readFile(path("out" + std::to_string(number) + ".log"));
    }
    all += readFile(logPath);
    std::string got[2];
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\n', at);
        ASSERT_NE(std::string::npos, end);
        std::string line = all.substr(at, end + 1 - at);
        got[line.compare(0, 5, "first") == 0 ? 0 : 1] += line;
        at = end + 1;
    }
    EXPECT_TRUE(sameText(got[0], written[0]));
    EXPECT_TRUE(sameText(got[1], written[1]));
    EXPECT_TRUE(events().empty());
}

}  // namespace
