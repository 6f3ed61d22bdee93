// Rotation of full logs into numbered files and the overwrite ring, the
// directories of a log path, and sizes past 4 GiB.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logTestSupport.h"
#include "capture/logAppend.h"
#include "capture/logFiles.h"
#include "capture/logFolders.h"
#include "capture/logRotation.h"
#include "capture/logSetup.h"
#include "capture/logWriter.h"
#include "platform/eventLog.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"

namespace {

class LogRotationTest : public LogTest {
protected:
    refused_file refused;  // what a rotation would not touch

    std::string numbered(const std::string& stem, DWORD number) const
    {
        return path(stem + std::to_string(number) + ".log");
    }

    // Numbered files 1..last of stem, each holding its own name.
    void makeNumberedFiles(const std::string& stem, DWORD last)
    {
        for (DWORD number = 1; number <= last; number++) {
            ASSERT_TRUE(writeFile(numbered(stem, number), stem + std::to_string(number)));
        }
    }

    ULONGLONG totalSize(const std::vector<std::string>& names) const
    {
        ULONGLONG total = 0;
        for (const std::string& name : names) {
            total += fileSize(path(name));
        }
        return total;
    }
};

TEST(NumberedLogName, IsCutAtTheLastDotOfTheFileName)
{
    struct {
        const char* logPath;
        DWORD number;
        const char* expected;
    } rows[] = {
        {"C:\\srv\\logs\\main-out.log", 1, "C:\\srv\\logs\\main-out1.log"},
        {"C:\\srv\\logs\\main-out.log", 1000, "C:\\srv\\logs\\main-out1000.log"},
        {"C:\\srv\\logs\\mainout", 1, "C:\\srv\\logs\\mainout1.log"},
        {"C:\\srv\\logs\\main.txt", 2, "C:\\srv\\logs\\main2.log"},
        {"C:\\srv.d\\logs\\mainout", 1, "C:\\srv.d\\logs\\mainout1.log"},
        {"C:\\srv\\a.b.c", 0, "C:\\srv\\a.b0.log"},
        {"mainout", 4294967295u, "mainout4294967295.log"},
    };
    for (const auto& row : rows) {
        char name[contextStringSize];
        EXPECT_TRUE(makeNumberedLogName(row.logPath, row.number, name)) << row.logPath;
        EXPECT_STREQ(name, row.expected);
    }
    // Names that would not fit are refused, never cut.
    std::string longPath = "C:\\" + std::string(250, 'x') + ".log";
    char name[contextStringSize];
    EXPECT_TRUE(makeNumberedLogName(longPath.c_str(), 1, name));
    EXPECT_FALSE(makeNumberedLogName(longPath.c_str(), 4294967295u, name));
    EXPECT_STREQ(name, "");
}

// 13 pieces of 50 KB with LogFileSize at 200: a file of exactly 200 KB (four
// pieces) stays; the next piece's first line takes it past the limit, and
// it is rotated there, so each numbered file ends at the first line end past
// the limit. The numbered files and the log together hold every byte once
// and in order.
TEST_F(LogRotationTest, FullLogsRotateIntoNumberedFiles)
{
    ASSERT_TRUE(setSetting("LogFileSize", "200"));
    startCapture();
    const size_t piece = 51200;
    const size_t limit = 200 * 1024;
    std::string text = numberedLines(13 * piece);
    std::vector<std::string> names = {"out.log", "out1.log", "out2.log", "out3.log", "out4.log"};
    for (size_t at = 0; at < text.size(); at += piece) {
        ASSERT_TRUE(writeAll(captureOf(stdoutStream)->pipeWrite, text.substr(at, piece)));
        DWORD start = GetTickCount();
        while (totalSize(names) < at + piece) {
            ASSERT_LT(GetTickCount() - start, 30000u);
            Sleep(10);
        }
    }
    stopCapture();
    size_t from = 0;
    for (const char* name : {"out1.log", "out2.log", "out3.log"}) {
        size_t cut = text.find('\n', from + limit) + 1;
        EXPECT_EQ(cut - from, limit + 64) << name;
        EXPECT_TRUE(sameText(readFile(path(name)), text.substr(from, cut - from))) << name;
        from = cut;
    }
    EXPECT_TRUE(sameText(readFile(path("out.log")), text.substr(from)));
    EXPECT_FALSE(fileExists(path("out4.log")));
}

// However large a batch, a rotated log ends at the first line end past the
// limit; a line longer than logRotationSlack is cut at that bound. So no
// rotated log outgrows LogFileSize by more than the slack.
TEST_F(LogRotationTest, RotatedLogsOutgrowTheLimitByTheSlackAtMost)
{
    ASSERT_TRUE(setSetting("LogFileSize", "200"));
    const ULONGLONG limit = 200 * 1024;
    std::string longLine(300 * 1024, 'x');
    std::string text = numberedLines(1 << 20) + longLine + "\n" + numberedLines(100000);
    std::string logPath = path("out.log");
    log_file log;
    openLogFile(&log, logPath.c_str(), MSG_STDOUT_LOG_NOT_OPENED);
    ASSERT_TRUE(appendLogChunk(&log, text.data(), (DWORD)text.size()));
    endLogFile(&log);

    std::string all;
    bool cutAtTheBound = false;
    DWORD number = 1;
    for (; fileExists(numbered("out", number)); number++) {
        std::string part = readFile(numbered("out", number));
        EXPECT_GT(part.size(), limit) << number;
        EXPECT_LE(part.size(), limit + logRotationSlack) << number;
        cutAtTheBound = cutAtTheBound || part.size() == limit + logRotationSlack;
        if (part.size() < limit + logRotationSlack) {
            EXPECT_EQ('\n', part.back()) << number;
        }
        all += part;
    }
    EXPECT_GE(number, 7u);
    EXPECT_TRUE(cutAtTheBound) << "the long line was cut at the bound";
    all += readFile(path("out.log"));
    EXPECT_TRUE(sameText(all, text));
    EXPECT_TRUE(events().empty());
}

TEST_F(LogRotationTest, FirstFreeNumberIsTaken)
{
    ASSERT_TRUE(writeFile(path("out2.log"), "two"));
    ASSERT_TRUE(writeFile(path("out.log"), "log"));
    rotateLog(path("out.log").c_str(), NULL, false, ringAtOverwritePosition, &refused);
    EXPECT_EQ(readFile(path("out1.log")), "log");
    EXPECT_EQ(readFile(path("out2.log")), "two");
    EXPECT_FALSE(fileExists(path("out.log")));
    EXPECT_EQ(readDword("CurrentOverwriteLog"), -1);
}

TEST_F(LogRotationTest, NamesWithoutADotOrWithAnotherExtension)
{
    ASSERT_TRUE(CreateDirectoryA(path("srv.d").c_str(), NULL));
    struct {
        std::string log;
        std::string first;
    } rows[] = {
        {"mainout", "mainout1.log"},
        {"main.txt", "main1.log"},
        {"srv.d\\mainout", "srv.d\\mainout1.log"},
    };
    for (const auto& row : rows) {
        ASSERT_TRUE(writeFile(path(row.log), row.log));
        rotateLog(path(row.log).c_str(), NULL, false, ringAtOverwritePosition, &refused);
        EXPECT_EQ(readFile(path(row.first)), row.log);
        EXPECT_FALSE(fileExists(path(row.log)));
    }
}

// Every number up to the limit (the minimum, 1000) taken: the log replaces
// the numbered file at CurrentOverwriteLog, which then moves on; both logs
// share the one position.
TEST_F(LogRotationTest, RingOverwritesTheCurrentSlotAndAdvancesIt)
{
    makeNumberedFiles("out", 1000);
    makeNumberedFiles("err", 1000);
    struct {
        const char* log;
        long long position;  // -1: no value
        DWORD slot;
        DWORD next;
    } rows[] = {
        {"out", -1, 1, 2},   // absent reads as 1
        {"err", 2, 2, 3},    // standard error, same ring position
        {"out", 1000, 1000, 1},
        {"out", 0, 0, 1},    // out of range: used once, then 1
        {"err", 1500, 1500, 1},
    };
    for (const auto& row : rows) {
        if (row.position < 0) {
            deleteSetting("CurrentOverwriteLog");
        } else {
            ASSERT_TRUE(setDword("CurrentOverwriteLog", (DWORD)row.position));
        }
        std::string log = path(std::string(row.log) + ".log");
        std::string content = std::string("new ") + row.log + std::to_string(row.slot);
        ASSERT_TRUE(writeFile(log, content));
        rotateLog(log.c_str(), NULL, false, ringAtOverwritePosition, &refused);
        EXPECT_FALSE(fileExists(log));
        EXPECT_EQ(readFile(numbered(row.log, row.slot)), content);
        EXPECT_EQ(readDword("CurrentOverwriteLog"), (long long)row.next);
    }
    // The other log's numbered files were left alone.
    EXPECT_EQ(readFile(numbered("out", 2)), "out2");
    EXPECT_EQ(readFile(numbered("err", 1)), "err1");
    EXPECT_EQ(readFile(numbered("err", 1000)), "err1000");
}

TEST_F(LogRotationTest, RotationReturnsWhenTheLogCannotBeRenamed)
{
    makeNumberedFiles("out", 2);
    ASSERT_TRUE(writeFile(path("out.log"), "held"));
    // Held open without delete sharing, as by a process that inherited it.
    HANDLE held = CreateFileA(path("out.log").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, 0, NULL);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    rotateLog(path("out.log").c_str(), NULL, false, ringAtOverwritePosition, &refused);
    CloseHandle(held);
    EXPECT_EQ(readFile(path("out.log")), "held");
    EXPECT_EQ(readFile(numbered("out", 1)), "out1");
    EXPECT_EQ(readFile(numbered("out", 2)), "out2");
    EXPECT_FALSE(fileExists(numbered("out", 3)));
    EXPECT_EQ(readDword("CurrentOverwriteLog"), -1);

    // A log removed by someone else meanwhile.
    ASSERT_TRUE(DeleteFileA(path("out.log").c_str()));
    rotateLog(path("out.log").c_str(), NULL, false, ringAtOverwritePosition, &refused);
    EXPECT_FALSE(fileExists(numbered("out", 3)));
}

TEST_F(LogRotationTest, RotationReturnsWhenNoSlotOfTheRingCanBeFreed)
{
    // Directories under every numbered name: none can be deleted or replaced.
    for (DWORD number = 1; number <= 1000; number++) {
        ASSERT_TRUE(CreateDirectoryA(numbered("out", number).c_str(), NULL));
    }
    ASSERT_TRUE(setDword("CurrentOverwriteLog", 7));
    ASSERT_TRUE(writeFile(path("out.log"), "stays"));
    rotateLog(path("out.log").c_str(), NULL, false, ringAtOverwritePosition, &refused);
    EXPECT_EQ(readFile(path("out.log")), "stays");
    // One full turn of the ring.
    EXPECT_EQ(readDword("CurrentOverwriteLog"), 7);
    EXPECT_TRUE(directoryExists(numbered("out", 7)));
}

TEST_F(LogRotationTest, ParentDirectoriesAreMadeOrTheFailureIsReported)
{
    // Made when missing, accepted when present; the file itself is never made.
    std::string nested = path("a\\b\\c.log");
    EXPECT_TRUE(createParentDirectories(nested.c_str()));
    EXPECT_TRUE(directoryExists(path("a\\b")));
    EXPECT_FALSE(fileExists(nested));
    EXPECT_FALSE(directoryExists(nested));
    EXPECT_TRUE(createParentDirectories(nested.c_str()));
    // A path ending in a backslash: every directory on it.
    EXPECT_TRUE(createParentDirectories(path("p\\q\\").c_str()));
    EXPECT_TRUE(directoryExists(path("p\\q")));
    EXPECT_TRUE(events().empty());

    // A file where a directory should be.
    ASSERT_TRUE(writeFile(path("file.txt"), "x"));
    std::string blocked = path("file.txt\\sub\\x.log");
    EXPECT_FALSE(createParentDirectories(blocked.c_str()));
    std::vector<recorded_event> found = eventsWithId(MSG_LOG_DIRECTORY_NOT_CREATED);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, 0x80010200u);
    EXPECT_EQ(found[0].type, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(found[0].strings, (std::vector<std::string>{path("file.txt\\sub"), blocked}));
}

TEST_F(LogRotationTest, ChunkForAPathWhoseDirectoryCannotBeMadeIsDropped)
{
    ASSERT_TRUE(writeFile(path("file.txt"), "x"));
    startCapture("file.txt\\sub\\out.log", "err.log");
    ASSERT_TRUE(writeAll(captureOf(stdoutStream)->pipeWrite, "dropped\n"));
    ASSERT_TRUE(writeAll(captureOf(stderrStream)->pipeWrite, "kept\n"));
    stopCapture();
    EXPECT_EQ(eventsWithId(MSG_LOG_DIRECTORY_NOT_CREATED).size(), 1u);
    EXPECT_TRUE(eventsWithId(MSG_STDOUT_LOG_NOT_OPENED).empty());
    EXPECT_EQ(readFile(path("err.log")), "kept\n");
}

// LogFileSize of 4 GiB: the limit is 2^32 bytes, not 0.
TEST_F(LogRotationTest, LimitOfFourGibibytesMeansWhatItSays)
{
    ASSERT_TRUE(setSetting("LogFileSize", "4194304"));
    startCapture();
    ASSERT_TRUE(writeAll(captureOf(stdoutStream)->pipeWrite, numberedLines(300000)));
    stopCapture();
    EXPECT_EQ(fileSize(path("out.log")), 300000u);
    EXPECT_FALSE(fileExists(path("out1.log")));
}

// A log past 4 GiB (sparse) under a limit past 4 GiB is appended to at its
// end and rotated by its whole size, at the first line end past the limit.
TEST_F(LogRotationTest, LogPastFourGibibytesIsAppendedAtItsEndAndRotated)
{
    const LONGLONG big = (4LL << 30) + 100;
    ASSERT_TRUE(setSetting("LogFileSize", "4194305"));  // 4 GiB + 1 KiB
    HANDLE file = CreateFileA(path("out.log").c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER end;
    end.QuadPart = big - 1;
    ASSERT_TRUE(SetFilePointerEx(file, end, NULL, FILE_BEGIN));
    ASSERT_TRUE(writeAll(file, "\n"));  // its last line ends
    CloseHandle(file);
    end.QuadPart = big;

    startCapture();
    std::string text = numberedLines(2048);
    ASSERT_TRUE(writeAll(captureOf(stdoutStream)->pipeWrite, text));
    stopCapture();
    // 924 bytes were left below the limit: the 15th line ends past it.
    const size_t kept = 15 * 64;
    EXPECT_EQ(fileSize(path("out1.log")), (ULONGLONG)big + kept);
    EXPECT_EQ(readFile(path("out.log")), text.substr(kept));
    file = CreateFileA(path("out1.log").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFilePointerEx(file, end, NULL, FILE_BEGIN));
    char tail[kept] = {0};
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(file, tail, sizeof tail, &got, NULL));
    CloseHandle(file);
    EXPECT_EQ(std::string(tail, got), text.substr(0, kept));
}

}  // namespace
