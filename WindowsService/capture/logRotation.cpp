#include "logRotation.h"

#include <mbstring.h>
#include <stdlib.h>
#include <string.h>

#include "logArchive.h"
#include "logNames.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"
#include "settings/settingsTable.h"
#include "settings/timeSchedule.h"

bool makeNumberedLogName(const char* logPath, DWORD number, char* out)
{
    size_t stem = rotatedStemLength(logPath);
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

// The numbered names of the log from 1 to limit among its rotated files,
// in *found (to be released with free); a compressed one takes its
// number as the plain one would. Their count, or -1 when they cannot be
// listed.
static int numberedLogs(const rotated_file* files, int fileCount, DWORD limit, numbered_log** found)
{
    *found = NULL;
    if (fileCount < 0) {
        return -1;
    }
    if (fileCount == 0) {
        return 0;
    }
    *found = (numbered_log*)malloc((size_t)fileCount * sizeof(numbered_log));
    if (*found == NULL) {
        return -1;
    }
    int count = 0;
    for (int i = 0; i < fileCount; i++) {
        if (files[i].what.kind == rotatedNumbered && files[i].what.number <= limit) {
            numbered_log* entry = &(*found)[count++];
            entry->written = files[i].written;
            entry->number = files[i].what.number;
            entry->folder = files[i].folder;
        }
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
    char movedTo[contextStringSize];  // the name the log got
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

// One attempt: the log renamed to name. A refusal for sharing is about the
// log, not the name, so only the first attempt of a rotation waits it out.
static move_outcome moveLogToName(rotation* rotation, const char* name)
{
    bool waitIfRefused = rotation->waitIfRefused;
    rotation->waitIfRefused = false;
    if (renameLog(rotation, name, waitIfRefused)) {
        copyText(rotation->movedTo, sizeof(rotation->movedTo), name);
        return moveDone;
    }
    rotation->error = GetLastError();
    bool taken = rotation->error == ERROR_ALREADY_EXISTS || rotation->error == ERROR_FILE_EXISTS;
    return taken ? moveNameTaken : moveFailed;
}

// The same to numbered file number.
static move_outcome moveLogTo(rotation* rotation, DWORD number)
{
    char name[contextStringSize];
    if (!makeNumberedLogName(rotation->logPath, number, name)) {
        rotation->waitIfRefused = false;
        rotation->error = ERROR_FILENAME_EXCED_RANGE;
        return moveFailed;
    }
    return moveLogToName(rotation, name);
}

// Whether the listing (in number order) shows number taken: a compressed
// file takes it as well as a plain one.
static bool numberListed(const numbered_log* names, int count, DWORD number)
{
    int low = 0;
    int high = count - 1;
    while (low <= high) {
        int middle = (low + high) / 2;
        if (names[middle].number == number) {
            return true;
        }
        if (names[middle].number < number) {
            low = middle + 1;
        } else {
            high = middle - 1;
        }
    }
    return false;
}

// The free numbers, from the first one the listing shows free up to the
// limit: a number taken since the listing only sends the walk on.
static move_outcome moveToFreeNumber(rotation* rotation, DWORD first, const numbered_log* names, int count)
{
    for (DWORD number = first; number <= rotation->limit && number != 0; number++) {
        if (numberListed(names, count, number)) {
            continue;
        }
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

// Deletes a file of the log's folder (unless it is a link: *refused), with
// whether it did in *deleted. False when the file lies outside that folder:
// nothing more is done there.
static bool deleteInFolder(rotation* rotation, const char* path, bool* deleted)
{
    file_refusal refusal = refusalNone;
    *deleted = deleteUnlinkedFile(path, &refusal, rotation->folder);
    noteRefusal(rotation->refused, path, refusal);
    if (refusal == refusalOutsideFolder) {
        rotation->error = ERROR_CANT_ACCESS_FILE;
        return false;
    }
    return true;
}

// Deletes the slot's numbered file and its archive (each unless it is a
// link: *refused) and moves CurrentOverwriteLog past the slot. False when
// one lies outside the log's folder.
static bool emptyRingSlot(rotation* rotation, DWORD slot)
{
    char name[contextStringSize];
    bool deleted = false;
    if (makeNumberedLogName(rotation->logPath, slot, name)) {
        // Its archive is the same file of the ring.
        char archive[contextStringSize];
        if (!deleteInFolder(rotation, name, &deleted) ||
            (formatText(archive, sizeof(archive), "%s.gz", name) && !deleteInFolder(rotation, archive, &deleted))) {
            return false;
        }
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

// The numbered rotation: the first free number, else the ring.
static move_outcome moveToNumber(rotation* rotation, log_ring ring, const rotated_file* files, int fileCount)
{
    ring_walk walk = {ring, NULL, -1, 0};
    walk.count = numberedLogs(files, fileCount, rotation->limit, &walk.names);
    DWORD first = firstFreeNumber(walk.names, walk.count);
    move_outcome outcome = moveToFreeNumber(rotation, first, walk.names, walk.count);
    if (outcome == moveNameTaken) {
        outcome = moveIntoRing(rotation, &walk);
    }
    free(walk.names);
    return outcome;
}

// Whether rotated files get the date their output began (LogRotateAt is
// set and reads well), instead of a number.
static bool datedNamesWanted()
{
    char text[256];
    if (!textSetting(settingLogRotateAt, text, sizeof(text))) {
        return false;
    }
    time_schedule schedule;
    char problem[8];
    return parseTimeSchedule(text, false, &schedule, problem, sizeof(problem)) && schedule.count > 0;
}

static ULONGLONG fileTimeValue(const FILETIME* time)
{
    return ((ULONGLONG)time->dwHighDateTime << 32) | time->dwLowDateTime;
}

// The local day on which the log's output began: outputBegan when the
// writers know it, else the log's creation time (which they set when they
// write its first bytes, as the file system's own may be an older file's:
// a file made under a name renamed away moments before inherits its time).
static bool outputDay(const char* logPath, ULONGLONG outputBegan, SYSTEMTIME* day)
{
    FILETIME began;
    if (outputBegan != 0) {
        began.dwLowDateTime = (DWORD)outputBegan;
        began.dwHighDateTime = (DWORD)(outputBegan >> 32);
    } else {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExA(logPath, GetFileExInfoStandard, &data)) {
            return false;
        }
        began = data.ftCreationTime;
    }
    SYSTEMTIME utc;
    return FileTimeToSystemTime(&began, &utc) && SystemTimeToTzSpecificLocalTime(NULL, &utc, day);
}

// Whether a dated name of day and sequence is among the listed files,
// plain or compressed.
static bool datedNameListed(const rotated_file* files, int count, const SYSTEMTIME* day, DWORD sequence)
{
    for (int i = 0; i < count; i++) {
        const rotated_name* what = &files[i].what;
        if (what->kind == rotatedDated && what->year == day->wYear && what->month == day->wMonth &&
            what->day == day->wDay && what->sequence == sequence) {
            return true;
        }
    }
    return false;
}

// The ring of dated files: with as many rotated files as the limit allows,
// the oldest go first (of either kind, plain or compressed), until there is
// room for one more. One that cannot be deleted is passed over. False when
// one lies outside the log's folder.
static bool makeRoomForDated(rotation* rotation, rotated_file* files, int count)
{
    int present = 0;
    for (int i = 0; i < count; i++) {
        present += files[i].folder ? 0 : 1;
    }
    if ((DWORD)present < rotation->limit) {
        return true;
    }
    qsort(files, (size_t)count, sizeof(rotated_file), compareOldestFirst);
    for (int i = 0; i < count && (DWORD)present >= rotation->limit && !files[i].folder; i++) {
        char name[contextStringSize];
        if (!pathInLogFolder(rotation->logPath, files[i].fileName, name)) {
            continue;
        }
        bool deleted = false;
        if (!deleteInFolder(rotation, name, &deleted)) {
            return false;
        }
        present -= deleted ? 1 : 0;
    }
    return true;
}

// The dated rotation: the day's first free name (the day alone, then .1,
// .2, ...), a name the listing shows taken passed over.
static move_outcome moveToDatedName(rotation* rotation, rotated_file* files, int count, const SYSTEMTIME* day)
{
    if (!makeRoomForDated(rotation, files, count)) {
        return moveFailed;
    }
    for (DWORD sequence = 0; sequence <= rotation->limit; sequence++) {
        if (datedNameListed(files, count, day, sequence)) {
            continue;
        }
        char name[contextStringSize];
        if (!makeDatedLogName(rotation->logPath, day, sequence, name)) {
            return moveNameTaken;  // too long: the numbered names fit
        }
        move_outcome outcome = moveLogToName(rotation, name);
        if (outcome != moveNameTaken) {
            return outcome;
        }
    }
    return moveNameTaken;
}

void noteOutputBegins(HANDLE file, ULONGLONG* outputBegan)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // Where the file system keeps it, the creation time says it too, also
    // to the next run of the service; a failure only leaves the older time.
    SetFileTime(file, &now, NULL, NULL);
    *outputBegan = fileTimeValue(&now);
}

bool rotateLog(const char* logPath, const WCHAR* folder, bool retryRefused, log_ring ring, refused_file* refused,
               ULONGLONG outputBegan)
{
    refused->path[0] = '\0';
    refused->refusal = refusalNone;
    // Every number taken, until a rename says otherwise.
    rotation rotation = {logPath, folder, getRotationLimit(), retryRefused, ERROR_FILE_EXISTS, refused, ""};
    // One listing of the folder finds the free names, instead of a failed
    // rename for every name taken.
    rotated_file* files = NULL;
    int count = listRotatedFiles(logPath, &files);
    move_outcome outcome = moveNameTaken;
    SYSTEMTIME day;
    if (count >= 0 && datedNamesWanted() && outputDay(logPath, outputBegan, &day)) {
        outcome = moveToDatedName(&rotation, files, count, &day);
    }
    if (outcome == moveNameTaken) {
        // Numbered, as always; also a dated rotation whose names are all
        // taken or too long.
        outcome = moveToNumber(&rotation, ring, files, count);
    }
    free(files);
    if (outcome != moveDone) {
        SetLastError(rotation.error);
        return false;
    }
    handOverRotatedFile(logPath, rotation.movedTo);
    return true;
}
