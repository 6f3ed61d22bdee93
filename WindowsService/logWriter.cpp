#include "logWriter.h"

#include <atomic>

#include "eventLog.h"
#include "handles.h"
#include "logFiles.h"
#include "serviceContext.h"
#include "serviceStatus.h"
#include "settingsTable.h"
#include "win32Calls.h"

static const char wakeUpByte = ' ';
static const DWORD idlePassMs = 100;        // a writer without a pipe only polls the flag
static const DWORD failedReadPauseMs = 100; // keeps a failing pipe from spinning
static const DWORD lineRestWaitMs = 20;     // how long a cut line waits for its rest
static const DWORD stopReportMarginMs = 2000; // added to a slice for its wait hint

// Whether stopLogWriters has put the wake-up byte into a writer's pipe yet.
enum wake_up_state {
    wakeUpPending = 0,
    wakeUpWritten = 1,
    wakeUpNotWritten = 2
};

// Who closes a writer's read end: stopLogWriters, or the writer itself when
// it is still running once stopLogWriters has stopped waiting for it.
enum read_end_state {
    readEndInUse = 0,
    readEndAbandoned = 1, // stopLogWriters gave up waiting: the writer closes it
    readEndReleased = 2   // the writer has ended: stopLogWriters closes it
};

struct log_writer {
    char* logPath;
    HANDLE* pipeRead;
    HANDLE* pipeWrite;
    HANDLE* thread;
    DWORD openFailedEvent;
    std::atomic<int> wakeUp;
    std::atomic<int> readEnd;
    std::atomic<int> inRead; // set from just before the flag test that precedes a read until it returns
    char* buffer; // logChunkSize bytes, the writer's only memory
};

static char stdoutBuffer[logChunkSize];
static char stderrBuffer[logChunkSize];

static log_writer writers[2] = {
    {serviceContext.stdoutLogPath, &serviceContext.stdoutPipeRead, &serviceContext.stdoutPipeWrite,
     &serviceContext.stdoutWriterThread, MSG_STDOUT_LOG_NOT_OPENED, {wakeUpPending}, {readEndInUse}, {0}, stdoutBuffer},
    {serviceContext.stderrLogPath, &serviceContext.stderrPipeRead, &serviceContext.stderrPipeWrite,
     &serviceContext.stderrWriterThread, MSG_STDERR_LOG_NOT_OPENED, {wakeUpPending}, {readEndInUse}, {0}, stderrBuffer},
};

static bool stopRequested()
{
    return serviceContext.stopWriters.load(std::memory_order_acquire) != 0;
}

void prepareLogWriters()
{
    for (log_writer& writer : writers) {
        writer.wakeUp.store(wakeUpPending, std::memory_order_release);
        writer.readEnd.store(readEndInUse, std::memory_order_release);
        writer.inRead.store(0, std::memory_order_release);
    }
}

// Bytes waiting in the pipe; a pipe whose every write end is closed and that
// holds nothing more counts as empty.
static DWORD availableInPipe(HANDLE pipe, bool* known)
{
    DWORD available = 0;
    *known = PeekNamedPipe(pipe, NULL, 0, NULL, &available, NULL) != FALSE;
    if (!*known) {
        *known = GetLastError() == ERROR_BROKEN_PIPE;
        available = 0;
    }
    return available;
}

