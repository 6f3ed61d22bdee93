// Capture of a server's output into the two log files: setupLogs, the pipes,
// the hand-over to a child process, the writers and their stop.
#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include "logTestSupport.h"
#include "win32Faults.h"
#include "capture/logPipeReader.h"
#include "capture/logSetup.h"
#include "capture/logWriter.h"
#include "capture/scannedOutput.h"
#include "platform/eventLog.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"

namespace {

const DWORD childWaitMs = 60000;

class LogCaptureTest : public LogTest {
protected:
    // Starts the capture with the standard-output writer held in its report
    // of an unopenable log (out.log is a folder until it is held), having
    // taken the line "dropped" out of the queue; the log can then be
    // written. releaseStdoutWriter lets it go.
    void holdStdoutWriter();
    void releaseStdoutWriter();
    // Waits until the standard-output queue is full.
    void waitForAFullQueue();

    // Runs logchild.exe with args the way launchServer does (inheritance on,
    // the record filled by fillServerStartupInfo) and waits for its end.
    // Returns its exit code, or -1.
    long long runChild(const std::string& args)
    {
        std::string program = binDirectory() + "\\logchild.exe";
        std::string line = "logchild.exe " + args;
        std::vector<char> writable(line.begin(), line.end());
        writable.push_back('\0');
        STARTUPINFOA startup;
        ZeroMemory(&startup, sizeof startup);
        startup.cb = sizeof startup;
        fillServerStartupInfo(&startup);
        PROCESS_INFORMATION process;
        if (!CreateProcessA(program.c_str(), writable.data(), NULL, NULL, TRUE, 0, NULL, NULL, &startup,
                            &process)) {
            ADD_FAILURE() << "CreateProcessA " << GetLastError();
            return -1;
        }
        CloseHandle(process.hThread);
        DWORD code = (DWORD)-1;
        if (WaitForSingleObject(process.hProcess, childWaitMs) == WAIT_OBJECT_0) {
            GetExitCodeProcess(process.hProcess, &code);
        } else {
            TerminateProcess(process.hProcess, 727727);
            ADD_FAILURE() << "logchild did not end";
        }
        CloseHandle(process.hProcess);
        return code;
    }
};

// Holds the writer that reports its unopenable log until the test lets it
// go; every event is recorded.
HANDLE writerHeld = NULL;
HANDLE writerReleased = NULL;

void holdingObserver(WORD eventType, DWORD eventId, WORD count, const char* const* strings)
{
    recordEvent(eventType, eventId, count, strings);
    if (eventId == MSG_STDOUT_LOG_NOT_OPENED) {
        SetEvent(writerHeld);
        WaitForSingleObject(writerReleased, 60000);
    }
}

void LogCaptureTest::holdStdoutWriter()
{
    ASSERT_TRUE(setSetting("LogFileSize", "100000"));
    ASSERT_TRUE(CreateDirectoryA(path("out.log").c_str(), NULL));
    writerHeld = CreateEventA(NULL, TRUE, FALSE, NULL);
    writerReleased = CreateEventA(NULL, TRUE, FALSE, NULL);
    eventObserver = holdingObserver;
    startCapture();
    ASSERT_TRUE(writeAll(captureOf(stdoutStream)->pipeWrite, "dropped\n"));
    ASSERT_EQ(WaitForSingleObject(writerHeld, 30000), WAIT_OBJECT_0);
    ASSERT_TRUE(RemoveDirectoryA(path("out.log").c_str()));
}

void LogCaptureTest::releaseStdoutWriter()
{
    SetEvent(writerReleased);
}

void LogCaptureTest::waitForAFullQueue()
{
    DWORD start = GetTickCount();
    while (queuedBytes(&captureOf(stdoutStream)->queue) < logQueueSize) {
        ASSERT_LT(GetTickCount() - start, 60000u);
        Sleep(10);
    }
}

DWORD WINAPI stopInBackground(LPVOID)
{
    stopLogWriters(15000);
    return 0;
}

// With slices that leave the streams given up the stop's whole window to
// leave (their reader, waiting for room in an abandoned queue, ends then),
// as at a real stop: a shorter one is a race on a busy machine.
DWORD WINAPI stopInBackgroundWithItsWindow(LPVOID)
{
    stopLogWriters(2 * logWriterCancelWaitMs);
    return 0;
}

// Writes text through a write end of its own, as a process that inherited
// the pipe does, and closes it.
struct pipe_feed {
    HANDLE pipe;
    std::string text;
};

DWORD WINAPI feedPipe(LPVOID parameter)
{
    pipe_feed* feed = static_cast<pipe_feed*>(parameter);
    bool written = writeAll(feed->pipe, feed->text);
    CloseHandle(feed->pipe);
    return written ? 0 : 1;
}

HANDLE ownWriteEnd(HANDLE writeEnd)
{
    HANDLE copy = NULL;
    DuplicateHandle(GetCurrentProcess(), writeEnd, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    return copy;
}

bool isInheritable(HANDLE handle)
{
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
}

bool isOpenHandle(HANDLE handle)
{
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != FALSE;
}

TEST_F(LogCaptureTest, ChildOutputLandsInBothLogsOnceAndInOrder)
{
    startCapture();
    // A lone space mid-stream and a space at the very end are the server's
    // own output; the pause makes the lone space a read of its own.
    EXPECT_EQ(runChild("out first err one outraw \" \" sleep 300 out second errraw \"two \" sleep 300 errraw \" \" "
                       "outbytes 100000 outraw \"end \""),
              0);
    stopCapture();
    EXPECT_TRUE(sameText(readFile(path("out.log")), "first\n second\n" + numberedLines(100000) + "end "));
    EXPECT_EQ(readFile(path("err.log")), "one\ntwo  ");
    EXPECT_TRUE(events().empty());
}

TEST_F(LogCaptureTest, LargeBurstJustBeforeTheStopIsWrittenWhole)
{
    ASSERT_TRUE(setSetting("LogFileSize", "100000"));
    startCapture();
    // More than the pipe holds, so the writers are still busy at the stop.
    EXPECT_EQ(runChild("outbytes 3000000 errbytes 1500000"), 0);
    stopCapture();
    EXPECT_TRUE(sameText(readFile(path("out.log")), numberedLines(3000000)));
    EXPECT_TRUE(sameText(readFile(path("err.log")), numberedLines(1500000)));
}

TEST_F(LogCaptureTest, ChildReadsTheNulDeviceAsItsStandardInput)
{
    startCapture();
    EXPECT_EQ(runChild("stdin"), 0);
    stopCapture();
    EXPECT_EQ(readFile(path("out.log")), "stdin:0\n");
}

TEST_F(LogCaptureTest, LoneSpacesOfTheServerAreKeptAndTheStopAddsNothing)
{
    startCapture();
    ASSERT_TRUE(writeAll(captureOf(stdoutStream)->pipeWrite, " "));
    ASSERT_TRUE(waitForSize(path("out.log"), 1));
    ASSERT_TRUE(writeAll(captureOf(stdoutStream)->pipeWrite, "tail "));
    ASSERT_TRUE(writeAll(captureOf(stderrStream)->pipeWrite, " "));
    stopCapture();
    EXPECT_EQ(readFile(path("out.log")), " tail ");
    EXPECT_EQ(readFile(path("err.log")), " ");
}

TEST_F(LogCaptureTest, NoOutputMakesNoLogFile)
{
    startCapture();
    stopCapture();
    EXPECT_FALSE(fileExists(path("out.log")));
    EXPECT_FALSE(fileExists(path("err.log")));
}

// The stop arrives while the pipe holds more than one read takes: the reader
// is held while 1.5 MB go in. Everything is written, the server's trailing
// space too, and nothing else.
TEST_F(LogCaptureTest, OutputStillInThePipeAtTheStopIsWrittenAndNothingElse)
{
    ASSERT_TRUE(setSetting("LogFileSize", "100000"));
    startCapture();
    pipe_feed feed = {ownWriteEnd(captureOf(stdoutStream)->pipeWrite),
                      numberedLines(logReadSize + logReadSize / 2) + "last words "};
    ASSERT_TRUE(writeAll(captureOf(stdoutStream)->pipeWrite, "ready\n"));
    ASSERT_TRUE(waitForSize(path("out.log"), 6));
    Sleep(200);  // lets the reader settle in its next read before it is held
    ASSERT_NE(SuspendThread(captureOf(stdoutStream)->reader), (DWORD)-1);
    HANDLE feeder = CreateThread(NULL, 0, feedPipe, &feed, 0, NULL);
    ASSERT_NE(feeder, (HANDLE)NULL);
    Sleep(300);
    HANDLE stopper = CreateThread(NULL, 0, stopInBackground, NULL, 0, NULL);
    ASSERT_NE(stopper, (HANDLE)NULL);
    Sleep(300);
    ResumeThread(captureOf(stdoutStream)->reader);
    EXPECT_EQ(WaitForSingleObject(feeder, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(stopper, 60000), WAIT_OBJECT_0);
    CloseHandle(feeder);
    CloseHandle(stopper);
    stopCapture();
    EXPECT_TRUE(sameText(readFile(path("out.log")), "ready\n" + feed.text));
}

TEST_F(LogCaptureTest, StopEndsBothWritersAndClosesEveryPipeHandle)
{
    startCapture();
    HANDLE handles[] = {captureOf(stdoutStream)->pipeRead, captureOf(stdoutStream)->pipeWrite,
                        captureOf(stderrStream)->pipeRead, captureOf(stderrStream)->pipeWrite};
    ASSERT_TRUE(writeAll(captureOf(stdoutStream)->pipeWrite, "to stdout\n"));
    ASSERT_TRUE(writeAll(captureOf(stderrStream)->pipeWrite, "to stderr\n"));
    stopLogWriters(15000);
    for (log_stream stream : {stdoutStream, stderrStream}) {
        EXPECT_EQ(WaitForSingleObject(captureOf(stream)->reader, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(captureOf(stream)->writer, 0), WAIT_OBJECT_0);
    }
    EXPECT_EQ(captureOf(stdoutStream)->pipeRead, INVALID_HANDLE_VALUE);
    EXPECT_EQ(captureOf(stdoutStream)->pipeWrite, INVALID_HANDLE_VALUE);
    EXPECT_EQ(captureOf(stderrStream)->pipeRead, INVALID_HANDLE_VALUE);
    EXPECT_EQ(captureOf(stderrStream)->pipeWrite, INVALID_HANDLE_VALUE);
    for (HANDLE handle : handles) {
        EXPECT_FALSE(isOpenHandle(handle));
    }
    EXPECT_EQ(readFile(path("out.log")), "to stdout\n");
    EXPECT_EQ(readFile(path("err.log")), "to stderr\n");
    // Both the supervision loop and the stop sequence may end the writers.
    stopLogWriters(15000);
    EXPECT_EQ(captureOf(stdoutStream)->pipeRead, INVALID_HANDLE_VALUE);
    EXPECT_EQ(captureOf(stderrStream)->pipeRead, INVALID_HANDLE_VALUE);
    stopCapture();
}

// A reader that does not end within the bound: stopLogWriters returns after
// its slices, reports what the stream leaves unwritten, leaves the reader's
// read end open for it, and the reader closes it once it ends.
TEST_F(LogCaptureTest, StopIsBoundedAndNeverClosesAReadEndInUse)
{
    startCapture();
    HANDLE stderrRead = captureOf(stderrStream)->pipeRead;
    ASSERT_TRUE(writeAll(captureOf(stderrStream)->pipeWrite, "before the stop\n"));
    ASSERT_TRUE(waitForSize(path("err.log"), 16));
    Sleep(200);  // lets the reader settle in its next read before it is held
    ASSERT_NE(SuspendThread(captureOf(stderrStream)->reader), (DWORD)-1);
    ASSERT_TRUE(writeAll(captureOf(stderrStream)->pipeWrite, "still in the pipe\n"));

    stopLogWriters(200);
    EXPECT_EQ(captureOf(stderrStream)->pipeRead, INVALID_HANDLE_VALUE);
    EXPECT_EQ(captureOf(stderrStream)->pipeWrite, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(isOpenHandle(stderrRead));
    EXPECT_EQ(WaitForSingleObject(captureOf(stdoutStream)->reader, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(captureOf(stdoutStream)->writer, 0), WAIT_OBJECT_0);
    std::vector<recorded_event> abandoned = eventsWithId(MSG_LOG_WRITER_ABANDONED);
    ASSERT_EQ(abandoned.size(), 1u);
    EXPECT_EQ(abandoned[0].type, EVENTLOG_WARNING_TYPE);
    // Held inside its read, the reader may hold what came last: no count.
    EXPECT_EQ(abandoned[0].strings, (std::vector<std::string>{path("err.log"), "unknown", "0"}));

    ResumeThread(captureOf(stderrStream)->reader);
    EXPECT_EQ(WaitForSingleObject(captureOf(stderrStream)->reader, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(captureOf(stderrStream)->writer, 30000), WAIT_OBJECT_0);
    EXPECT_FALSE(isOpenHandle(stderrRead));
    // Given up, the stream writes nothing more: what it held was reported.
    EXPECT_EQ(readFile(path("err.log")), "before the stop\n");
    stopCapture();
}

// A writer held up (here in the report of an unopenable log) while the
// server writes more than its queue and its pipe hold: the reader waits for
// room, the pipe is full, and stopLogWriters still returns within its bound,
// reporting what the stream leaves unwritten and leaving the read end to the
// reader, which closes it as it ends, so the server's blocked write fails
// instead of hanging.
TEST_F(LogCaptureTest, StopIsBoundedWhileAWriterIsHeldUpWithAFullQueueAndPipe)
{
    holdStdoutWriter();
    HANDLE stdoutRead = captureOf(stdoutStream)->pipeRead;

    pipe_feed feed = {ownWriteEnd(captureOf(stdoutStream)->pipeWrite),
                      numberedLines(logQueueSize + logPipeSize + logPipeSize / 2)};
    HANDLE feeder = CreateThread(NULL, 0, feedPipe, &feed, 0, NULL);
    ASSERT_NE(feeder, (HANDLE)NULL);
    // The queue full, and the pipe behind it.
    waitForAFullQueue();
    DWORD available = 0;
    DWORD start = GetTickCount();
    while (!PeekNamedPipe(stdoutRead, NULL, 0, NULL, &available, NULL) || available < logPipeSize) {
        ASSERT_LT(GetTickCount() - start, 60000u);
        Sleep(10);
    }

    HANDLE stopper = CreateThread(NULL, 0, stopInBackgroundWithItsWindow, NULL, 0, NULL);
    ASSERT_NE(stopper, (HANDLE)NULL);
    bool returned = WaitForSingleObject(stopper, 30000) == WAIT_OBJECT_0;
    EXPECT_TRUE(returned) << "stopLogWriters blocked on the held-up writer";
    EXPECT_EQ(WaitForSingleObject(captureOf(stdoutStream)->writer, 0), (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(captureOf(stdoutStream)->pipeRead, INVALID_HANDLE_VALUE);

    releaseStdoutWriter();
    EXPECT_EQ(WaitForSingleObject(stopper, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(feeder, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(captureOf(stdoutStream)->reader, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(captureOf(stdoutStream)->writer, 30000), WAIT_OBJECT_0);
    EXPECT_FALSE(isOpenHandle(stdoutRead));
    CloseHandle(stopper);
    CloseHandle(feeder);
    stopCapture();
    eventObserver = NULL;
    CloseHandle(writerHeld);
    CloseHandle(writerReleased);
    // What was queued was left behind, and said so.
    std::vector<recorded_event> abandoned = eventsWithId(MSG_LOG_WRITER_ABANDONED);
    ASSERT_EQ(abandoned.size(), 1u);
    EXPECT_EQ(abandoned[0].strings[0], path("out.log"));
    // The writer still runs (its batch, the 8 bytes of "dropped\n", may yet
    // land): the rest of the queue and what the pipe holds stayed unwritten,
    // at least.
    ASSERT_EQ(0u, abandoned[0].strings[1].find("at least "));
    EXPECT_GE(std::stoull(abandoned[0].strings[1].substr(9)), (unsigned long long)logQueueSize - 8 + logPipeSize);
    EXPECT_FALSE(fileExists(path("out.log")));
}

// A writer held up while the server writes more than the queue holds: the
// queue fills, the server waits for room (as on a full pipe) instead of
// losing anything, and the writer's end says how often and how long.
TEST_F(LogCaptureTest, AFullQueueHoldsTheServerBackLosesNothingAndIsReported)
{
    holdStdoutWriter();

    pipe_feed feed = {ownWriteEnd(captureOf(stdoutStream)->pipeWrite), numberedLines(logQueueSize + logPipeSize)};
    HANDLE feeder = CreateThread(NULL, 0, feedPipe, &feed, 0, NULL);
    ASSERT_NE(feeder, (HANDLE)NULL);
    waitForAFullQueue();
    EXPECT_EQ(WaitForSingleObject(feeder, 0), (DWORD)WAIT_TIMEOUT) << "the server waits for room";
    releaseStdoutWriter();
    EXPECT_EQ(WaitForSingleObject(feeder, 60000), WAIT_OBJECT_0);
    CloseHandle(feeder);
    stopCapture();
    eventObserver = NULL;
    CloseHandle(writerHeld);
    CloseHandle(writerReleased);
    EXPECT_TRUE(sameText(readFile(path("out.log")), feed.text));
    std::vector<recorded_event> held = eventsWithId(MSG_LOG_OUTPUT_HELD);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].type, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(held[0].strings[0], path("out.log"));
    EXPECT_GE(std::stoull(held[0].strings[1]), 1ull);
    EXPECT_EQ(held[0].strings[3], std::to_string(logQueueSize >> 20));
    EXPECT_TRUE(eventsWithId(MSG_LOG_WRITER_ABANDONED).empty());
}

// Waits until the standard-output queue has only its front committed.
bool waitForTheQueuesFront()
{
    DWORD start = GetTickCount();
    while (committedQueueBytes(&captureOf(stdoutStream)->queue) != queueKeptCommitted) {
        if (GetTickCount() - start > 30000) {
            return false;
        }
        Sleep(10);
    }
    return true;
}

// A server that writes a line now and then, however long: each read lands
// at the queue's front, so the queue never commits (or touches) more.
TEST_F(LogCaptureTest, AServerWritingNowAndThenKeepsToTheQueuesFront)
{
    ASSERT_TRUE(setSetting("LogFileSize", "100000"));
    startCapture();
    std::string text = numberedLines(2 * queueKeptCommitted);
    const size_t piece = 16384;
    for (size_t at = 0; at < text.size(); at += piece) {
        ASSERT_TRUE(writeAll(captureOf(stdoutStream)->pipeWrite, text.substr(at, piece)));
        ASSERT_TRUE(waitForSize(path("out.log"), at + piece));
        // Now and then: the next line comes once the writer has taken this
        // one (in the log is not yet out of the queue).
        DWORD start = GetTickCount();
        while (queuedBytes(&captureOf(stdoutStream)->queue) != 0) {
            ASSERT_LT(GetTickCount() - start, 30000u);
            Sleep(1);
        }
    }
    EXPECT_EQ(committedQueueBytes(&captureOf(stdoutStream)->queue), queueKeptCommitted);
    stopCapture();
    EXPECT_TRUE(sameText(readFile(path("out.log")), text));
}

// A backlog (the writer held up) commits what it needs, and the queue gives
// it back once the writer has taken it; with no memory to commit, the queue
// serves from its front and holds the server back instead, losing nothing.
TEST_F(LogCaptureTest, AQueueCommitsWhatABacklogNeedsAndGivesItBackOnceDrained)
{
    for (bool memoryShort : {false, true}) {
        SCOPED_TRACE(memoryShort ? "no memory to commit" : "memory to commit");
        installWin32Faults();
        if (memoryShort) {
            armFault(&commitFault, 1, 1000000, ERROR_NOT_ENOUGH_MEMORY);
        }
        holdStdoutWriter();
        pipe_feed feed = {ownWriteEnd(captureOf(stdoutStream)->pipeWrite), numberedLines(8 * queueKeptCommitted)};
        HANDLE feeder = CreateThread(NULL, 0, feedPipe, &feed, 0, NULL);
        ASSERT_NE(feeder, (HANDLE)NULL);
        DWORD backlog = memoryShort ? queueKeptCommitted : 6 * queueKeptCommitted;
        DWORD start = GetTickCount();
        while (queuedBytes(&captureOf(stdoutStream)->queue) < backlog) {
            ASSERT_LT(GetTickCount() - start, 30000u);
            Sleep(10);
        }
        if (memoryShort) {
            EXPECT_EQ(committedQueueBytes(&captureOf(stdoutStream)->queue), queueKeptCommitted);
            EXPECT_EQ(WaitForSingleObject(feeder, 0), (DWORD)WAIT_TIMEOUT) << "the server waits for room";
        } else {
            EXPECT_GE(committedQueueBytes(&captureOf(stdoutStream)->queue), backlog);
        }
        releaseStdoutWriter();
        EXPECT_EQ(WaitForSingleObject(feeder, 60000), WAIT_OBJECT_0);
        CloseHandle(feeder);
        EXPECT_TRUE(waitForSize(path("out.log"), feed.text.size()));
        EXPECT_TRUE(waitForTheQueuesFront());
        stopCapture();
        clearWin32Faults();
        eventObserver = NULL;
        CloseHandle(writerHeld);
        CloseHandle(writerReleased);
        EXPECT_TRUE(sameText(readFile(path("out.log")), feed.text));
        DeleteFileA(path("out.log").c_str());
        DeleteFileA(path("err.log").c_str());
    }
}

// What reaches the log files and when it is flushed, through the seam: the
// bytes written since the last flush, the most seen at a flush, the
// flushes and the bytes they covered.
struct flush_watch {
    SRWLOCK lock;
    ULONGLONG unflushed;
    ULONGLONG mostUnflushed;
    ULONGLONG flushes;
    ULONGLONG flushed;
};
flush_watch flushWatch = {SRWLOCK_INIT, 0, 0, 0, 0};

BOOL WINAPI watchedWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped)
{
    BOOL done = WriteFile(file, data, size, written, overlapped);
    if (done && GetFileType(file) == FILE_TYPE_DISK) {
        AcquireSRWLockExclusive(&flushWatch.lock);
        flushWatch.unflushed += *written;
        ReleaseSRWLockExclusive(&flushWatch.lock);
    }
    return done;
}

BOOL WINAPI watchedFlushFileBuffers(HANDLE file)
{
    BOOL done = FlushFileBuffers(file);
    AcquireSRWLockExclusive(&flushWatch.lock);
    if (done) {
        flushWatch.mostUnflushed = std::max(flushWatch.mostUnflushed, flushWatch.unflushed);
        flushWatch.flushed += flushWatch.unflushed;
        flushWatch.unflushed = 0;
        flushWatch.flushes++;
    }
    ReleaseSRWLockExclusive(&flushWatch.lock);
    return done;
}

flush_watch watchedFlushes()
{
    AcquireSRWLockShared(&flushWatch.lock);
    flush_watch seen = flushWatch;
    ReleaseSRWLockShared(&flushWatch.lock);
    return seen;
}

void resetFlushWatch()
{
    AcquireSRWLockExclusive(&flushWatch.lock);
    flushWatch.unflushed = 0;
    flushWatch.mostUnflushed = 0;
    flushWatch.flushes = 0;
    flushWatch.flushed = 0;
    ReleaseSRWLockExclusive(&flushWatch.lock);
}

// Waits (up to 30 s) until the flushes have covered at least bytes; false
// if they never do. *seen: the watch as last looked at.
bool waitForFlushed(ULONGLONG bytes, flush_watch* seen)
{
    DWORD start = GetTickCount();
    *seen = watchedFlushes();
    while (seen->flushed < bytes) {
        if (GetTickCount() - start >= 30000u) {
            return false;
        }
        Sleep(10);
        *seen = watchedFlushes();
    }
    return true;
}

// The durability window: under full flow a batch gathers up to the window
// and is flushed, so no more than the window is ever unflushed (and far
// fewer flushes than reads); a quiet line after it is flushed without
// waiting for more output.
TEST_F(LogCaptureTest, NoMoreThanTheWindowIsEverUnflushedAndAQuietLineIsFlushedAtOnce)
{
    ASSERT_TRUE(setSetting("LogFileSize", "100000"));
    resetFlushWatch();
    win32.WriteFile = watchedWriteFile;
    win32.FlushFileBuffers = watchedFlushFileBuffers;
    startCapture();
    const size_t flow = 5 * logWindowBytes;
    EXPECT_EQ(runChild("outbytes " + std::to_string(flow)), 0);
    ASSERT_TRUE(waitForSize(path("out.log"), flow));
    // Its last batch is written; its flush follows. Waited for by the bytes
    // the flushes covered: the file's size shows a write before the watch
    // has counted it.
    flush_watch afterFlow;
    ASSERT_TRUE(waitForFlushed(flow, &afterFlow)) << "the end of the flow is never flushed";
    EXPECT_EQ(afterFlow.flushed, (ULONGLONG)flow);
    EXPECT_GE(afterFlow.flushes, flow / logWindowBytes);
    EXPECT_LE(afterFlow.mostUnflushed, (ULONGLONG)logWindowBytes);

    ASSERT_TRUE(writeAll(captureOf(stdoutStream)->pipeWrite, "quiet\n"));
    flush_watch afterLine;
    ASSERT_TRUE(waitForFlushed(flow + 6, &afterLine)) << "the quiet line is never flushed";
    EXPECT_EQ(afterLine.flushes, afterFlow.flushes + 1);
    EXPECT_EQ(fileSize(path("out.log")), flow + 6);
    stopCapture();
    resetWin32Calls();
    EXPECT_TRUE(sameText(readFile(path("out.log")), numberedLines(flow) + "quiet\n"));
}

// The lines of a log stamped in local time, their stamps (24 bytes) left
// off.
std::string withoutLocalStamps(const std::string& log)
{
    std::string text;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        end = end == std::string::npos ? log.size() : end + 1;
        if (end - at > 24) {
            text.append(log, at + 24, end - at - 24);
        }
        at = end;
    }
    return text;
}

// With stamps a backlog goes out as one append and one flush, as it does
// without them; the room its stamps took is given back once the stream is
// quiet. With no memory to commit, the stamps' first step serves and the
// backlog goes out in parts, nothing lost.
TEST_F(LogCaptureTest, AStampedBacklogIsOneAppendAndItsRoomIsGivenBackOnceQuiet)
{
    for (bool memoryShort : {false, true}) {
        SCOPED_TRACE(memoryShort ? "no memory to commit" : "memory to commit");
        ASSERT_TRUE(setDword("LogTimestamp", 1));
        installWin32Faults();
        win32.WriteFile = watchedWriteFile;
        win32.FlushFileBuffers = watchedFlushFileBuffers;
        if (memoryShort) {
            armFault(&commitFault, 1, 1000000, ERROR_NOT_ENOUGH_MEMORY);
        }
        holdStdoutWriter();
        // 4 MiB of 64-byte lines: 5.5 MiB once stamped.
        const DWORD backlog = 4 * 1024 * 1024;
        pipe_feed feed = {ownWriteEnd(captureOf(stdoutStream)->pipeWrite), numberedLines(backlog)};
        HANDLE feeder = CreateThread(NULL, 0, feedPipe, &feed, 0, NULL);
        ASSERT_NE(feeder, (HANDLE)NULL);
        if (!memoryShort) {
            // All of it queued before the writer looks again.
            DWORD start = GetTickCount();
            while (queuedBytes(&captureOf(stdoutStream)->queue) < backlog) {
                ASSERT_LT(GetTickCount() - start, 30000u);
                Sleep(10);
            }
        }
        resetFlushWatch();
        releaseStdoutWriter();
        EXPECT_EQ(WaitForSingleObject(feeder, 60000), WAIT_OBJECT_0);
        CloseHandle(feeder);
        const ULONGLONG stamped = backlog + backlog / 64 * 24;
        flush_watch seen;
        ASSERT_TRUE(waitForFlushed(stamped, &seen)) << "the backlog is never flushed whole";
        if (memoryShort) {
            EXPECT_GT(seen.flushes, 1u);
            EXPECT_EQ(captureOf(stdoutStream)->stampedCommitted.load(), stampedOutputStep);
        } else {
            EXPECT_EQ(seen.flushes, 1u);
            EXPECT_EQ(seen.mostUnflushed, stamped);
            DWORD start = GetTickCount();
            while (captureOf(stdoutStream)->stampedCommitted.load() != stampedOutputStep) {
                ASSERT_LT(GetTickCount() - start, 30000u) << "the stamps' room is never given back";
                Sleep(10);
            }
        }
        stopCapture();
        clearWin32Faults();
        eventObserver = NULL;
        CloseHandle(writerHeld);
        CloseHandle(writerReleased);
        std::string log = readFile(path("out.log"));
        EXPECT_EQ(log.size(), stamped);
        EXPECT_TRUE(sameText(withoutLocalStamps(log), feed.text));
        DeleteFileA(path("out.log").c_str());
        DeleteFileA(path("err.log").c_str());
    }
}

TEST_F(LogCaptureTest, StreamWithoutAPipeWritesNothingAndEndsAtTheStop)
{
    // As after a failed CreatePipe: paths set, pipe handles none.
    copyText(captureOf(stdoutStream)->logPath, sizeof captureOf(stdoutStream)->logPath, path("out.log").c_str());
    copyText(captureOf(stderrStream)->logPath, sizeof captureOf(stderrStream)->logPath, path("err.log").c_str());
    startLogWriters(true);
    EXPECT_EQ(WaitForSingleObject(captureOf(stdoutStream)->reader, 300), (DWORD)WAIT_TIMEOUT);
    stopLogWriters(15000);
    for (log_stream stream : {stdoutStream, stderrStream}) {
        EXPECT_EQ(WaitForSingleObject(captureOf(stream)->reader, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(captureOf(stream)->writer, 0), WAIT_OBJECT_0);
    }
    EXPECT_FALSE(fileExists(path("out.log")));
    EXPECT_FALSE(fileExists(path("err.log")));
    EXPECT_TRUE(events().empty());
    stopCapture();
}

TEST_F(LogCaptureTest, StreamThatNeverStartedIsNotWaitedFor)
{
    // As after a failed CreateThread for the standard-error writer.
    copyText(captureOf(stdoutStream)->logPath, sizeof captureOf(stdoutStream)->logPath, path("out.log").c_str());
    copyText(captureOf(stderrStream)->logPath, sizeof captureOf(stderrStream)->logPath, path("err.log").c_str());
    createLogPipes();
    LPVOID stdoutParameter = (LPVOID)(INT_PTR)stdoutStream;
    captureOf(stdoutStream)->writer = CreateThread(NULL, 0, runLogWriter, stdoutParameter, 0, NULL);
    captureOf(stdoutStream)->reader = CreateThread(NULL, 0, runPipeReader, stdoutParameter, 0, NULL);
    ASSERT_NE(captureOf(stdoutStream)->writer, (HANDLE)NULL);
    ASSERT_NE(captureOf(stdoutStream)->reader, (HANDLE)NULL);
    ASSERT_TRUE(writeAll(captureOf(stdoutStream)->pipeWrite, "out\n"));
    ASSERT_TRUE(writeAll(captureOf(stderrStream)->pipeWrite, "unread\n"));
    stopLogWriters(15000);
    EXPECT_EQ(WaitForSingleObject(captureOf(stdoutStream)->writer, 0), WAIT_OBJECT_0);
    EXPECT_EQ(captureOf(stderrStream)->pipeRead, INVALID_HANDLE_VALUE);
    EXPECT_EQ(captureOf(stderrStream)->pipeWrite, INVALID_HANDLE_VALUE);
    EXPECT_EQ(readFile(path("out.log")), "out\n");
    EXPECT_FALSE(fileExists(path("err.log")));
    stopCapture();
}

TEST_F(LogCaptureTest, UnopenableLogIsReportedAndTheNextChunkTriesAgain)
{
    ASSERT_TRUE(CreateDirectoryA(path("out.log").c_str(), NULL));
    ASSERT_TRUE(CreateDirectoryA(path("err.log").c_str(), NULL));
    startCapture();
    ASSERT_TRUE(writeAll(captureOf(stdoutStream)->pipeWrite, "lost\n"));
    ASSERT_TRUE(writeAll(captureOf(stderrStream)->pipeWrite, "lost\n"));
    DWORD start = GetTickCount();
    while (eventsWithId(MSG_STDOUT_LOG_NOT_OPENED).empty() || eventsWithId(MSG_STDERR_LOG_NOT_OPENED).empty()) {
        ASSERT_LT(GetTickCount() - start, 30000u);
        Sleep(10);
    }
    struct {
        DWORD id;
        const char* name;
    } rows[] = {{MSG_STDOUT_LOG_NOT_OPENED, "out.log"}, {MSG_STDERR_LOG_NOT_OPENED, "err.log"}};
    for (const auto& row : rows) {
        std::vector<recorded_event> found = eventsWithId(row.id);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].type, EVENTLOG_INFORMATION_TYPE);
        EXPECT_EQ(found[0].strings, (std::vector<std::string>{"main", serviceContext.serviceName, path(row.name)}));
        ASSERT_TRUE(RemoveDirectoryA(path(row.name).c_str()));
    }
    ASSERT_TRUE(writeAll(captureOf(stdoutStream)->pipeWrite, "kept\n"));
    ASSERT_TRUE(writeAll(captureOf(stderrStream)->pipeWrite, "kept\n"));
    stopCapture();
    EXPECT_EQ(readFile(path("out.log")), "kept\n");
    EXPECT_EQ(readFile(path("err.log")), "kept\n");
}

// When not even the built-in path fits (a deep installation root), nothing is
// captured: the output is dropped and counted, never written to a cut path.
TEST_F(LogCaptureTest, LogPathsTooLongEverywhereCaptureNothing)
{
    std::string root = "C:\\" + std::string(240, 'r');
    copyText(serviceContext.modulePath, sizeof serviceContext.modulePath, (root + "\\bin\\orvasvc.exe").c_str());
    // Fits its field, but its numbered names would not: refused.
    std::string longPath = path(std::string(250 - dir.size(), 'n') + ".log");
    ASSERT_LT(longPath.size(), 260u);
    ASSERT_TRUE(setSetting("SystemOut", longPath));
    setupLogs(true);
    EXPECT_EQ(std::string(captureOf(stdoutStream)->logPath), "");
    EXPECT_EQ(std::string(captureOf(stderrStream)->logPath), "");
    std::vector<recorded_event> refused = eventsWithId(MSG_LOG_PATH_REFUSED);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].strings, (std::vector<std::string>{"SystemOut", longPath, root + "\\logs\\main-out.log"}));
    ASSERT_EQ(eventsWithId(MSG_STDERR_LOG_NOT_OPENED).size(), 1u);
    EXPECT_EQ(eventsWithId(MSG_STDERR_LOG_NOT_OPENED)[0].strings[2], root + "\\logs\\main-err.log");

    ASSERT_TRUE(writeAll(captureOf(stdoutStream)->pipeWrite, "x\n"));
    ASSERT_TRUE(writeAll(captureOf(stderrStream)->pipeWrite, "yy\n"));
    stopCapture();
    EXPECT_FALSE(fileExists(longPath));
    // The setup's report opened each episode; the writers add the drop and,
    // as they end, the total.
    EXPECT_EQ(eventsWithId(MSG_STDOUT_LOG_NOT_OPENED).size(), 1u);
    EXPECT_EQ(eventsWithId(MSG_STDERR_LOG_NOT_OPENED).size(), 1u);
    EXPECT_EQ(eventsWithId(MSG_LOG_OUTPUT_DROPPED).size(), 2u);
    std::vector<recorded_event> totals = eventsWithId(MSG_LOG_CLOSED_FAILING);
    ASSERT_EQ(totals.size(), 2u);
    EXPECT_EQ(std::stoi(totals[0].strings[1]) + std::stoi(totals[1].strings[1]), 5);
}

// The paths setupLogs resolves, in console mode (no writers needed).
TEST_F(LogCaptureTest, LogPathsComeFromTheTemplatesOrTheSettings)
{
    struct {
        std::string systemOut;  // "-": no value
        std::string systemErr;
        std::string out;
        std::string err;
        std::string refused;  // the settings reported as giving no usable path
    } rows[] = {
        {"-", "-", "C:\\srv\\logs\\main-out.log", "C:\\srv\\logs\\main-err.log", ""},
        {"{default}", "D:\\x\\err.txt", "C:\\srv\\logs\\main-out.log", "D:\\x\\err.txt", ""},
        {"{orva.rootdir}\\o\\{orva.server.name}.log", "E:\\{nothing}e.log", "C:\\srv\\o\\main.log", "E:\\e.log", ""},
        // Relative paths are taken below the installation root.
        {"{default}x", "logs\\{orva.server.name}.err", "C:\\srv\\x", "C:\\srv\\logs\\main.err", ""},
        {"..\\shared\\o.log", "{nothing}", "C:\\srv\\..\\shared\\o.log", "C:\\srv\\logs\\main-err.log", "SystemErr"},
        // Unusable values give the built-in path and one event each.
        {"", "C:\\" + std::string(250, 'n') + ".log", "C:\\srv\\logs\\main-out.log", "C:\\srv\\logs\\main-err.log",
         "SystemOut SystemErr"},
        {"{orva.rootdir}\\" + std::string(240, 'e'), std::string(300, 'l'), "C:\\srv\\logs\\main-out.log",
         "C:\\srv\\logs\\main-err.log", "SystemOut SystemErr"},
        // Either setting may name the other, as set or as its template.
        {"D:\\x\\out.log", "{orva.systemout}.err", "D:\\x\\out.log", "D:\\x\\out.log.err", ""},
        {"{orva.systemerr}.out", "-", "C:\\srv\\logs\\main-err.log.out", "C:\\srv\\logs\\main-err.log", ""},
    };
    for (const auto& row : rows) {
        resetServiceContext();
        resetLogCapture();
        serviceContext.consoleMode = 1;
        copyText(serviceContext.serviceName, sizeof serviceContext.serviceName,
                 keyPath.substr(keyPath.find_last_of('\\') + 1).c_str());
        copyText(serviceContext.modulePath, sizeof serviceContext.modulePath, "C:\\srv\\bin\\orvasvc.exe");
        copyText(serviceContext.serverName, sizeof serviceContext.serverName, "main");
        deleteSetting("SystemOut");
        deleteSetting("SystemErr");
        if (row.systemOut != "-") {
            ASSERT_TRUE(setSetting("SystemOut", row.systemOut));
        }
        if (row.systemErr != "-") {
            ASSERT_TRUE(setSetting("SystemErr", row.systemErr));
        }
        size_t before = eventsWithId(MSG_LOG_PATH_REFUSED).size();
        setupLogs(true);
        EXPECT_EQ(std::string(captureOf(stdoutStream)->logPath), row.out);
        EXPECT_EQ(std::string(captureOf(stderrStream)->logPath), row.err);
        std::string refused;
        std::vector<recorded_event> found = eventsWithId(MSG_LOG_PATH_REFUSED);
        for (size_t i = before; i < found.size(); i++) {
            refused += (refused.empty() ? "" : " ") + found[i].strings[0];
            EXPECT_EQ(found[i].strings[2], found[i].strings[0] == "SystemOut" ? row.out : row.err);
        }
        EXPECT_EQ(refused, row.refused) << row.out;
        stopLogWriters(15000);
    }
    // The event names the value that was refused, or why it could not be read.
    std::vector<recorded_event> found = eventsWithId(MSG_LOG_PATH_REFUSED);
    ASSERT_EQ(found.size(), 5u);
    EXPECT_EQ(found[0].strings[1], "");
    EXPECT_EQ(found[1].strings[1], "");
    EXPECT_EQ(found[3].strings[1], "C:\\srv\\" + std::string(240, 'e'));
    EXPECT_EQ(found[4].strings[1], "longer than 259 characters");
}

TEST_F(LogCaptureTest, ConsoleModeMakesPipesButStartsNoWriterAndKeepsTheConsole)
{
    serviceContext.consoleMode = 1;
    setupLogs(true);
    for (log_stream stream : {stdoutStream, stderrStream}) {
        EXPECT_EQ(captureOf(stream)->reader, INVALID_HANDLE_VALUE);
        EXPECT_EQ(captureOf(stream)->writer, INVALID_HANDLE_VALUE);
    }
    EXPECT_TRUE(isInheritable(captureOf(stdoutStream)->pipeWrite));
    EXPECT_TRUE(isInheritable(captureOf(stderrStream)->pipeWrite));
    EXPECT_FALSE(isInheritable(captureOf(stdoutStream)->pipeRead));
    EXPECT_FALSE(isInheritable(captureOf(stderrStream)->pipeRead));

    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    STARTUPINFOA untouched = startup;
    fillServerStartupInfo(&startup);
    EXPECT_EQ(memcmp(&startup, &untouched, sizeof startup), 0);
    stopLogWriters(15000);
}

TEST_F(LogCaptureTest, ServiceModeHandsThePipesToTheChild)
{
    startCapture();
    EXPECT_TRUE(isInheritable(captureOf(stdoutStream)->pipeWrite));
    EXPECT_TRUE(isInheritable(captureOf(stderrStream)->pipeWrite));
    EXPECT_FALSE(isInheritable(captureOf(stdoutStream)->pipeRead));
    EXPECT_FALSE(isInheritable(captureOf(stderrStream)->pipeRead));
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    fillServerStartupInfo(&startup);
    EXPECT_EQ(startup.dwFlags, (DWORD)STARTF_USESTDHANDLES);
    EXPECT_EQ(startup.hStdOutput, captureOf(stdoutStream)->pipeWrite);
    EXPECT_EQ(startup.hStdError, captureOf(stderrStream)->pipeWrite);
    EXPECT_TRUE(isInheritable(startup.hStdInput));
    stopCapture();
}

}  // namespace
