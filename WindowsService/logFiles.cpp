#include "logFiles.h"

#include <ctype.h>
#include <mbstring.h>
#include <stdio.h>
#include <string.h>

#include "eventLog.h"
#include "serviceContext.h"
#include "settingsTable.h"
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

bool logPathFits(const char* logPath)
{
    char name[contextStringSize];
    if (logPath[0] == '\0' || !makeNumberedLogName(logPath, MAXDWORD, name)) {
        return false;
    }
    DWORD length = GetFullPathNameA(logPath, sizeof(name), name, NULL);
    return length > 0 && length < sizeof(name);
}

// Steps over one component of a path and the backslash that ends it.
static const unsigned char* skipComponent(const unsigned char* p)
{
    while (*p != '\0' && *p != '\\') {
        p = _mbsinc(p);
    }
    return *p == '\\' ? p + 1 : p;
}

static bool startsWithText(const unsigned char* text, const char* prefix)
{
    return _strnicmp((const char*)text, prefix, strlen(prefix)) == 0;
}

size_t pathRootLength(const char* fullPath)
{
    const unsigned char* text = (const unsigned char*)fullPath;
    const unsigned char* p = text;
    bool share = false;
    if (startsWithText(p, "\\\\?\\") || startsWithText(p, "\\\\.\\")) {
        p += 4;
        if (startsWithText(p, "UNC\\")) {
            p += 4;
            share = true;
        } else if (isalpha(p[0]) && p[1] == ':') {
            p += p[2] == '\\' ? 3 : 2;
        } else {
            // A volume name (Volume{...}) or a device: its first component.
            p = skipComponent(p);
        }
    } else if (p[0] == '\\' && p[1] == '\\') {
        p += 2;
        share = true;
    } else if (isalpha(p[0]) && p[1] == ':') {
        p += p[2] == '\\' ? 3 : 2;
    } else if (p[0] == '\\') {
        p += 1;
    }
    if (share) {
        // \\server\share\: neither can be made by CreateDirectory.
        p = skipComponent(skipComponent(p));
    }
    return (size_t)(p - text);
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
    // Only folders below the root are attempted: the drive, the share of a
    // UNC path, or either behind \\?\, which cannot be created and whose
    // names (\\server, \\?) are no folders at all. Whole characters are
    // stepped over so a trail byte is never taken for a backslash.
    unsigned char* text = (unsigned char*)fullPath;
    size_t rootLength = pathRootLength(fullPath);
    for (unsigned char* p = text + rootLength; *p != '\0'; p = _mbsinc(p)) {
        if (*p != '\\') {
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

// The log is held by another program (a tail tool, an indexer, antivirus)
// without delete sharing: often only for milliseconds after a close.
static bool renameRefusedForSharing(DWORD error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}

// Renames the log to name. A rename refused for sharing is tried again a few
// times within logRenameRetryMs when retryRefused is set.
static bool moveLog(const char* logPath, const char* name, bool retryRefused)
{
    DWORD waitedMs = 0;
    DWORD pauseMs = logRetryFirstPauseMs;
    for (;;) {
        if (win32.MoveFileA(logPath, name)) {
            return true;
        }
        if (!retryRefused || !renameRefusedForSharing(GetLastError()) || waitedMs >= logRenameRetryMs) {
            return false;
        }
        Sleep(pauseMs);
        waitedMs += pauseMs;
        pauseMs *= 2;
    }
}

bool rotateLog(const char* logPath, bool retryRefused)
{
    char name[contextStringSize];
    DWORD number = 1;
    DWORD overwrites = 0;
    bool overwriting = false;
    for (;;) {
        if (!makeNumberedLogName(logPath, number, name)) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return false;
        }
        if (moveLog(logPath, name, retryRefused)) {
            return true;
        }
        // Only a taken number moves the walk on. Any other failure is about
        // the log itself (held open without delete sharing, removed meanwhile):
        // walking on would only delete numbered files for nothing.
        DWORD error = GetLastError();
        if (!targetExists(error)) {
            return false;
        }
        // Refusals were about the log itself, so only the first name waits.
        retryRefused = false;
        DWORD limit = getRotationLimit();
        number++;
        // The numbers above a ring slot were all taken moments ago, so a slot
        // that could not be freed sends the walk straight to the next slot.
        if (number > limit || overwriting) {
            // One full turn of the ring without a free slot: give up and leave
            // the log where it is; a later pass tries again.
            if (overwrites >= limit) {
                SetLastError(error);
                return false;
            }
            overwrites++;
            overwriting = true;
            number = getCurrentOverwriteLog();
            deleteOverwriteLog(logPath, number);
        }
    }
}

void rotateFullLog(const char* logPath, log_file* log)
{
    log->sizeKnown = false;
    // The short retry is for a reader that lets go at once; while a block
    // lasts, each chunk tries once, so the writer is not slowed chunk by chunk.
    if (rotateLog(logPath, !log->rotationBlocked)) {
        if (log->rotationBlocked) {
            reportEvent(EVENTLOG_INFORMATION_TYPE, MSG_LOG_ROTATED_AGAIN, 1, logPath);
        }
        log->rotationBlocked = false;
        return;
    }
    DWORD error = GetLastError();
    // Removed meanwhile: the next chunk starts a new log, as a rotation would.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        return;
    }
    if (!log->rotationBlocked) {
        char text[systemErrorTextSize];
        systemErrorText(error, text, sizeof(text));
        reportEvent(EVENTLOG_WARNING_TYPE, MSG_LOG_NOT_ROTATED, 2, logPath, text);
    }
    log->rotationBlocked = true;
}

void clearLogFile(log_file* log)
{
    log->bytes = 0;
    log->sizeKnown = false;
    log->reported = 0;
    log->droppedBytes = 0;
    log->lineOpen = false;
    log->rotationBlocked = false;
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
    char text[systemErrorTextSize];
    if (!systemErrorText(error, text, sizeof(text))) {
        formatText(text, sizeof(text), "error %lu", (unsigned long)error);
    }
    char seconds[16];
    formatText(seconds, sizeof(seconds), "%lu", (unsigned long)(logWriteRetryLimitMs / 1000));
    reportEvent(EVENTLOG_WARNING_TYPE, MSG_LOG_WRITE_FAILED, 4, callName, logPath, text, seconds);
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

// Closes an episode that was running with the event that tells its total.
static void closeEpisode(log_file* log, const char* logPath, WORD eventType, DWORD eventId)
{
    if (log->reported == 0) {
        return;
    }
    char bytes[32];
    formatText(bytes, sizeof(bytes), "%llu", (unsigned long long)log->droppedBytes);
    reportEvent(eventType, eventId, 2, logPath, bytes);
    log->reported = 0;
    log->droppedBytes = 0;
}

// A chunk has landed whole: an episode that was running is over.
static void endEpisode(log_file* log, const char* logPath)
{
    closeEpisode(log, logPath, EVENTLOG_INFORMATION_TYPE, MSG_LOG_WRITTEN_AGAIN);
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

void endLogFile(const char* logPath, log_file* log)
{
    // The writer ends inside an episode: no chunk will land to end it, so
    // the total is told now.
    closeEpisode(log, logPath, EVENTLOG_WARNING_TYPE, MSG_LOG_CLOSED_FAILING);
}
