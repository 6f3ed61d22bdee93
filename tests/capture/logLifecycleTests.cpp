// The logs' lifecycle beyond their size: the names of rotated files,
// rotations on request (control 201) and at the start, dated names with
// LogRotateAt, retention by age and size, and gzip archives that a crash
// between their steps leaves readable once.
#include <windows.h>

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "logTestSupport.h"
#include "win32Faults.h"
#include "capture/logArchive.h"
#include "capture/logCompression.h"
#include "capture/logNames.h"
#include "capture/logPathLock.h"
#include "capture/logRetention.h"
#include "capture/logRotation.h"
#include "capture/logTimedRotation.h"
#include "capture/logWriter.h"
#include "platform/eventLog.h"

namespace {

const ULONGLONG fileTimePerDay = 24ULL * 60 * 60 * 10000000;

ULONGLONG utcNow()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return ((ULONGLONG)now.dwHighDateTime << 32) | now.dwLowDateTime;
}

// Sets the file's last write time days before now.
bool age(const std::string& path, double days)
{
    ULONGLONG when = utcNow() - (ULONGLONG)(days * (double)fileTimePerDay);
    FILETIME time = {(DWORD)when, (DWORD)(when >> 32)};
    HANDLE file = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool set = SetFileTime(file, NULL, NULL, &time) != FALSE;
    CloseHandle(file);
    return set;
}

// What a gzip file holds, through zlib's own reader; "<unreadable>" when
// it is not one whole gzip stream.
std::string gunzip(const std::string& path)
{
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == NULL) {
        return "<unreadable>";
    }
    std::string text;
    char buffer[65536];
    int got = 0;
    while ((got = gzread(file, buffer, sizeof(buffer))) > 0) {
        text.append(buffer, (size_t)got);
    }
    int error = Z_OK;
    gzerror(file, &error);
    gzclose(file);
    return got < 0 || error != Z_OK ? "<unreadable>" : text;
}

std::vector<std::string> namesIn(const std::string& dir)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        std::string name = data.cFileName;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    } while (FindNextFileA(search, &data));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

std::string today()
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    char text[16];
    snprintf(text, sizeof(text), "%04u-%02u-%02u", now.wYear, now.wMonth, now.wDay);
    return text;
}

class LogLifecycleTest : public LogTest {
protected:
    void SetUp() override
    {
        LogTest::SetUp();
        installWin32Faults();
    }
    void TearDown() override
    {
        clearWin32Faults();
        LogTest::TearDown();
    }

    // Writes text into a stream's pipe and waits until its log holds size bytes.
    void feed(log_stream stream, const std::string& text, const std::string& logName, ULONGLONG size)
    {
        ASSERT_TRUE(writeAll(captureOf(stream)->pipeWrite, text));
        ASSERT_TRUE(waitForSize(path(logName), size));
    }

    // Waits until name exists in the test's folder.
    bool waitForFile(const std::string& name, DWORD timeoutMs = 30000)
    {
        ULONGLONG until = GetTickCount64() + timeoutMs;
        while (!fileExists(path(name))) {
            if (GetTickCount64() >= until) {
                return false;
            }
            Sleep(10);
        }
        return true;
    }
};

