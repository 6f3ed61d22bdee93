#include "logRetention.h"

#include <stdlib.h>
#include <string.h>

#include "logFileGuards.h"
#include "logNames.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"
#include "settings/settingsTable.h"

static const ULONGLONG fileTimePerDay = 24ULL * 60 * 60 * 10000000;
// A writer holds the lock for one append: a deletion that cannot have it by
// then waits for the next round.
static const DWORD logPruneLockWaitMs = 2000;

retention_limits currentRetentionLimits()
{
    retention_limits limits;
    limits.days = numberSetting(settingLogRetentionDays);
    limits.megabytes = numberSetting(settingLogRetentionMB);
    return limits;
}

// Whether path is one of the live logs, however it is spelled.
static bool isLiveLog(const char* path, const char* const* liveLogs, int liveCount)
{
    char full[contextStringSize];
    DWORD length = GetFullPathNameA(path, sizeof(full), full, NULL);
    for (int i = 0; i < liveCount; i++) {
        char live[contextStringSize];
        DWORD liveLength = GetFullPathNameA(liveLogs[i], sizeof(live), live, NULL);
        bool same = length > 0 && length < sizeof(full) && liveLength > 0 && liveLength < sizeof(live)
                        ? _stricmp(full, live) == 0
                        : _stricmp(path, liveLogs[i]) == 0;
        if (same) {
            return true;
        }
    }
    return false;
}

// Whether path is still the file the listing found: same size, same last
// write.
static bool stillListed(const char* path, const rotated_file* file)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) {
        return false;
    }
    ULONGLONG written = ((ULONGLONG)data.ftLastWriteTime.dwHighDateTime << 32) | data.ftLastWriteTime.dwLowDateTime;
    ULONGLONG size = ((ULONGLONG)data.nFileSizeHigh << 32) | data.nFileSizeLow;
    return written == file->written && size == file->size;
}

// Deletes one rotated file of the round, under the path's lock; one that
// stays is counted as kept.
static bool deleteRotated(const char* logPath, log_path_lock* lock, const rotated_file* file, pruning_round* round)
{
    char path[contextStringSize];
    file_refusal refusal = refusalNone;
    if (!pathInLogFolder(logPath, file->fileName, path)) {
        return true;
    }
    if (!takeLogPathLock(lock, logPruneLockWaitMs, serviceContext.serviceName)) {
        DWORD error = GetLastError();
        if (round->kept++ == 0) {
            copyText(round->firstKept, sizeof(round->firstKept), path);
            round->keptError = error;
        }
        return false;
    }
    bool same = stillListed(path, file);
    bool deleted = same && deleteUnlinkedFile(path, &refusal, lock->name.folder);
    DWORD error = refusal != refusalNone ? ERROR_CANT_ACCESS_FILE : GetLastError();
    releaseLogPathLock(lock);
    if (deleted) {
        round->deleted++;
        round->freedBytes += file->size;
        return true;
    }
    if (!same) {
        // Gone or replaced meanwhile: not the file the round meant.
        return true;
    }
    if (error == ERROR_FILE_NOT_FOUND) {
        // Gone meanwhile: nothing is kept.
        return true;
    }
    if (round->kept++ == 0) {
        copyText(round->firstKept, sizeof(round->firstKept), path);
        round->keptError = error;
    }
    return false;
}

void pruneRotatedLogs(const char* logPath, log_path_lock* lock, retention_limits limits, ULONGLONG nowUtc,
                      const char* const* liveLogs, int liveCount, pruning_round* round)
{
    ZeroMemory(round, sizeof(*round));
    if (limits.days == 0 && limits.megabytes == 0) {
        return;
    }
    rotated_file* files = NULL;
    int count = listRotatedFiles(logPath, &files);
    if (count <= 0) {
        free(files);
        return;
    }
    qsort(files, (size_t)count, sizeof(rotated_file), compareOldestFirst);
    // What stays after the round, for the cap; a file that cannot be
    // deleted still takes its room.
    ULONGLONG total = 0;
    bool* gone = (bool*)calloc((size_t)count, sizeof(bool));
    if (gone == NULL) {
        free(files);
        return;
    }
    for (int i = 0; i < count; i++) {
        char path[contextStringSize];
        if (files[i].folder || !pathInLogFolder(logPath, files[i].fileName, path) ||
            isLiveLog(path, liveLogs, liveCount)) {
            // No file of the round: never deleted, never counted.
            gone[i] = true;
            continue;
        }
        total += files[i].size;
    }
    ULONGLONG oldest = limits.days != 0 && nowUtc > limits.days * fileTimePerDay ? nowUtc - limits.days * fileTimePerDay : 0;
    for (int i = 0; i < count; i++) {
        if (!gone[i] && files[i].written < oldest) {
            // Tried once a round: one held now waits for the next round.
            gone[i] = true;
            if (deleteRotated(logPath, lock, &files[i], round)) {
                total -= files[i].size;
            }
        }
    }
    ULONGLONG cap = (ULONGLONG)limits.megabytes * 1024 * 1024;
    for (int i = 0; i < count && limits.megabytes != 0 && total > cap; i++) {
        if (!gone[i]) {
            gone[i] = true;
            if (deleteRotated(logPath, lock, &files[i], round)) {
                total -= files[i].size;
            }
        }
    }
    free(gone);
    free(files);
}
