#include "logRotation.h"

#include <mbstring.h>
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

// Notes the first file the rotation refused to touch, or the one that
// ended it for lying outside the log's folder.
static void noteRefusal(refused_file* refused, const char* path, file_refusal refusal)
{
    if (refusal != refusalNone && (refused->refusal == refusalNone || refusal == refusalOutsideFolder)) {
        copyText(refused->path, sizeof(refused->path), path);
        refused->refusal = refusal;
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

// The first number the listing shows free: the lowest one no name takes
// (1 when nothing could be listed).
static DWORD firstFreeNumber(numbered_log* taken, int count)
{
    DWORD number = 1;
    if (count <= 0) {
        return number;
    }
    qsort(taken, (size_t)count, sizeof(numbered_log), byNumber);
    for (int i = 0; i < count && taken[i].number <= number; i++) {
        if (taken[i].number == number) {
            number++;
        }
    }
    return number;
}

// One rotation of a log: the limit it works to, read once, and what its
// attempts came to.
struct rotation {
    const char* logPath;
    const WCHAR* folder;    // the log's folder, which every file it touches must lie in
    DWORD limit;            // LogFileRotationLimit
    bool waitIfRefused;     // the next rename waits out a refusal for sharing
    DWORD error;            // why the last rename failed
    refused_file* refused;  // the first file it would not touch
};

// What renaming the log to one numbered name came to.
enum move_outcome {
    moveDone,
    moveNameTaken,  // a file or folder has the name: another name may do
    moveFailed      // the log itself (held, removed, a link) or a name too long: no other name would do
};

// The log is held by another program (a tail tool, an indexer, antivirus)
// without delete sharing: often only for milliseconds after a close.
static bool renameRefusedForSharing(DWORD error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}

// Renames the log to name; a rename refused for sharing is tried again
// within logRenameRetryMs when waitIfRefused says so.
static bool renameLog(const rotation* rotation, const char* name, bool waitIfRefused)
{
    DWORD waitedMs = 0;
    DWORD pauseMs = logRenameFirstPauseMs;
    for (;;) {
        file_refusal refusal = refusalNone;
        if (renameUnlinkedFile(rotation->logPath, name, &refusal, rotation->folder)) {
            return true;
        }
        if (refusal != refusalNone) {
            noteRefusal(rotation->refused, rotation->logPath, refusal);
            return false;
        }
        if (!waitIfRefused || !renameRefusedForSharing(GetLastError()) || waitedMs >= logRenameRetryMs) {
            return false;
        }
        Sleep(pauseMs);
        waitedMs += pauseMs;
        pauseMs *= 2;
    }
}

// One attempt: the log renamed to numbered file number. A refusal for
// sharing is about the log, not the name, so only the first attempt of a
// rotation waits it out.
static move_outcome moveLogTo(rotation* rotation, DWORD number)
{
    bool waitIfRefused = rotation->waitIfRefused;
    rotation->waitIfRefused = false;
    char name[contextStringSize];
    if (!makeNumberedLogName(rotation->logPath, number, name)) {
        rotation->error = ERROR_FILENAME_EXCED_RANGE;
        return moveFailed;
    }
    if (renameLog(rotation, name, waitIfRefused)) {
        return moveDone;
    }
    rotation->error = GetLastError();
    bool taken = rotation->error == ERROR_ALREADY_EXISTS || rotation->error == ERROR_FILE_EXISTS;
    return taken ? moveNameTaken : moveFailed;
}

// The free numbers, from the first one the listing shows free up to the
// limit: a number taken since the listing only sends the walk on.
static move_outcome moveToFreeNumber(rotation* rotation, DWORD first)
{
    for (DWORD number = first; number <= rotation->limit && number != 0; number++) {
        move_outcome outcome = moveLogTo(rotation, number);
        if (outcome != moveNameTaken) {
            return outcome;
        }
    }
    return moveNameTaken;
}

// The slots a full ring tries, one after the other.
struct ring_walk {
    log_ring ring;
    numbered_log* names;  // the log's numbered names
    int count;            // -1: they could not be listed
    int next;             // ringOldestFirst: the next of them to try
};

// The next slot in *slot; false when there is none left to try.
static bool nextRingSlot(ring_walk* walk, DWORD* slot)
{
    if (walk->ring == ringAtOverwritePosition || walk->count < 0) {
        // Unlisted, the ring falls back on the position it keeps.
        *slot = getCurrentOverwriteLog();
        return true;
    }
    if (walk->next >= walk->count || walk->names[walk->next].folder) {
        return false;
    }
    *slot = walk->names[walk->next++].number;
    return true;
}

// Deletes the slot's numbered file (unless it is a link: *refused) and moves
// CurrentOverwriteLog past the slot. False when the file lies outside the
// log's folder: nothing more is done there.
static bool emptyRingSlot(rotation* rotation, DWORD slot)
{
    char name[contextStringSize];
    file_refusal refusal = refusalNone;
    if (makeNumberedLogName(rotation->logPath, slot, name)) {
        deleteUnlinkedFile(name, &refusal, rotation->folder);
    }
    noteRefusal(rotation->refused, name, refusal);
    if (refusal == refusalOutsideFolder) {
        rotation->error = ERROR_CANT_ACCESS_FILE;
        return false;
    }
    setCurrentOverwriteLog(slot < rotation->limit ? slot + 1 : 1);
    return true;
}

// Every number up to the limit taken: the slots of the ring in the ring's
// order, one full turn at most. A slot is emptied before the log is moved
// into it, so a move that fails for the log's own sake (held without delete
// sharing, removed, a link) has cost that slot's file: its oldest output,
// the next to go anyway. The next rotation's listing finds that slot free
// and takes it without emptying another, so a failure that lasts costs one
// file, not one per rotation. A slot that could not be emptied sends the
// walk to the next.
static move_outcome moveIntoRing(rotation* rotation, ring_walk* walk)
{
    if (walk->ring == ringOldestFirst && walk->count > 0) {
        qsort(walk->names, (size_t)walk->count, sizeof(numbered_log), oldestFirst);
    }
    for (DWORD turn = 0; turn < rotation->limit; turn++) {
        DWORD slot = 0;
        if (!nextRingSlot(walk, &slot)) {
            break;
        }
        if (!emptyRingSlot(rotation, slot)) {
            return moveFailed;
        }
        move_outcome outcome = moveLogTo(rotation, slot);
        if (outcome != moveNameTaken) {
            return outcome;
        }
    }
    // No slot free: the log stays where it is, and a later pass tries again.
    return moveNameTaken;
}

bool rotateLog(const char* logPath, const WCHAR* folder, bool retryRefused, log_ring ring, refused_file* refused)
{
    refused->path[0] = '\0';
    refused->refusal = refusalNone;
    // Every number taken, until a rename says otherwise.
    rotation rotation = {logPath, folder, getRotationLimit(), retryRefused, ERROR_FILE_EXISTS, refused};
    // One listing of the folder finds the first free number, instead of a
    // failed rename for every number taken.
    ring_walk walk = {ring, NULL, -1, 0};
    walk.count = listNumberedLogs(logPath, rotation.limit, &walk.names);
    move_outcome outcome = moveToFreeNumber(&rotation, firstFreeNumber(walk.names, walk.count));
    if (outcome == moveNameTaken) {
        outcome = moveIntoRing(&rotation, &walk);
    }
    free(walk.names);
    if (outcome != moveDone) {
        SetLastError(rotation.error);
    }
    return outcome == moveDone;
}