TEST(RotatedNames, AreTheLogsOwnAndNothingElse)
{
    struct {
        const char* fileName;
        bool rotated;
        rotated_kind kind;
        DWORD numberOrSequence;
        bool compressed;
    } rows[] = {
        {"main-out1.log", true, rotatedNumbered, 1, false},
        {"main-out1000.log.gz", true, rotatedNumbered, 1000, true},
        {"MAIN-OUT7.LOG", true, rotatedNumbered, 7, false},
        {"main-out.2024-03-10.log", true, rotatedDated, 0, false},
        {"main-out.2024-03-10.2.log.gz", true, rotatedDated, 2, true},
        // Look-alikes, other logs with a common prefix, the log itself.
        {"main-out.log", false, rotatedNumbered, 0, false},
        {"main-out1.log.bak", false, rotatedNumbered, 0, false},
        {"main-out12x.log", false, rotatedNumbered, 0, false},
        {"main-out01.log", false, rotatedNumbered, 0, false},
        {"main-out0.log", false, rotatedNumbered, 0, false},
        {"main-outer1.log", false, rotatedNumbered, 0, false},
        {"main-out-21.log", false, rotatedNumbered, 0, false},
        {"main-out1.log.gz.tmp", false, rotatedNumbered, 0, false},
        {"main-out12345678901.log", false, rotatedNumbered, 0, false},
        {"main-out.2024-13-10.log", false, rotatedNumbered, 0, false},
        {"main-out.2024-03-10.0.log", false, rotatedNumbered, 0, false},
        {"main-out.2024-03-10.log.zip", false, rotatedNumbered, 0, false},
        {"main-out.20240310.log", false, rotatedNumbered, 0, false},
    };
    for (const auto& row : rows) {
        rotated_name name;
        bool rotated = readRotatedName(row.fileName, "main-out", 8, &name);
        EXPECT_EQ(row.rotated, rotated) << row.fileName;
        if (rotated && row.rotated) {
            EXPECT_EQ(row.kind, name.kind) << row.fileName;
            EXPECT_EQ(row.numberOrSequence, row.kind == rotatedNumbered ? name.number : name.sequence) << row.fileName;
            EXPECT_EQ(row.compressed, name.compressed) << row.fileName;
        }
    }
    char name[260];
    SYSTEMTIME day = {};
    day.wYear = 2024;
    day.wMonth = 3;
    day.wDay = 10;
    ASSERT_TRUE(makeDatedLogName("C:\\srv.d\\logs\\main.txt", &day, 0, name));
    EXPECT_STREQ("C:\\srv.d\\logs\\main.2024-03-10.log", name);
    ASSERT_TRUE(makeDatedLogName("C:\\logs\\mainout", &day, 3, name));
    EXPECT_STREQ("C:\\logs\\mainout.2024-03-10.3.log", name);
}

TEST_F(LogLifecycleTest, ControlRotatesBothLogsOnceBetweenBatchesAndRefusesWithoutCapture)
{
    EXPECT_EQ((DWORD)ERROR_SERVICE_CANNOT_ACCEPT_CTRL, requestLogRotation());
    ASSERT_TRUE(setSetting("LogFileSize", "100000"));
    startCapture("out.log", "err.log");
    feed(stdoutStream, "before out\n", "out.log", 11);
    feed(stderrStream, "before err\n", "err.log", 11);
    EXPECT_EQ((DWORD)NO_ERROR, requestLogRotation());
    ASSERT_TRUE(waitForFile("out1.log"));
    ASSERT_TRUE(waitForFile("err1.log"));
    feed(stdoutStream, "after out\n", "out.log", 10);
    stopCapture();
    EXPECT_EQ((DWORD)ERROR_SERVICE_CANNOT_ACCEPT_CTRL, requestLogRotation());
    EXPECT_EQ("before out\n", readFile(path("out1.log")));
    EXPECT_EQ("after out\n", readFile(path("out.log")));
    EXPECT_EQ("before err\n", readFile(path("err1.log")));
    // The idle log rotated too; nothing new came for it.
    EXPECT_FALSE(fileExists(path("err.log")));
    EXPECT_EQ((std::vector<std::string>{"err1.log", "out.log", "out1.log"}), namesIn(dir));
}

TEST_F(LogLifecycleTest, BothStreamsInOneLogRotateOnceForOneRequest)
{
    ASSERT_TRUE(setSetting("LogFileSize", "100000"));
    startCapture("both.log", "both.log");
    feed(stdoutStream, "out\n", "both.log", 4);
    feed(stderrStream, "err\n", "both.log", 8);
    ASSERT_EQ((DWORD)NO_ERROR, requestLogRotation());
    ASSERT_TRUE(waitForFile("both1.log"));
    feed(stderrStream, "next\n", "both.log", 5);
    // A second request is a second rotation.
    ASSERT_EQ((DWORD)NO_ERROR, requestLogRotation());
    ASSERT_TRUE(waitForFile("both2.log"));
    stopCapture();
    EXPECT_EQ(8u, readFile(path("both1.log")).size());
    EXPECT_EQ("next\n", readFile(path("both2.log")));
    EXPECT_EQ((std::vector<std::string>{"both1.log", "both2.log"}), namesIn(dir));
}

