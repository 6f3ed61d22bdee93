#pragma once
// Retention of a log's rotated files: a pruning round deletes those older
// than LogRetentionDays (by last write), then the oldest first until the
// rotated files together take at most LogRetentionMB. Only the log's own
// rotated names are touched (logNames.h), never a live log and never a link;
// a file that cannot be deleted now is tried again next round.

#include <windows.h>

#include "logPathLock.h"

struct retention_limits {
    DWORD days;       // 0: no limit by age
    DWORD megabytes;  // 0: no limit by size
};

// What a round came to.
struct pruning_round {
    int deleted;
    ULONGLONG freedBytes;
    int kept;                  // files it meant to delete and could not
    char firstKept[260];       // the first of them
    DWORD keptError;           // and why (ERROR_CANT_ACCESS_FILE for a link)
};

// LogRetentionDays and LogRetentionMB as they stand.
retention_limits currentRetentionLimits();

// One round over the log's rotated files, at nowUtc (FILETIME). liveLogs
// (liveCount paths) are never deleted, whatever their names. Each deletion
// is made under the path's lock (opened already), and only of the file the
// listing found: a rotation may have given its name to newer output since;
// one found outside the log's folder (the lock's name: a folder on the way
// swapped for a link) is kept, as a link is.
void pruneRotatedLogs(const char* logPath, log_path_lock* lock, retention_limits limits, ULONGLONG nowUtc,
                      const char* const* liveLogs, int liveCount, pruning_round* round);
