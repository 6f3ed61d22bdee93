#include "logFiles.h"

#include <mbstring.h>
#include <stdio.h>
#include <string.h>

#include "eventLog.h"
#include "serviceContext.h"
#include "settings.h"
#include "textBuffers.h"
#include "win32Calls.h"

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

// Makes every missing directory on path; false after a failure, with the
// directory that failed (or the whole path, when it has no full form) in
// failed, which holds contextStringSize bytes.
static bool makeParentDirectories(const char* path, char* failed)
{
    char fullPath[contextStringSize];
    DWORD length = GetFullPathNameA(path, sizeof(fullPath), fullPath, NULL);
    if (length == 0 || length >= sizeof(fullPath)) {
        copyText(failed, contextStringSize, path);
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
        if (!win32.CreateDirectoryA(fullPath, NULL) && GetLastError() != ERROR_ALREADY_EXISTS) {
            copyText(failed, contextStringSize, fullPath);
            return false;
        }
        *p = '\\';
    }
    return true;
}

bool createParentDirectories(const char* path)
{
    char failed[contextStringSize];
    if (!makeParentDirectories(path, failed)) {
        reportEvent(EVENTLOG_WARNING_TYPE, MSG_LOG_DIRECTORY_NOT_CREATED, 2, failed, path);
        return false;
    }
    return true;
}

