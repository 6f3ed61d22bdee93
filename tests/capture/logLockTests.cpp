// The lock of a log path and what its writers share beside it: one lock for
// every spelling of a path, open to SYSTEM and Administrators only, held by
// every writer for each append; the cut line of a shared log; the ring of a
// log that two services write.

#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>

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

// The lock and the record beside it admit SYSTEM and Administrators only, so
// no reader of the log can take the lock and stall the writers.
TEST_F(LogLockTest, TheLockAdmitsSystemAndAdministratorsOnly)
{
    ASSERT_TRUE(append("x\n"));
    char recordName[128];
    ASSERT_TRUE(makeLogPathLockName(logPath.c_str(), true, recordName, sizeof recordName));
    HANDLE objects[] = {OpenMutexA(READ_CONTROL, FALSE, lockName(logPath).c_str()),
                        OpenFileMappingA(READ_CONTROL, FALSE, recordName)};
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
        std::vector<WELL_KNOWN_SID_TYPE> granted;
        for (DWORD i = 0; i < dacl->AceCount; i++) {
            ACCESS_ALLOWED_ACE* ace = NULL;
            ASSERT_TRUE(GetAce(dacl, i, (void**)&ace));
            ASSERT_EQ(ACCESS_ALLOWED_ACE_TYPE, ace->Header.AceType);
            PSID sid = &ace->SidStart;
            granted.push_back(IsWellKnownSid(sid, WinLocalSystemSid)           ? WinLocalSystemSid
                              : IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ? WinBuiltinAdministratorsSid
                                                                                 : WinNullSid);
        }
        EXPECT_EQ((std::vector<WELL_KNOWN_SID_TYPE>{WinLocalSystemSid, WinBuiltinAdministratorsSid}), granted);
        LocalFree(descriptor);
        CloseHandle(object);
    }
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