// After stopWriters is seen: writes what the pipe still holds, so nothing the
// server wrote before the stop is lost. The wake-up byte of stopLogWriters is
// the last byte in the pipe; it is held back until the pipe is seen empty
// after it went in, and then dropped. used bytes of the buffer are unwritten.
static void finishAfterStop(log_writer* writer, HANDLE pipe, DWORD used, log_file* logFile)
{
    char* buffer = writer->buffer;
    // Someone who kept the write end (a grandchild of the server) could
    // write for ever: drain at most what a full pipe and buffer hold.
    ULONGLONG drainBudget = (ULONGLONG)logPipeSize + logChunkSize;
    bool wakeUpLast = false;
    for (;;) {
        int wakeUp = writer->wakeUp.load(std::memory_order_acquire);
        bool known = false;
        DWORD available = availableInPipe(pipe, &known);
        if (!known) {
            break;
        }
        if (available == 0) {
            if (wakeUp == wakeUpPending) {
                // The wake-up byte is on its way; stopLogWriters writes it and
                // says so at once.
                Sleep(1);
                continue;
            }
            wakeUpLast = wakeUp == wakeUpWritten;
            break;
        }
        if (wakeUp != wakeUpPending) {
            if (drainBudget == 0) {
                break;
            }
        }
        if (used == logChunkSize) {
            // Keep the last byte back: it may yet turn out to be the wake-up byte.
            appendLogChunk(writer->logPath, writer->openFailedEvent, buffer, used - 1, logFile);
            buffer[0] = buffer[used - 1];
            used = 1;
        }
        DWORD toRead = logChunkSize - used;
        if (available < toRead) {
            toRead = available;
        }
        DWORD got = 0;
        if (!ReadFile(pipe, buffer + used, toRead, &got, NULL)) {
            break;
        }
        used += got;
        if (wakeUp != wakeUpPending) {
            drainBudget = got < drainBudget ? drainBudget - got : 0;
        }
    }
    if (wakeUpLast && used > 0 && buffer[used - 1] == wakeUpByte) {
        used--;
    }
    appendLogChunk(writer->logPath, writer->openFailedEvent, buffer, used, logFile);
}

// Whether more output is on its way: bytes already in the pipe, or arriving
// within lineRestWaitMs.
static bool moreArriving(HANDLE pipe)
{
    for (DWORD waitedMs = 0;; waitedMs++) {
        bool known = false;
        if (availableInPipe(pipe, &known) > 0) {
            return true;
        }
        if (!known || waitedMs >= lineRestWaitMs) {
            return false;
        }
        Sleep(1);
    }
}

// How many of the used bytes of buffer go to the log now. A read can end in
// the middle of a line: a full read when the pipe held more than the buffer
// (the server outran the disk), or one that caught a server's write half
// way. That cut line is kept back for its rest, so a log that two streams or
// two services share gets whole lines. It is written as it is when the buffer
// holds nothing else, or when nothing more comes within lineRestWaitMs (a
// prompt, a progress line), so output is never held for longer.
static DWORD wholeLinesPart(const char* buffer, DWORD used, HANDLE pipe)
{
    DWORD whole = used;
    while (whole > 0 && buffer[whole - 1] != '\n') {
        whole--;
    }
    if (whole == used) {
        return used;
    }
    if (used == logChunkSize) {
        // The pipe had more than the buffer took: the rest is there already.
        return whole > 0 ? whole : used;
    }
    return moreArriving(pipe) ? whole : used;
}

// A writer still running when stopLogWriters gave up on it closes its own
// read end; otherwise stopLogWriters does.
static void releaseReadEnd(log_writer* writer, HANDLE pipe)
{
    if (writer->readEnd.exchange(readEndReleased, std::memory_order_acq_rel) == readEndAbandoned && isOpenHandle(pipe)) {
        CloseHandle(pipe);
    }
}

DWORD logWriter(log_stream stream)
{
    log_writer* writer = &writers[stream];
    // Taken once: stopLogWriters closes the read end only after this writer
    // has ended, or leaves it to this writer.
    HANDLE pipe = *writer->pipeRead;
    log_file logFile;
    clearLogFile(&logFile);
    // A log without a path was reported when the paths were chosen: that
    // report opens the episode.
    if (writer->logPath[0] == '\0') {
        logFile.reported |= logOpenFailed;
    }
    DWORD held = 0;  // a cut line at the start of the buffer, waiting for its rest
    for (;;) {
        writer->inRead.store(1, std::memory_order_seq_cst);
        if (serviceContext.stopWriters.load(std::memory_order_seq_cst) != 0) {
            writer->inRead.store(0, std::memory_order_release);
            if (isOpenHandle(pipe)) {
                finishAfterStop(writer, pipe, held, &logFile);
            }
            break;
        }
        if (!isOpenHandle(pipe)) {
            writer->inRead.store(0, std::memory_order_release);
            Sleep(idlePassMs);
            continue;
        }
        DWORD got = 0;
        BOOL read = ReadFile(pipe, writer->buffer + held, logChunkSize - held, &got, NULL);
        writer->inRead.store(0, std::memory_order_release);
        DWORD used = held + (read ? got : 0);
        if (stopRequested()) {
            finishAfterStop(writer, pipe, used, &logFile);
            break;
        }
        if (!read) {
            Sleep(failedReadPauseMs);
            continue;
        }
        // A lone space here is the server's own: the wake-up byte only
        // ever arrives after stopWriters is set.
        DWORD ready = wholeLinesPart(writer->buffer, used, pipe);
        appendLogChunk(writer->logPath, writer->openFailedEvent, writer->buffer, ready, &logFile);
        held = used - ready;
        if (held > 0) {
            MoveMemory(writer->buffer, writer->buffer + ready, held);
        }
        if (logFile.sizeKnown && logFile.bytes > (ULONGLONG)getLogFileSizeKb() * 1024) {
            rotateFullLog(writer->logPath, &logFile);
        }
    }
    endLogFile(writer->logPath, &logFile);
    releaseReadEnd(writer, pipe);
    return 0;
}

