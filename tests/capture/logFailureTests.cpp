// Appends to a log that fails, through the fault seam, and two writers of
// one log: no byte is written twice or torn, what is dropped is counted
// exactly, and each episode raises a handful of events however long it lasts.

#include <windows.h>

#include <gtest/gtest.h>

#include <limits.h>
#include <stdio.h>

#include <string>
#include <thread>
#include <vector>

#include "logTestSupport.h"
#include "win32Faults.h"
#include "capture/logFiles.h"
#include "capture/logFolders.h"
#include "platform/eventLog.h"
#include "platform/serviceContext.h"

namespace {

// One log written through its own log_file, with the fault seam in place.
using LogFailureTest = LogFileTest;

// The lines of a log that both streams share, sorted back by their tag
// ("out..." or anything else); false when the last line is torn.
testing::AssertionResult splitStreams(const std::string& text, std::string* out, std::string* err)
{
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            return testing::AssertionFailure() << "a torn last line";
        }
        std::string line = text.substr(at, end + 1 - at);
        (line.compare(0, 3, "out") == 0 ? *out : *err) += line;
        at = end + 1;
    }
    return testing::AssertionSuccess();
}

TEST_F(LogFailureTest, AFullDiskForAWhileLosesNothingAndSaysSoTwice)
{
    // The first failing write takes 10 bytes of the chunk: they are cut back,
    // and the chunk lands whole once.
    writeFileFaultWrites = 10;
    armFault(&writeFileFault, 1, 5, ERROR_DISK_FULL);
    std::string chunk = lines("a", 0, 100);
    EXPECT_TRUE(append(chunk));
    EXPECT_TRUE(append(lines("a", 100, 10)));
    EXPECT_TRUE(sameText(readFile(logPath), lines("a", 0, 110)));
    std::vector<std::string> expected = {
        idText(MSG_LOG_WRITE_FAILED, "WriteFile", "30"),
        idText(MSG_LOG_WRITTEN_AGAIN, logPath, "0"),
    };
    EXPECT_EQ(expected, episodeEvents());
}

TEST_F(LogFailureTest, AFlushThatFailsIsRetriedAndReportedOnce)
{
    armFault(&flushFault, 1, 3, ERROR_NETNAME_DELETED);
    EXPECT_TRUE(append(lines("f", 0, 10)));
    EXPECT_TRUE(sameText(readFile(logPath), lines("f", 0, 10)));
    std::vector<std::string> expected = {
        idText(MSG_LOG_WRITE_FAILED, "FlushFileBuffers", "30"),
        idText(MSG_LOG_WRITTEN_AGAIN, logPath, "0"),
    };
    EXPECT_EQ(expected, episodeEvents());
}

// Failures that pass within the budget, through the fault seam: each is
// retried, the chunk lands once and whole, and the episode raises two
// events. When the cut back of a write cut short fails too, what the write
// took stays, ended by a line end, so the chunk still starts a line.
TEST_F(LogFailureTest, PassingFailuresAreRetriedAndTheChunkLandsWhole)
{
    struct {
        const char* what;
        call_fault* fault;
        LONG count;
        DWORD error;
        const char* call;  // as the event names it
        bool cutBackFails;
    } rows[] = {
        {"sharing violation on open", &createFileFault, 5, ERROR_SHARING_VIOLATION, "CreateFile", false},
        {"lock violation on open", &createFileFault, 2, ERROR_LOCK_VIOLATION, "CreateFile", false},
        {"the path's lock cannot be made", &createMutexFault, 3, ERROR_ACCESS_DENIED, "CreateMutex", false},
        {"a write refused for a reader's lock", &writeFileFault, 4, ERROR_LOCK_VIOLATION, "WriteFile", false},
        {"a write cut short that cannot be cut back", &writeFileFault, 1, ERROR_DISK_FULL, "WriteFile", true},
    };
    std::string chunk = lines("a", 0, 100);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A log_file of its own: the path's lock is made at its first append.
        endLogFile(&log);
        DeleteFileA(logPath.c_str());
        openLogFile(&log, logPath.c_str(), MSG_STDOUT_LOG_NOT_OPENED);
        size_t eventsBefore = events().size();
        writeFileFaultWrites = 10;
        armFault(row.fault, 1, row.count, row.error);
        armFault(&truncateFault, row.cutBackFails ? 1 : 0, 1, ERROR_ACCESS_DENIED);
        EXPECT_TRUE(append(chunk));
        armFault(row.fault, 0, 0, 0);
        std::string expected = row.cutBackFails ? chunk.substr(0, 10) + "\n" + chunk : chunk;
        EXPECT_TRUE(sameText(readFile(logPath), expected));
        std::vector<std::string> raised = episodeEvents();
        raised.erase(raised.begin(), raised.begin() + (long)eventsBefore);
        std::vector<std::string> episode = {
            idText(MSG_LOG_WRITE_FAILED, row.call, "30"),
            idText(MSG_LOG_WRITTEN_AGAIN, logPath, "0"),
        };
        EXPECT_EQ(episode, raised);
    }
}

