#include "logRotation.h"

#include <mbstring.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/serviceContext.h"
#include "platform/textBuffers.h"
#include "settings/settingsTable.h"

// How long the part of logPath that every numbered name starts with is: the
// path up to the last dot of its file-name part. A dot in a folder name
// never counts, nor does the trail byte of a double-byte character.
static size_t numberedStemLength(const char* logPath)
{
    const unsigned char* text = (const unsigned char*)logPath;
    const unsigned char* cut = NULL;
    for (const unsigned char* p = text; *p != '\0'; p = _mbsinc(p)) {
        if (*p == '\\') {
            cut = NULL;
        } else if (*p == '.') {
            cut = p;
        }
    }
    return cut != NULL ? (size_t)(cut - text) : strlen(logPath);
}

bool makeNumberedLogName(const char* logPath, DWORD number, char* out)
{
    size_t stem = numberedStemLength(logPath);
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

// Notes the first file the rotation refused to touch.
static void noteRefusal(refused_file* refused, const char* path, file_refusal refusal)
{
    if (refusal != refusalNone && refused->refusal == refusalNone) {
        copyText(refused->path, sizeof(refused->path), path);
        refused->refusal = refusal;
    }
}

void deleteOverwriteLog(const char* logPath, DWORD number, refused_file* refused)
{
    DWORD limit = getRotationLimit();
    char name[contextStringSize];
    file_refusal refusal = refusalNone;
    if (makeNumberedLogName(logPath, number, name) && deleteUnlinkedFile(name, &refusal)) {
        printf("deleted file %s", name);
        fflush(stdout);
    }
    noteRefusal(refused, name, refusal);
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
static bool moveLog(const char* logPath, const char* name, bool retryRefused, refused_file* refused)
{
    DWORD waitedMs = 0;
    DWORD pauseMs = logRenameFirstPauseMs;
    for (;;) {
        file_refusal refusal = refusalNone;
        if (renameUnlinkedFile(logPath, name, &refusal)) {
            return true;
        }
        if (refusal != refusalNone) {
            noteRefusal(refused, logPath, refusal);
            return false;
        }
        if (!retryRefused || !renameRefusedForSharing(GetLastError()) || waitedMs >= logRenameRetryMs) {
            return false;
        }
        Sleep(pauseMs);
        waitedMs += pauseMs;
        pauseMs *= 2;
    }
}

// One numbered name found in the log's folder.
struct numbered_log {
    ULONGLONG written;  // last write time
    DWORD number;
    bool folder;        // a folder by that name: taken, but no file of the ring
};

static int byNumber(const void* left, const void* right)
{
    const numbered_log* a = (const numbered_log*)left;
    const numbered_log* b = (const numbered_log*)right;
    return a->number < b->number ? -1 : a->number > b->number ? 1 : 0;
}

// Files first, oldest first; equal times by number.
static int oldestFirst(const void* left, const void* right)
{
    const numbered_log* a = (const numbered_log*)left;
    const numbered_log* b = (const numbered_log*)right;
    if (a->folder != b->folder) {
        return a->folder ? 1 : -1;
    }
    if (a->written != b->written) {
        return a->written < b->written ? -1 : 1;
    }
    return byNumber(left, right);
}

// The number of a numbered name of the log, or 0: the stem's file-name part,
// a decimal number without leading zeros, ".log".
static DWORD numberInName(const char* fileName, const char* stemName, size_t stemLength, DWORD limit)
{
    if (_strnicmp(fileName, stemName, stemLength) != 0) {
        return 0;
    }
    const char* digits = fileName + stemLength;
    if (digits[0] < '1' || digits[0] > '9') {
        return 0;
    }
    char* end = NULL;
    unsigned long long number = _strtoui64(digits, &end, 10);
    if (_stricmp(end, ".log") != 0 || end - digits > 10 || number > limit) {
        return 0;
    }
    return (DWORD)number;
}

// The numbered names of the log from 1 to limit in *found (to be released
// with free), in the folder's order; their count, or -1 when they cannot be
// listed.
static int listNumberedLogs(const char* logPath, DWORD limit, numbered_log** found)
{
    *found = NULL;
    char pattern[contextStringSize];
    size_t stem = numberedStemLength(logPath);
    if (!formatText(pattern, sizeof(pattern), "%.*s*.log", (int)stem, logPath)) {
        return -1;
    }
    const char* stemName = strrchr(pattern, '\\');
    stemName = stemName != NULL ? stemName + 1 : pattern;
    size_t stemNameLength = strlen(stemName) - strlen("*.log");

    WIN32_FIND_DATAA data;
    HANDLE search = FindFirstFileA(pattern, &data);
    if (search == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : -1;
    }
    int count = 0;
    int capacity = 0;
    bool listed = true;
    do {
        DWORD number = numberInName(data.cFileName, stemName, stemNameLength, limit);
        if (number == 0) {
            continue;
        }
        if (count == capacity) {
            capacity = capacity == 0 ? 256 : capacity * 2;
            numbered_log* grown = (numbered_log*)realloc(*found, (size_t)capacity * sizeof(numbered_log));
            if (grown == NULL) {
                listed = false;
                break;
            }
            *found = grown;
        }
        numbered_log* entry = &(*found)[count++];
        entry->written = ((ULONGLONG)data.ftLastWriteTime.dwHighDateTime << 32) | data.ftLastWriteTime.dwLowDateTime;
        entry->number = number;
        entry->folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    } while (FindNextFileA(search, &data));
    FindClose(search);
    if (!listed) {
        free(*found);
        *found = NULL;
        return -1;
    }
    return count;
}

// The lowest number not taken by a name of the list (sorted by number).
static DWORD firstFreeNumber(const numbered_log* taken, int count)
{
    DWORD number = 1;
    for (int i = 0; i < count && taken[i].number <= number; i++) {
        if (taken[i].number == number) {
            number++;
        }
    }
    return number;
}

// The slots a full ring tries, one after the other.
struct ring_walk {
    log_ring ring;
    numbered_log* names;  // the log's numbered names
    int count;            // -1: they could not be listed
    int next;             // ringOldestFirst: the next of them to try
};

// The next slot to free in *slot; false when there is none left to try.
static bool nextRingSlot(ring_walk* walk, DWORD* slot)
{
    if (walk->ring == ringAtOverwritePosition || walk->count < 0) {
        // Unlisted, the ring falls back on the position it keeps.
        *slot = getCurrentOverwriteLog();
        return true;
    }
    if (walk->next == 0) {
        qsort(walk->names, (size_t)walk->count, sizeof(numbered_log), oldestFirst);
    }
    if (walk->next >= walk->count || walk->names[walk->next].folder) {
        return false;
    }
    *slot = walk->names[walk->next++].number;
    return true;
}

bool rotateLog(const char* logPath, bool retryRefused, log_ring ring, refused_file* refused)
{
    refused->path[0] = '\0';
    refused->refusal = refusalNone;
    char name[contextStringSize];
    DWORD overwrites = 0;
    bool overwriting = false;
    // One listing of the folder finds the first free number, instead of a
    // failed rename (and a read of the limit) for every number taken; a
    // number taken meanwhile only sends the walk on.
    DWORD limit = getRotationLimit();
    ring_walk walk = {ring, NULL, -1, 0};
    walk.count = listNumberedLogs(logPath, limit, &walk.names);
    DWORD number = 1;
    if (walk.count > 0) {
        qsort(walk.names, (size_t)walk.count, sizeof(numbered_log), byNumber);
        number = firstFreeNumber(walk.names, walk.count);
    }
    bool rotated = false;
    DWORD error = ERROR_FILE_EXISTS;  // every number taken, until a rename says otherwise
    for (;;) {
        // Past the limit, the ring. The numbers above a ring slot were all
        // taken moments ago, so a slot that could not be freed sends the
        // walk straight to the next slot.
        if (number > limit || overwriting) {
            // One full turn of the ring without a free slot: give up and leave
            // the log where it is; a later pass tries again.
            if (overwrites >= limit) {
                break;
            }
            overwrites++;
            overwriting = true;
            if (!nextRingSlot(&walk, &number)) {
                break;
            }
            deleteOverwriteLog(logPath, number, refused);
        }
        if (!makeNumberedLogName(logPath, number, name)) {
            error = ERROR_FILENAME_EXCED_RANGE;
            break;
        }
        if (moveLog(logPath, name, retryRefused, refused)) {
            rotated = true;
            break;
        }
        // Only a taken number moves the walk on. Any other failure is about
        // the log itself (held open without delete sharing, removed meanwhile):
        // walking on would only delete numbered files for nothing.
        error = GetLastError();
        if (!targetExists(error)) {
            break;
        }
        // Refusals were about the log itself, so only the first name waits.
        retryRefused = false;
        limit = getRotationLimit();
        number++;
    }
    free(walk.names);
    if (!rotated) {
        SetLastError(error);
    }
    return rotated;
}
