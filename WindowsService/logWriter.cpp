#include "logWriter.h"

#include <mbstring.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "eventLog.h"
#include "logSetup.h"
#include "serviceContext.h"
#include "serviceStatus.h"
#include "settings.h"
#include "textBuffers.h"

static const char wakeUpByte = ' ';
static const DWORD idlePassMs = 100;        // a writer without a pipe only polls the flag
static const DWORD failedReadPauseMs = 100; // keeps a failing pipe from spinning
static const DWORD stopWaitSlices = 2;      // how many slices stopLogWriters waits in all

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

static bool isOpen(HANDLE handle)
{
    return handle != NULL && handle != INVALID_HANDLE_VALUE;
}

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

bool makeNumberedLogName(const char* logPath, DWORD number, char* out)
{
    // The cut is the last dot of the file-name part; a dot in a directory
    // name never counts, nor does the trail byte of a double-byte character.
    const unsigned char* text = (const unsigned char*)logPath;
    const unsigned char* cut = NULL;
    for (const unsigned char* p = text; *p != '\0'; p = _mbsinc(p)) {
        if (*p == '\\') {
            cut = NULL;
        } else if (*p == '.') {
            cut = p;
        }
    }
    size_t stem = cut != NULL ? (size_t)(cut - text) : strlen(logPath);
    if (!formatText(out, contextStringSize, "%.*s%lu.log", (int)stem, logPath, (unsigned long)number)) {
        out[0] = '\0';
        return false;
    }
    return true;
}

// A log path the writer can work with: its full form and its numbered names,
// up to the largest number, fit the 260-byte buffers.
static bool logPathFits(const char* logPath)
{
    char name[contextStringSize];
    if (logPath[0] == '\0' || !makeNumberedLogName(logPath, MAXDWORD, name)) {
        return false;
    }
    DWORD length = GetFullPathNameA(logPath, sizeof(name), name, NULL);
    return length > 0 && length < sizeof(name);
}

bool createParentDirectories(const char* path)
{
    char fullPath[contextStringSize];
    DWORD length = GetFullPathNameA(path, sizeof(fullPath), fullPath, NULL);
    if (length == 0 || length >= sizeof(fullPath)) {
        reportEvent(EVENTLOG_WARNING_TYPE, MSG_LOG_DIRECTORY_NOT_CREATED, 2, path, path);
        return false;
    }
    if (length < 4) {
        return true;
    }
    // The drive root (the first three characters) is never attempted; whole
    // characters are stepped over so a trail byte is never taken for a
    // backslash.
    unsigned char* text = (unsigned char*)fullPath;
    for (unsigned char* p = text; *p != '\0'; p = _mbsinc(p)) {
        if (p - text < 3 || *p != '\\') {
            continue;
        }
        *p = '\0';
        if (!CreateDirectoryA(fullPath, NULL) && GetLastError() != ERROR_ALREADY_EXISTS) {
            reportEvent(EVENTLOG_WARNING_TYPE, MSG_LOG_DIRECTORY_NOT_CREATED, 2, fullPath, path);
            return false;
        }
        *p = '\\';
    }
    return true;
}

void deleteOverwriteLog(const char* logPath, DWORD number)
{
    DWORD limit = getRotationLimit();
    char name[contextStringSize];
    if (makeNumberedLogName(logPath, number, name) && DeleteFileA(name)) {
        printf("deleted file %s", name);
        fflush(stdout);
    }
    setCurrentOverwriteLog(number < limit ? number + 1 : 1);
}