TEST_F(LogLifecycleTest, AtTheStartThePreviousRunsLogRotatesAndAnEmptyOneDoesNot)
{
    ASSERT_TRUE(writeFile(path("out.log"), "previous run\n"));
    ASSERT_TRUE(writeFile(path("err.log"), ""));
    ASSERT_TRUE(setDword("LogRotateOnStart", 1));
    startCapture("out.log", "err.log");
    ASSERT_TRUE(waitForFile("out1.log"));
    feed(stdoutStream, "this run\n", "out.log", 9);
    stopCapture();
    EXPECT_EQ("previous run\n", readFile(path("out1.log")));
    EXPECT_EQ("this run\n", readFile(path("out.log")));
    EXPECT_EQ((std::vector<std::string>{"err.log", "out.log", "out1.log"}), namesIn(dir));
}

TEST_F(LogLifecycleTest, WithLogRotateAtRotatedFilesAreNamedForTheDayTheirOutputBegan)
{
    ASSERT_TRUE(setSetting("LogFileSize", "100000"));
    ASSERT_TRUE(setSetting("LogRotateAt", "03:00"));
    startCapture("out.log", "err.log");
    for (int round = 0; round < 3; round++) {
        std::string text = "round " + std::to_string(round) + "\n";
        feed(stdoutStream, text, "out.log", text.size());
        ASSERT_EQ((DWORD)NO_ERROR, requestLogRotation());
        std::string rotated = "out." + today() + (round == 0 ? std::string() : "." + std::to_string(round)) + ".log";
        ASSERT_TRUE(waitForFile(rotated)) << rotated;
        EXPECT_EQ(text, readFile(path(rotated)));
    }
    stopCapture();
    EXPECT_TRUE(eventsWithId(MSG_SETTING_INVALID).empty());
}

TEST_F(LogLifecycleTest, ANumberOrDayTakenByAnArchiveIsTaken)
{
    ASSERT_TRUE(writeFile(path("out.log"), "new\n"));
    ASSERT_TRUE(writeFile(path("out1.log.gz"), "archive"));
    refused_file refused;
    ASSERT_TRUE(rotateLog(path("out.log").c_str(), NULL, false, ringAtOverwritePosition, &refused));
    EXPECT_EQ("new\n", readFile(path("out2.log")));
    EXPECT_EQ("archive", readFile(path("out1.log.gz")));
}

// A round straight through pruneRotatedLogs, with the path's lock.
class LogRetentionTest : public LogLifecycleTest {
protected:
    log_path_lock lock;
    void SetUp() override
    {
        LogLifecycleTest::SetUp();
        clearLogPathLock(&lock);
        const char* failedCall = NULL;
        ASSERT_TRUE(openLogPathLock(&lock, path("main-out.log").c_str(), &failedCall));
    }
    void TearDown() override
    {
        closeLogPathLock(&lock);
        LogLifecycleTest::TearDown();
    }
    pruning_round prune(DWORD days, DWORD megabytes)
    {
        std::string live[2] = {path("main-out.log"), path("main-err.log")};
        const char* liveLogs[2] = {live[0].c_str(), live[1].c_str()};
        pruning_round round;
        pruneRotatedLogs(path("main-out.log").c_str(), &lock, {days, megabytes}, utcNow(), liveLogs, 2, &round);
        return round;
    }
    void make(const std::string& name, size_t size, double days)
    {
        ASSERT_TRUE(writeFile(path(name), std::string(size, 'x')));
        ASSERT_TRUE(age(path(name), days));
    }
};

TEST_F(LogRetentionTest, ByAgeOnlyTheOldFilesOfTheLogGoAndLookAlikesStay)
{
    for (const char* old : {"main-out1.log", "main-out2.log.gz", "main-out.2024-01-01.log", "main-out.log",
                            "main-out1.log.bak", "main-out12x.log", "main-outer1.log", "main-err1.log",
                            "main-out3.log.gz.tmp"}) {
        make(old, 100, 10);
    }
    make("main-out3.log", 100, 1);
    make("main-out.2024-01-02.1.log.gz", 100, 6.9);
    // A folder by a rotated name holds no output: never deleted.
    ASSERT_TRUE(CreateDirectoryA(path("main-out4.log").c_str(), NULL));
    pruning_round round = prune(7, 0);
    EXPECT_EQ(3, round.deleted);
    EXPECT_EQ(300u, round.freedBytes);
    EXPECT_EQ(0, round.kept);
    EXPECT_EQ((std::vector<std::string>{"main-err1.log", "main-out.2024-01-02.1.log.gz", "main-out.log",
                                        "main-out1.log.bak", "main-out12x.log", "main-out3.log", "main-out3.log.gz.tmp",
                                        "main-out4.log", "main-outer1.log"}),
              namesIn(dir));
}