void deleteOverwriteLog(const char* logPath, DWORD number)
{
    DWORD limit = getRotationLimit();
    char name[contextStringSize];
    if (makeNumberedLogName(logPath, number, name) && win32.DeleteFileA(name)) {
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
        if (win32.MoveFileA(logPath, name)) {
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

void clearLogFile(log_file* log)
{
    log->bytes = 0;
    log->sizeKnown = false;
    log->reported = 0;
    log->droppedBytes = 0;
    log->lineOpen = false;
}

// True the first time a kind of failure is met in the episode: only then is
// it reported.
static bool firstInEpisode(log_file* log, log_failure kind)
{
    bool first = (log->reported & kind) == 0;
    log->reported |= kind;
    return first;
}

static void reportWriteFailed(log_file* log, const char* logPath, const char* callName, DWORD error)
{
    if (!firstInEpisode(log, logWriteFailed)) {
        return;
    }
    char* systemText = NULL;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                   error, 0, (LPSTR)&systemText, 256, NULL);
    char errorText[64];
    formatText(errorText, sizeof(errorText), "error %lu", (unsigned long)error);
    char seconds[16];
    formatText(seconds, sizeof(seconds), "%lu", (unsigned long)(logWriteRetryLimitMs / 1000));
    reportEvent(EVENTLOG_WARNING_TYPE, MSG_LOG_WRITE_FAILED, 4, callName, logPath,
                systemText != NULL ? systemText : errorText, seconds);
    if (systemText != NULL) {
        LocalFree(systemText);
    }
}

static void dropBytes(log_file* log, const char* logPath, ULONGLONG count)
{
    log->droppedBytes += count;
    if (firstInEpisode(log, logBytesDropped)) {
        char bytes[32];
        formatText(bytes, sizeof(bytes), "%llu", (unsigned long long)count);
        reportEvent(EVENTLOG_ERROR_TYPE, MSG_LOG_OUTPUT_DROPPED, 2, logPath, bytes);
    }
}

// A chunk has landed whole: an episode that was running is over.
static void endEpisode(log_file* log, const char* logPath)
{
    if (log->reported == 0) {
        return;
    }
    char bytes[32];
    formatText(bytes, sizeof(bytes), "%llu", (unsigned long long)log->droppedBytes);
    reportEvent(EVENTLOG_INFORMATION_TYPE, MSG_LOG_WRITTEN_AGAIN, 2, logPath, bytes);
    log->reported = 0;
    log->droppedBytes = 0;
}

// Waits before the next attempt; false once the retry limit is spent.
static bool pauseBeforeRetry(DWORD* waitedMs, DWORD* pauseMs)
{
    if (*waitedMs >= logWriteRetryLimitMs) {
        return false;
    }
    Sleep(*pauseMs);
    *waitedMs += *pauseMs;
    *pauseMs = *pauseMs * 2 < logRetryLongestPauseMs ? *pauseMs * 2 : logRetryLongestPauseMs;
    return true;
}

// Writes data and flushes it, retrying what fails within the retry limit.
// Returns how many bytes of data reached the file.
static DWORD writeWithRetries(HANDLE file, const char* logPath, const char* data, DWORD size, log_file* log)
{
    DWORD done = 0;
    DWORD waitedMs = 0;
    DWORD pauseMs = logRetryFirstPauseMs;
    while (done < size) {
        DWORD written = 0;
        BOOL wrote = win32.WriteFile(file, data + done, size - done, &written, NULL);
        DWORD error = wrote ? ERROR_SUCCESS : GetLastError();
        done += written <= size - done ? written : size - done;
        if (wrote && written > 0) {
            continue;
        }
        // A write that takes nothing without an error would loop for ever.
        reportWriteFailed(log, logPath, "WriteFile", wrote ? ERROR_WRITE_FAULT : error);
        if (!pauseBeforeRetry(&waitedMs, &pauseMs)) {
            return done;
        }
    }
    // What was written is in the file either way; a flush that keeps failing
    // is reported, and the bytes are not counted as dropped.
    while (!win32.FlushFileBuffers(file)) {
        reportWriteFailed(log, logPath, "FlushFileBuffers", GetLastError());
        if (!pauseBeforeRetry(&waitedMs, &pauseMs)) {
            break;
        }
    }
    return done;
}

bool appendLogChunk(const char* logPath, DWORD openFailedEvent, const char* data, DWORD size, log_file* log)
{
    if (size == 0) {
        return true;
    }
    if (!logPathFits(logPath)) {
        if (firstInEpisode(log, logOpenFailed)) {
            reportEvent(EVENTLOG_INFORMATION_TYPE, openFailedEvent, 3, serviceContext.serverName,
                        serviceContext.serviceName, logPath);
        }
        dropBytes(log, logPath, size);
        return false;
    }
    char failedDirectory[contextStringSize];
    if (!makeParentDirectories(logPath, failedDirectory)) {
        if (firstInEpisode(log, logOpenFailed)) {
            reportEvent(EVENTLOG_WARNING_TYPE, MSG_LOG_DIRECTORY_NOT_CREATED, 2, failedDirectory, logPath);
        }
        dropBytes(log, logPath, size);
        return false;
    }
    // Appending only: every write goes to the end of the file as it is at
    // that moment, so two streams or two services sharing the file never
    // overwrite each other. Delete sharing lets another writer's rotation
    // rename the file while it is open here; what is written meanwhile lands
    // in the renamed file, nothing is lost. Not inheritable: a server
    // launched while the file is open would keep it open for its whole life.
    SECURITY_ATTRIBUTES security = {sizeof(security), NULL, FALSE};
    HANDLE file = win32.CreateFileA(logPath, FILE_APPEND_DATA | GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &security, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        if (firstInEpisode(log, logOpenFailed)) {
            reportEvent(EVENTLOG_INFORMATION_TYPE, openFailedEvent, 3, serviceContext.serverName,
                        serviceContext.serviceName, logPath);
        }
        dropBytes(log, logPath, size);
        return false;
    }
    // Some file systems (Wine's, some network shares) take an append as a
    // seek to the end and a write, so two writers could still meet at one
    // offset. A lock on a byte far past any real end orders the writers of
    // this file, in other processes too, and keeps no reader from the log.
    // Without it (a file system that has no locks) the append goes on as is.
    OVERLAPPED lockRange;
    ZeroMemory(&lockRange, sizeof(lockRange));
    lockRange.Offset = 0xFFFFFFFE;
    lockRange.OffsetHigh = 0x7FFFFFFF;
    bool locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lockRange) != FALSE;
    // A line cut by an earlier drop is ended first, so the next line starts
    // whole.
    if (log->lineOpen && writeWithRetries(file, logPath, "\n", 1, log) == 1) {
        log->lineOpen = false;
    }
    DWORD written = writeWithRetries(file, logPath, data, size, log);
    // 64-bit sizes: a log past 4 GiB is compared with the limit by its whole
    // size.
    LARGE_INTEGER fileSize;
    log->sizeKnown = GetFileSizeEx(file, &fileSize) != FALSE;
    log->bytes = log->sizeKnown ? (ULONGLONG)fileSize.QuadPart : 0;
    if (locked) {
        UnlockFileEx(file, 0, 1, 0, &lockRange);
    }
    CloseHandle(file);
    if (written < size) {
        if (written > 0 && data[written - 1] != '\n') {
            log->lineOpen = true;
        }
        dropBytes(log, logPath, size - written);
        return false;
    }
    endEpisode(log, logPath);
    return true;
}
