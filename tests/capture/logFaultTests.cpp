// The capture when a pipe or a writer thread cannot be made, through the
// fault seam: the failure is reported once, naming what failed; the server
// can still write all it likes to the stream that is not captured (it goes
// to NUL, never into a pipe no one reads); the other stream is captured
// whole; and the stop leaves no handle open.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "logTestSupport.h"
#include "testProcesses.h"
#include "win32Faults.h"
#include "capture/logPathLock.h"
#include "capture/logSetup.h"
#include "capture/logWriter.h"
#include "platform/eventLog.h"
#include "platform/handles.h"
#include "platform/serviceContext.h"

namespace {

struct capture_fault_case {
    const char* what;
    call_fault* fault;
    LONG failingCall;  // pipes, duplicates: stdout, stderr; threads: stdout writer, reader, stderr writer, reader
    bool outLost;      // the stream that is not captured
    DWORD eventId;
    const char* eventText;  // the event's first string
};

const capture_fault_case captureFaultCases[] = {
    {"no stdout pipe", &createPipeFault, 1, true, MSG_CALL_FAILED, "CreatePipe"},
    {"no stderr pipe", &createPipeFault, 2, false, MSG_CALL_FAILED, "CreatePipe"},
    {"no stdout read end", &duplicateHandleFault, 1, true, MSG_CALL_FAILED, "DuplicateHandle"},
    {"no stderr read end", &duplicateHandleFault, 2, false, MSG_CALL_FAILED, "DuplicateHandle"},
    {"no stdout writer", &createThreadFault, 1, true, MSG_LOG_WRITER_NOT_STARTED, "8"},
    {"no stdout reader", &createThreadFault, 2, true, MSG_LOG_WRITER_NOT_STARTED, "8"},
    {"no stderr writer", &createThreadFault, 3, false, MSG_LOG_WRITER_NOT_STARTED, "8"},
    {"no stderr reader", &createThreadFault, 4, false, MSG_LOG_WRITER_NOT_STARTED, "8"},
};

// Writes more than a pipe holds into a stream's write end, as a server
// would; 0 once all of it was taken.
DWORD WINAPI writeFourMiB(LPVOID writeEnd)
{
    return writeAll((HANDLE)writeEnd, std::string(4 * logPipeSize, 'x')) ? 0 : 1;
}

class LogFaultTest : public LogTest {
protected:
    void SetUp() override
    {
        LogTest::SetUp();
        installWin32Faults();
        // The system keeps a handle of the named-object folder from the first
        // named object of a process on (the log paths' locks): made here, so
        // it is not counted as the capture's.
        CloseHandle(CreateMutexA(NULL, FALSE, "Global\\OrvaLogFaultTestWarmUp"));
    }
    void TearDown() override
    {
        clearWin32Faults();
        LogTest::TearDown();
    }
};

TEST_F(LogFaultTest, AStreamThatCannotBeCapturedLeavesTheOtherWhole)
{
    for (const capture_fault_case& c : captureFaultCases) {
        SCOPED_TRACE(c.what);
        std::string out = "out: " + std::string(c.what) + "\n";
        std::string err = "err: " + std::string(c.what) + "\n";
        DeleteFileA(path("out.log").c_str());
        DeleteFileA(path("err.log").c_str());
        size_t eventsBefore = eventsWithId(c.eventId).size();
        unsigned long handlesBefore = openHandleCount();

        armFault(c.fault, c.failingCall, 1, ERROR_NOT_ENOUGH_MEMORY);
        ASSERT_TRUE(setSetting("SystemOut", path("out.log")));
        ASSERT_TRUE(setSetting("SystemErr", path("err.log")));
        setupLogs(true);
        bool outLost = c.outLost;
        HANDLE lostWrite = outLost ? captureOf(stdoutStream)->pipeWrite : captureOf(stderrStream)->pipeWrite;
        HANDLE keptWrite = outLost ? captureOf(stderrStream)->pipeWrite : captureOf(stdoutStream)->pipeWrite;
        EXPECT_EQ((DWORD)FILE_TYPE_CHAR, GetFileType(lostWrite)) << "the NUL device";
        HANDLE server = CreateThread(NULL, 0, writeFourMiB, lostWrite, 0, NULL);
        ASSERT_NE(server, (HANDLE)NULL);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(server, 30000)) << "the server is held in its write";
        DWORD written = 1;
        EXPECT_TRUE(GetExitCodeThread(server, &written) && written == 0);
        CloseHandle(server);
        ASSERT_TRUE(writeAll(keptWrite, outLost ? err : out));
        stopCapture();

        std::vector<recorded_event> raised = eventsWithId(c.eventId);
        ASSERT_EQ(eventsBefore + 1, raised.size()) << "one event for the stream that is not captured";
        EXPECT_EQ(c.eventText, raised.back().strings[0]);
        EXPECT_FALSE(fileExists(path(outLost ? "out.log" : "err.log")));
        EXPECT_TRUE(sameText(readFile(path(outLost ? "err.log" : "out.log")), outLost ? err : out));
        EXPECT_EQ(handlesBefore, openHandleCount()) << "the stop closes every handle of the capture";
        armFault(c.fault, 0, 0, 0);
    }
}