TEST_F(LogRetentionTest, TheCapRemovesTheOldestFirstAndAHeldFileIsTriedAgain)
{
    const size_t size = 400 * 1024;
    for (int i = 1; i <= 5; i++) {
        make("main-out" + std::to_string(i) + ".log", size, 6 - i);  // 1 is the oldest
    }
    // The oldest is held open without delete sharing.
    HANDLE held = CreateFileA(path("main-out1.log").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    pruning_round round = prune(0, 1);
    // 2 MB against 1 MB: the held file still takes its room, so the next
    // oldest go until 800 KB are left beside it... and it.
    EXPECT_EQ(1, round.kept);
    EXPECT_EQ(path("main-out1.log"), std::string(round.firstKept));
    EXPECT_EQ(3, round.deleted);
    EXPECT_EQ((std::vector<std::string>{"main-out1.log", "main-out5.log"}), namesIn(dir));
    // Let go, it is the oldest again when the log is over its cap next.
    CloseHandle(held);
    make("main-out6.log", size, 0);
    round = prune(0, 1);
    EXPECT_EQ(1, round.deleted);
    EXPECT_EQ((std::vector<std::string>{"main-out5.log", "main-out6.log"}), namesIn(dir));
}

TEST_F(LogLifecycleTest, TheWorkerReportsAHeldFileOncePerEpisodeAndARoundThatDeleted)
{
    ASSERT_TRUE(setDword("LogRetentionDays", 3));
    for (int i = 1; i <= 3; i++) {
        ASSERT_TRUE(writeFile(path("out" + std::to_string(i) + ".log"), "old\n"));
        ASSERT_TRUE(age(path("out" + std::to_string(i) + ".log"), 5));
    }
    HANDLE held = CreateFileA(path("out1.log").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    startCapture("out.log", "err.log");
    ASSERT_TRUE(waitForLogArchivesIdle(30000));
    // Two more rounds while it is held: still one report.
    for (int i = 0; i < 2; i++) {
        handOverRotatedFile(path("out.log").c_str(), path("out9.log").c_str());
        ASSERT_TRUE(waitForLogArchivesIdle(30000));
    }
    CloseHandle(held);
    handOverRotatedFile(path("out.log").c_str(), path("out9.log").c_str());
    ASSERT_TRUE(waitForLogArchivesIdle(30000));
    stopCapture();
    EXPECT_EQ(1u, eventsWithId(MSG_LOG_PRUNE_REFUSED).size());
    std::vector<recorded_event> pruned = eventsWithId(MSG_LOG_PRUNED);
    ASSERT_EQ(2u, pruned.size());
    EXPECT_EQ("2", pruned[0].strings[1]);
    EXPECT_EQ("1", pruned[1].strings[1]);
    EXPECT_EQ("LogRetentionDays 3", pruned[0].strings[3]);
    EXPECT_TRUE(namesIn(dir).empty());
}

TEST_F(LogLifecycleTest, ACompressedFileHoldsExactlyThePlainBytes)
{
    std::string text = numberedLines(3000000);
    ASSERT_TRUE(writeFile(path("out1.log"), text));
    compression_result result;
    compressLogFile(path("out1.log").c_str(), NULL, &result);
    ASSERT_EQ(compressionDone, result.outcome) << result.failedCall << " " << result.error;
    EXPECT_EQ(text.size(), result.plainBytes);
    EXPECT_LT(result.compressedBytes * 5, result.plainBytes);
    EXPECT_EQ((std::vector<std::string>{"out1.log.gz"}), namesIn(dir));
    EXPECT_TRUE(sameText(gunzip(path("out1.log.gz")), text));
}

TEST_F(LogLifecycleTest, WithLogCompressEveryRotatedFileBecomesAnArchive)
{
    ASSERT_TRUE(setDword("LogCompress", 1));
    startCapture("out.log", "err.log");
    std::string text = numberedLines(700000);
    ASSERT_TRUE(writeAll(captureOf(stdoutStream)->pipeWrite, text));
    ASSERT_TRUE(waitForFile("out3.log.gz"));
    stopCapture();
    ASSERT_TRUE(waitForLogArchivesIdle(1000));
    std::string joined;
    for (const std::string& name : namesIn(dir)) {
        if (name != "out.log") {
            EXPECT_EQ(".gz", name.substr(name.size() - 3)) << name;
        }
    }
    for (int i = 1; fileExists(path("out" + std::to_string(i) + ".log.gz")); i++) {
        joined += gunzip(path("out" + std::to_string(i) + ".log.gz"));
    }
    EXPECT_TRUE(sameText(joined + readFile(path("out.log")), text));
}

// A crash between the compression's steps, played by the fault seam: the
// step fails and so does every deletion after it, as if the process had
// ended there. The next start's finishing leaves the bytes readable once.
TEST_F(LogLifecycleTest, ACrashBetweenTheCompressionsStepsLeavesTheBytesReadableOnce)
{
    struct {
        const char* step;
        call_fault* fault;
        LONG firstFailing;
        bool archiveStays;  // the crash came after the archive was whole
    } crashes[] = {
        {"a write of the archive", &writeFileFault, 1, false},
        {"the flush of the archive", &flushFault, 1, false},
        {"the archive's rename", &renameFault, 1, false},
        {"the plain file's deletion", &deleteFault, 1, true},
    };
    std::string text = numberedLines(2000000);
    for (const auto& crash : crashes) {
        SCOPED_TRACE(crash.step);
        std::string plain = path("out1.log");
        ASSERT_TRUE(writeFile(plain, text));
        // Each deletion fails from the crash on: the discarding too.
        armFault(&deleteFault, 1, 100, ERROR_ACCESS_DENIED);
        if (crash.fault != &deleteFault) {
            armFault(crash.fault, crash.firstFailing, 100, ERROR_DISK_FULL);
        }
        // A write that fails half way leaves part of the archive.
        writeFileFaultWrites = 1000;
        compression_result result;
        compressLogFile(plain.c_str(), NULL, &result);
        EXPECT_NE(compressionDone, result.outcome);
        installWin32Faults();
        finishCompressions(path("out.log").c_str());
        std::vector<std::string> names = namesIn(dir);
        ASSERT_EQ(1u, names.size()) << names[0] << " and more";
        if (crash.archiveStays) {
            EXPECT_EQ("out1.log.gz", names[0]);
            EXPECT_TRUE(sameText(gunzip(path("out1.log.gz")), text));
        } else {
            EXPECT_EQ("out1.log", names[0]);
            EXPECT_TRUE(sameText(readFile(plain), text));
        }
        DeleteFileA(path(names[0]).c_str());
    }
}

TEST_F(LogLifecycleTest, AWholeArchiveLeftUnderItsTemporaryNameIsFinishedAndAPartOneKept)
{
    std::string text = numberedLines(500000);
    ASSERT_TRUE(writeFile(path("out1.log"), text));
    compression_result result;
    compressLogFile(path("out1.log").c_str(), NULL, &result);
    ASSERT_EQ(compressionDone, result.outcome);
    ASSERT_TRUE(MoveFileA(path("out1.log.gz").c_str(), path("out1.log.gz.tmp").c_str()));
    // A second one cut short, with no plain file left: the only copy.
    std::string archive = readFile(path("out1.log.gz.tmp"));
    ASSERT_TRUE(writeFile(path("out2.log.gz.tmp"), archive.substr(0, archive.size() / 2)));
    finishCompressions(path("out.log").c_str());
    EXPECT_EQ((std::vector<std::string>{"out1.log.gz", "out2.log.gz.tmp"}), namesIn(dir));
    EXPECT_TRUE(sameText(gunzip(path("out1.log.gz")), text));
    EXPECT_EQ(1u, eventsWithId(MSG_LOG_COMPRESS_FAILED).size());
}

}  // namespace