static bool targetExists(DWORD error)
{
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

void rotateLog(const char* logPath)
{
    char name[contextStringSize];
    DWORD number = 1;
    DWORD overwrites = 0;
    bool overwriting = false;
    for (;;) {
        if (!makeNumberedLogName(logPath, number, name)) {
            return;
        }
        if (MoveFileA(logPath, name)) {
            return;
        }
        // Only a taken number moves the walk on. Any other failure is about
        // the log itself (held open without delete sharing, removed meanwhile):
        // walking on would only delete numbered files for nothing.
        if (!targetExists(GetLastError())) {
            return;
        }
        DWORD limit = getRotationLimit();
        number++;
        // The numbers above a ring slot were all taken moments ago, so a slot
        // that could not be freed sends the walk straight to the next slot.
        if (number > limit || overwriting) {
            // One full turn of the ring without a free slot: give up and leave
            // the log where it is; a later pass tries again.
            if (overwrites >= limit) {
                return;
            }
            overwrites++;
            overwriting = true;
            number = getCurrentOverwriteLog();
            deleteOverwriteLog(logPath, number);
        }
    }
}

// Appends one chunk: the file is open only for the length of this call.
static void appendChunk(log_writer* writer, const char* data, DWORD size, ULONGLONG* logSize, bool* sizeKnown)
{
    if (size == 0) {
        return;
    }
    const char* logPath = writer->logPath;
    if (!logPathFits(logPath)) {
        reportEvent(EVENTLOG_INFORMATION_TYPE, writer->openFailedEvent, 3, serviceContext.serverName,
                    serviceContext.serviceName, logPath);
        return;
    }
    if (!createParentDirectories(logPath)) {
        return;
    }
    // Not inheritable: a server launched while the file is open would keep
    // it open for its whole life, and no rotation could rename it any more.
    SECURITY_ATTRIBUTES security = {sizeof(security), NULL, FALSE};
    HANDLE file = CreateFileA(logPath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &security, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        reportEvent(EVENTLOG_INFORMATION_TYPE, writer->openFailedEvent, 3, serviceContext.serverName,
                    serviceContext.serviceName, logPath);
        return;
    }
    // 64-bit positions and sizes: a log past 4 GiB is still appended to at
    // its end and compared with the limit by its whole size.
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    SetFilePointerEx(file, zero, NULL, FILE_END);
    DWORD written = 0;
    WriteFile(file, data, size, &written, NULL);
    FlushFileBuffers(file);
    LARGE_INTEGER fileSize;
    *sizeKnown = GetFileSizeEx(file, &fileSize) != FALSE;
    *logSize = *sizeKnown ? (ULONGLONG)fileSize.QuadPart : 0;
    CloseHandle(file);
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
static void finishAfterStop(log_writer* writer, HANDLE pipe, DWORD used, ULONGLONG* logSize, bool* sizeKnown)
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
            appendChunk(writer, buffer, used - 1, logSize, sizeKnown);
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
    appendChunk(writer, buffer, used, logSize, sizeKnown);
}

// A writer still running when stopLogWriters gave up on it closes its own
// read end; otherwise stopLogWriters does.
static void releaseReadEnd(log_writer* writer, HANDLE pipe)
{
    if (writer->readEnd.exchange(readEndReleased, std::memory_order_acq_rel) == readEndAbandoned && isOpen(pipe)) {
        CloseHandle(pipe);
    }
}

DWORD logWriter(log_stream stream)
{
    log_writer* writer = &writers[stream];
    // Taken once: stopLogWriters closes the read end only after this writer
    // has ended, or leaves it to this writer.
    HANDLE pipe = *writer->pipeRead;
    ULONGLONG logSize = 0;
    bool sizeKnown = false;
    for (;;) {
        writer->inRead.store(1, std::memory_order_seq_cst);
        if (serviceContext.stopWriters.load(std::memory_order_seq_cst) != 0) {
            writer->inRead.store(0, std::memory_order_release);
            if (isOpen(pipe)) {
                finishAfterStop(writer, pipe, 0, &logSize, &sizeKnown);
            }
            break;
        }
        if (!isOpen(pipe)) {
            writer->inRead.store(0, std::memory_order_release);
            Sleep(idlePassMs);
            continue;
        }
        DWORD got = 0;
        BOOL read = ReadFile(pipe, writer->buffer, logChunkSize, &got, NULL);
        writer->inRead.store(0, std::memory_order_release);
        if (stopRequested()) {
            finishAfterStop(writer, pipe, read ? got : 0, &logSize, &sizeKnown);
            break;
        }
        if (!read) {
            Sleep(failedReadPauseMs);
        } else {
            // A lone space here is the server's own: the wake-up byte only
            // ever arrives after stopWriters is set.
            appendChunk(writer, writer->buffer, got, &logSize, &sizeKnown);
        }
        if (sizeKnown && logSize > (ULONGLONG)getLogFileSizeKb() * 1024) {
            rotateLog(writer->logPath);
            sizeKnown = false;
        }
    }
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

static void closeField(HANDLE* field)
{
    if (isOpen(*field)) {
        CloseHandle(*field);
    }
    *field = INVALID_HANDLE_VALUE;
}

// The supervision loop and the stop sequence may both end the writers: one
// at a time, so no handle is closed twice.
static SRWLOCK stopLock = SRWLOCK_INIT;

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
        started[i] = isOpen(thread);
        int wakeUp = wakeUpNotWritten;
        if (started[i] && WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) {
            DWORD written = 0;
            if (writer->inRead.load(std::memory_order_seq_cst) && isOpen(*writer->pipeWrite) &&
                WriteFile(*writer->pipeWrite, &wakeUpByte, 1, &written, NULL) && written == 1) {
                wakeUp = wakeUpWritten;
            }
            running[runningCount++] = thread;
        }
        writer->wakeUp.store(wakeUp, std::memory_order_release);
    }

    // Bounded: the stop sequence reports SERVICE_STOPPED only after this
    // returns.
    if (runningCount > 0) {
        for (DWORD slice = 0; slice < stopWaitSlices; slice++) {
            if (WaitForMultipleObjects(runningCount, running, TRUE, waitSliceMs) != WAIT_TIMEOUT) {
                break;
            }
            if (slice + 1 < stopWaitSlices) {
                setServiceState(SERVICE_STOP_PENDING, 0, 0, waitSliceMs);
            }
        }
    }

    for (int i = 0; i < 2; i++) {
        log_writer* writer = &writers[i];
        // The writers never touch the write ends.
        closeField(writer->pipeWrite);
        if (!started[i] ||
            writer->readEnd.exchange(readEndAbandoned, std::memory_order_acq_rel) == readEndReleased) {
            closeField(writer->pipeRead);
        } else {
            // Still running: the read end is the writer's to close now.
            *writer->pipeRead = INVALID_HANDLE_VALUE;
        }
    }
    closeServerInput();
}

void stopLogWriters(DWORD waitSliceMs)
{
    AcquireSRWLockExclusive(&stopLock);
    stopLogWritersAlone(waitSliceMs);
    ReleaseSRWLockExclusive(&stopLock);
}