// A log that another program holds open without sharing (an editor, a
// backup): the append is tried again within the budget and lands once the
// program lets go.
TEST_F(LogFailureTest, ALogHeldWithoutSharingIsWrittenOnceItIsLetGo)
{
    ASSERT_TRUE(writeFile(logPath, "before\n"));
    HANDLE held = CreateFileA(logPath.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::string chunk = lines("h", 0, 50);
    bool landed = false;
    std::thread writer([&] { landed = append(chunk); });
    DWORD start = GetTickCount();
    while (events().empty() && GetTickCount() - start < 30000) {
        Sleep(10);
    }
    EXPECT_FALSE(events().empty()) << "the refused open was reported";
    CloseHandle(held);
    writer.join();
    EXPECT_TRUE(landed);
    EXPECT_EQ("before\n" + chunk, readFile(logPath));
    char text[systemErrorTextSize];
    systemErrorText(ERROR_SHARING_VIOLATION, text, sizeof text);
    ASSERT_EQ(2u, events().size());
    EXPECT_EQ((std::vector<std::string>{"CreateFile", logPath, text, "30"}), events()[0].strings);
    EXPECT_EQ(idText(MSG_LOG_WRITTEN_AGAIN, logPath, "0"), episodeEvents()[1]);
}

TEST_F(LogFailureTest, ALogThatCannotBeOpenedForManyChunksRaisesThreeEvents)
{
    armFault(&createFileFault, 1, 50, ERROR_ACCESS_DENIED);
    size_t dropped = 0;
    for (int i = 0; i < 50; i++) {
        std::string chunk = lines("lost", i * 3, 3);
        dropped += chunk.size();
        EXPECT_FALSE(append(chunk));
    }
    EXPECT_TRUE(append("kept\n"));
    EXPECT_EQ("kept\n", readFile(logPath));
    std::vector<std::string> expected = {
        idText(MSG_STDOUT_LOG_NOT_OPENED, serviceContext.serverName, logPath),
        idText(MSG_LOG_OUTPUT_DROPPED, logPath, std::to_string(lines("lost", 0, 3).size())),
        idText(MSG_LOG_WRITTEN_AGAIN, logPath, std::to_string(dropped)),
    };
    EXPECT_EQ(expected, episodeEvents());
}

// Slow: the retry budget (30 s) is spent once. The chunk that could not be
// written within it is dropped whole (what its failing write took is cut
// back); past the budget each chunk is tried once and dropped, so a failure
// that lasts never slows the writer, until one lands and the episode's end
// tells the total.
TEST_F(LogFailureTest, AFailureThatOutlastsTheBudgetDropsWholeChunksEachTriedOnce)
{
    writeFileFaultWrites = 7;  // "a 0\na 1" of the chunk reaches the file, and is cut back
    armFault(&writeFileFault, 1, LONG_MAX / 2, ERROR_DISK_FULL);
    std::string chunk = lines("a", 0, 100);
    DWORD began = GetTickCount();
    EXPECT_FALSE(append(chunk));
    DWORD tookMs = GetTickCount() - began;
    EXPECT_GE(tookMs, logWriteRetryLimitMs) << "the bytes were kept for the whole budget";
    size_t dropped = chunk.size();
    LONG writesBefore = writeFileFault.calls;
    for (int i = 0; i < 20; i++) {
        std::string later = lines("c", i * 3, 3);
        EXPECT_FALSE(append(later));
        dropped += later.size();
    }
    EXPECT_EQ(20, writeFileFault.calls - writesBefore) << "past the budget, each chunk is tried once";
    armFault(&writeFileFault, 0, 0, 0);
    EXPECT_TRUE(append(lines("b", 0, 2)));

    EXPECT_TRUE(sameText(readFile(logPath), lines("b", 0, 2))) << "nothing of a dropped chunk stays";
    std::vector<std::string> expected = {
        idText(MSG_LOG_WRITE_FAILED, "WriteFile", "30"),
        idText(MSG_LOG_OUTPUT_DROPPED, logPath, std::to_string(chunk.size())),
        idText(MSG_LOG_WRITTEN_AGAIN, logPath, std::to_string(dropped)),
    };
    EXPECT_EQ(expected, episodeEvents());
}

// Two writers of one file (both streams in one log, or two services): each
// chunk lands whole and nothing is overwritten.
TEST_F(LogFailureTest, TwoWritersOfOneLogKeepEveryLineWhole)
{
    ASSERT_TRUE(setSetting("LogFileSize", "100000"));
    const int chunks = 4000;
    auto writer = [this](const char* tag) {
        log_file own;
        openLogFile(&own, logPath.c_str(), MSG_STDOUT_LOG_NOT_OPENED);
        for (int i = 0; i < chunks; i++) {
            // Chunks of 1 to 7 lines of different lengths.
            int count = 1 + i % 7;
            std::string text = lines(tag, i * 10, count);
            appendLogChunk(&own, text.data(), (DWORD)text.size());
        }
        endLogFile(&own);
    };
    clearWin32Faults();
    std::thread out(writer, "out");
    std::thread err(writer, "err");
    out.join();
    err.join();

    std::string expectedOut;
    std::string expectedErr;
    for (int i = 0; i < chunks; i++) {
        expectedOut += lines("out", i * 10, 1 + i % 7);
        expectedErr += lines("err", i * 10, 1 + i % 7);
    }
    std::string gotOut;
    std::string gotErr;
    std::string text = readFile(logPath);
    ASSERT_TRUE(splitStreams(text, &gotOut, &gotErr));
    EXPECT_TRUE(sameText(gotOut, expectedOut));
    EXPECT_TRUE(sameText(gotErr, expectedErr));
    EXPECT_EQ(expectedOut.size() + expectedErr.size(), text.size());
    EXPECT_TRUE(events().empty());
}

// The disk holds the writers up for a moment, the pipes fill, and reads of
// a whole buffer end in the middle of a line whose rest is still in the
// pipe. With both streams in one file, the other stream's chunk must not
// land between the two halves.
TEST_F(LogFailureTest, ReadsCutByAFullPipeStillLeaveWholeLinesInASharedLog)
{
    ASSERT_TRUE(setSetting("LogFileSize", "100000"));
    startCapture("both.log", "both.log");
    armFault(&writeFileFault, 1, 6, ERROR_DISK_FULL);  // some 600 ms in all
    const std::string pad(90, '.');
    std::string out = lines(("out" + pad).c_str(), 0, 40000);
    std::string err = lines(("err" + pad).c_str(), 0, 40000);
    std::thread outServer([&] { writeAll(captureOf(stdoutStream)->pipeWrite, out); });
    std::thread errServer([&] { writeAll(captureOf(stderrStream)->pipeWrite, err); });
    outServer.join();
    errServer.join();
    ASSERT_TRUE(waitForSize(path("both.log"), out.size() + err.size()));
    stopCapture();

    std::string gotOut;
    std::string gotErr;
    ASSERT_TRUE(splitStreams(readFile(path("both.log")), &gotOut, &gotErr));
    EXPECT_TRUE(sameText(gotOut, out));
    EXPECT_TRUE(sameText(gotErr, err));
}

// A rename refused for a moment (a reader that lets go at once) is tried
// again; one refused for longer is reported once, each later chunk tries it
// once without waiting, the log keeps everything and is rotated by the first
// chunk after the reader has gone.
TEST_F(LogFailureTest, ABlockedRotationIsRetriedReportedOnceAndLosesNothing)
{
    ASSERT_TRUE(setSetting("LogFileSize", "200"));
    // The append ends at the first line end past the limit; the rename follows.
    std::string big = lines("a", 0, 30000);
    size_t cut = big.find('\n', 200 * 1024) + 1;
    armFault(&renameFault, 1, 2, ERROR_SHARING_VIOLATION);
    ASSERT_TRUE(append(big));
    EXPECT_TRUE(sameText(readFile(path("out1.log")), big.substr(0, cut)));
    EXPECT_TRUE(events().empty());

    armFault(&renameFault, 1, LONG_MAX / 2, ERROR_SHARING_VIOLATION);
    std::string kept = big.substr(cut) + lines("b", 0, 30000);
    ASSERT_TRUE(append(lines("b", 0, 30000)));
    for (int i = 0; i < 19; i++) {
        std::string more = lines("c", i * 5, 5);
        ASSERT_TRUE(append(more));
        kept += more;
    }
    // Only the first blocked rotation waited for the reader.
    LONG refused = renameFault.calls;
    EXPECT_GT(refused, 20);
    EXPECT_LT(refused, 20 + 10);
    armFault(&renameFault, 0, 0, 0);
    std::string last = lines("d", 0, 5);
    ASSERT_TRUE(append(last));
    EXPECT_TRUE(sameText(readFile(path("out2.log")), kept));
    EXPECT_EQ(last, readFile(logPath));

    char text[systemErrorTextSize];
    systemErrorText(ERROR_SHARING_VIOLATION, text, sizeof text);
    std::vector<std::string> expected = {
        idText(MSG_LOG_NOT_ROTATED, logPath, text),
        idText(MSG_LOG_ROTATED_AGAIN, logPath, logPath),
    };
    EXPECT_EQ(expected, episodeEvents());
}

// A writer that ends while its log still fails tells the episode's total.
TEST_F(LogFailureTest, AWriterEndingInAnEpisodeTellsWhatWasDropped)
{
    startCapture();
    armFault(&createFileFault, 1, LONG_MAX / 2, ERROR_ACCESS_DENIED);
    ASSERT_TRUE(writeAll(captureOf(stdoutStream)->pipeWrite, "lost line\n"));
    DWORD start = GetTickCount();
    while (eventsWithId(MSG_LOG_OUTPUT_DROPPED).empty()) {
        ASSERT_LT(GetTickCount() - start, 30000u);
        Sleep(10);
    }
    ASSERT_TRUE(writeAll(captureOf(stdoutStream)->pipeWrite, "lost too\n"));
    stopCapture();
    std::vector<recorded_event> totals = eventsWithId(MSG_LOG_CLOSED_FAILING);
    ASSERT_EQ(1u, totals.size());
    EXPECT_EQ((std::vector<std::string>{path("out.log"), "19"}), totals[0].strings);
    EXPECT_EQ(1u, eventsWithId(MSG_STDOUT_LOG_NOT_OPENED).size());
    EXPECT_TRUE(eventsWithId(MSG_LOG_WRITTEN_AGAIN).empty());
}

std::vector<std::string> madeDirectories;

BOOL WINAPI recordCreateDirectory(LPCSTR path, LPSECURITY_ATTRIBUTES)
{
    madeDirectories.push_back(path);
    return TRUE;
}

// Only folders below the drive, the share or the \\?\ prefix are made: the
// root of a UNC path (\\server, \\server\share) cannot be.
TEST(LogDirectories, AreMadeOnlyBelowTheRootOfThePath)
{
    struct {
        const char* logPath;
        size_t rootLength;
        std::vector<std::string> made;
    } rows[] = {
        {"C:\\a\\b\\x.log", 3, {"C:\\a", "C:\\a\\b"}},
        {"C:\\x.log", 3, {}},
        {"\\\\srv\\share\\a\\x.log", 12, {"\\\\srv\\share\\a"}},
        {"\\\\srv\\share\\x.log", 12, {}},
        {"\\\\?\\C:\\a\\b\\x.log", 7, {"\\\\?\\C:\\a", "\\\\?\\C:\\a\\b"}},
        {"\\\\?\\UNC\\srv\\share\\a\\x.log", 18, {"\\\\?\\UNC\\srv\\share\\a"}},
    };
    win32.CreateDirectoryA = recordCreateDirectory;
    for (const auto& row : rows) {
        madeDirectories.clear();
        EXPECT_EQ(row.rootLength, pathRootLength(row.logPath)) << row.logPath;
        EXPECT_TRUE(createParentDirectories(row.logPath));
        EXPECT_EQ(row.made, madeDirectories) << row.logPath;
    }
    resetWin32Calls();
}

}  // namespace