DWORD WINAPI runStdoutWriter(LPVOID)
{
    return logWriter(stdoutStream);
}

DWORD WINAPI runStderrWriter(LPVOID)
{
    return logWriter(stderrStream);
}

// The supervision loop and the stop sequence may both end the writers: one
// at a time, so no handle is closed twice.
static SRWLOCK writersStopLock = SRWLOCK_INIT;

static void stopLogWritersAlone(DWORD waitSliceMs)
{
    // Sequentially consistent, paired with the writer's inRead: either the
    // writer sees the flag before it reads, or this sees it in its read.
    serviceContext.stopWriters.store(1, std::memory_order_seq_cst);

    // Wake each running writer that is in its read: that read blocks only on
    // an empty pipe, so the byte goes in at once. A writer elsewhere checks
    // the flag before its next read (and a byte written into a pipe it has
    // left full would block for as long as it is held up). One that never
    // started reads nothing.
    HANDLE running[2];
    DWORD runningCount = 0;
    bool started[2];
    for (int i = 0; i < 2; i++) {
        log_writer* writer = &writers[i];
        HANDLE thread = *writer->thread;
        started[i] = isOpenHandle(thread);
        int wakeUp = wakeUpNotWritten;
        if (started[i] && WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) {
            DWORD written = 0;
            if (writer->inRead.load(std::memory_order_seq_cst) && isOpenHandle(*writer->pipeWrite) &&
                win32.WriteFile(*writer->pipeWrite, &wakeUpByte, 1, &written, NULL) && written == 1) {
                wakeUp = wakeUpWritten;
            }
            running[runningCount++] = thread;
        }
        writer->wakeUp.store(wakeUp, std::memory_order_release);
    }

    // Bounded: the stop sequence reports SERVICE_STOPPED only after this
    // returns.
    if (runningCount > 0) {
        for (DWORD slice = 0; slice < logWritersStopSlices; slice++) {
            if (WaitForMultipleObjects(runningCount, running, TRUE, waitSliceMs) != WAIT_TIMEOUT) {
                break;
            }
            if (slice + 1 < logWritersStopSlices) {
                setServiceState(SERVICE_STOP_PENDING, 0, 0, waitSliceMs + stopReportMarginMs);
            }
        }
    }

    for (int i = 0; i < 2; i++) {
        log_writer* writer = &writers[i];
        // The writers never touch the write ends.
        closeHandle(writer->pipeWrite);
        if (!started[i] ||
            writer->readEnd.exchange(readEndAbandoned, std::memory_order_acq_rel) == readEndReleased) {
            closeHandle(writer->pipeRead);
        } else {
            // Still running: the read end is the writer's to close now.
            *writer->pipeRead = INVALID_HANDLE_VALUE;
        }
    }
    // The server's standard input goes with its output: both were handed to
    // the server launches of this run, and the run is over.
    closeHandle(&serviceContext.serverInput);
}

void stopLogWriters(DWORD waitSliceMs)
{
    AcquireSRWLockExclusive(&writersStopLock);
    stopLogWritersAlone(waitSliceMs);
    ReleaseSRWLockExclusive(&writersStopLock);
}
