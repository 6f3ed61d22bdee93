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
        if (!win32.CreateDirectoryA(fullPath, NULL) && GetLastError() != ERROR_ALREADY_EXISTS) {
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

void appendLogChunk(const char* logPath, DWORD openFailedEvent, const char* data, DWORD size,
                    log_file_size* logSize)
{
    if (size == 0) {
        return;
    }
    if (!logPathFits(logPath)) {
        reportEvent(EVENTLOG_INFORMATION_TYPE, openFailedEvent, 3, serviceContext.serverName,
                    serviceContext.serviceName, logPath);
        return;
    }
    if (!createParentDirectories(logPath)) {
        return;
    }
    // Not inheritable: a server launched while the file is open would keep
    // it open for its whole life, and no rotation could rename it any more.
    SECURITY_ATTRIBUTES security = {sizeof(security), NULL, FALSE};
    HANDLE file = win32.CreateFileA(logPath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &security,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        reportEvent(EVENTLOG_INFORMATION_TYPE, openFailedEvent, 3, serviceContext.serverName,
                    serviceContext.serviceName, logPath);
        return;
    }
    // 64-bit positions and sizes: a log past 4 GiB is still appended to at
    // its end and compared with the limit by its whole size.
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    SetFilePointerEx(file, zero, NULL, FILE_END);
    DWORD written = 0;
    win32.WriteFile(file, data, size, &written, NULL);
    win32.FlushFileBuffers(file);
    LARGE_INTEGER fileSize;
    logSize->known = GetFileSizeEx(file, &fileSize) != FALSE;
    logSize->bytes = logSize->known ? (ULONGLONG)fileSize.QuadPart : 0;
    CloseHandle(file);
}