// Under -console with stamps, a stream that cannot be captured keeps the
// console: the server writes there itself, unstamped, instead of into NUL.
TEST_F(LogFaultTest, UnderConsoleAStreamThatCannotBeCapturedKeepsTheConsole)
{
    const std::string consolePath = path("console.txt");
    HANDLE console = CreateFileA(consolePath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, console);
    HANDLE ownOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, console);
    serviceContext.consoleMode = 1;
    ASSERT_TRUE(setDword("LogTimestamp", 1));
    armFault(&createThreadFault, 1, 1, ERROR_NOT_ENOUGH_MEMORY);  // the stdout writer
    setupLogs(true);
    HANDLE serverOutput = captureOf(stdoutStream)->pipeWrite;
    DWORD type = GetFileType(serverOutput);
    bool written = writeAll(serverOutput, "the server's own line\n");
    stopCapture();
    armFault(&createThreadFault, 0, 0, 0);
    serviceContext.consoleMode = 0;
    SetStdHandle(STD_OUTPUT_HANDLE, ownOutput);
    CloseHandle(console);

    EXPECT_EQ((DWORD)FILE_TYPE_DISK, type) << "the console (here a file), not NUL";
    EXPECT_TRUE(written);
    EXPECT_TRUE(sameText(readFile(consolePath), "the server's own line\n"));
}

// A writer the stop gives up on (its log's lock held by someone else, or a
// write that keeps failing) leaves its lock wait or its retries as soon as
// it is given up: it has ended when the stop returns, so the process can
// never end it in the middle of a batch; nothing of the batch is in the
// log, and the event counts exactly what stayed unwritten.
TEST_F(LogFaultTest, AWriterGivenUpAtTheStopLeavesNoPartOfABatchAndCountsWhatStayed)
{
    const std::string batch = "a batch that never lands\n";
    struct {
        const char* what;
        bool holdLock;
        LONG failingWrites;
    } rows[] = {
        {"waiting for the lock", true, 0},
        {"retrying a write that fails half way", false, 1000000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        DeleteFileA(path("out.log").c_str());
        size_t before = eventsWithId(MSG_LOG_WRITER_ABANDONED).size();
        HANDLE lock = NULL;
        if (row.holdLock) {
            char name[128];
            ASSERT_TRUE(makeLogPathLockName(path("out.log").c_str(), false, name, sizeof name));
            lock = CreateMutexA(NULL, TRUE, name);
            ASSERT_NE(lock, (HANDLE)NULL);
        }
        armFault(&writeFileFault, row.failingWrites > 0 ? 1 : 0, row.failingWrites, ERROR_DISK_FULL);
        writeFileFaultWrites = 5;
        startCapture();
        ASSERT_TRUE(writeAll(captureOf(stdoutStream)->pipeWrite, batch));
        // The writer is in its lock wait or its retries by now (if not, it
        // finds itself given up before its first attempt: the same result).
        Sleep(300);
        // Slices that leave the cancelled writer the stop's whole window to
        // leave, as at a real stop: a shorter one is a race on a busy machine.
        stopLogWriters(2 * logWriterCancelWaitMs);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(captureOf(stdoutStream)->writer, 0))
            << "the writer still runs after the stop";
        std::vector<recorded_event> abandoned = eventsWithId(MSG_LOG_WRITER_ABANDONED);
        ASSERT_EQ(before + 1, abandoned.size());
        EXPECT_EQ((std::vector<std::string>{path("out.log"), std::to_string(batch.size()), "0"}),
                  abandoned.back().strings);
        EXPECT_EQ("", readFile(path("out.log"))) << "part of the batch stayed";
        closeCaptureThreads(30000);
        armFault(&writeFileFault, 0, 0, 0);
        if (lock != NULL) {
            ReleaseMutex(lock);
            CloseHandle(lock);
        }
    }
}

}  // namespace
