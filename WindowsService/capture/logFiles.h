#pragma once
// A writer's log file: appends batches of output to it through attempts
// under the path's lock (logAppend.h), retries what fails within the retry
// budget of the failure episode, drops and counts what cannot be written,
// and reports each kind of failure once per episode.

#include <windows.h>

#include "logBatch.h"
#include "logPathLock.h"

// The retry budget of a failure episode, in real time from its first
// failure. The episode's first batch is kept and tried again until it is
// spent (meanwhile the queue holds what the server writes); after it, each
// batch is tried once and dropped if it fails, so a failure that lasts never
// slows the server, until a batch lands and the episode ends.
const DWORD logWriteRetryLimitMs = 30000;
const DWORD logRetryFirstPauseMs = 10;   // doubles after each failed attempt
const DWORD logRetryLongestPauseMs = 1000;
// How long an attempt outside the budget waits for the path's lock, which
// other writers hold only for one attempt each.
const DWORD logLockLeastWaitMs = 2000;

enum log_failure {
    logOpenFailed = 1,       // path too long, no folder, no file, a file that is a link
    logWriteFailed = 2,      // the lock, the open for sharing, WriteFile or FlushFileBuffers
    logBytesDropped = 4
};

// What a writer knows of its log file between batches. A failure episode
// runs from the first failure until a batch lands: each kind of failure is
// reported once in it, and its end says how much was dropped.
struct log_file {
    const char* path;
    DWORD openFailedEvent;     // MSG_STDOUT_LOG_NOT_OPENED or MSG_STDERR_LOG_NOT_OPENED
    const char* serviceName;   // this process's service, unless a test says otherwise
    ULONGLONG writerId;        // unique among the writers of the machine
    log_path_lock lock;
    HANDLE cancel;             // set when the writer is given up on (NULL: never)
    const char* lineStamp;     // the stamp of the line the next batch goes on with (null: none)

    unsigned reported;         // log_failure bits raised in this episode
    ULONGLONG droppedBytes;    // bytes dropped in this episode
    ULONGLONG budgetEnd;       // GetTickCount64 when the episode's budget is spent; 0: no episode
    ULONGLONG attemptStart;    // when the attempt under way began: an episode's budget counts from there
    bool lineCut;              // output was dropped since the last batch landed
    bool rotationBlocked;      // the last rotation could not rename the log
    bool ringRefusalReported;  // a numbered file the ring passed over was reported
};

// A log_file for path before its first batch.
void openLogFile(log_file* log, const char* path, DWORD openFailedEvent);

// Enters this writer's service beside the path's lock as soon as the writer
// starts, so a service that shares the path sees it before either writes.
// Nothing is reported when that fails: the first append tries again.
void announceLogFile(log_file* log);

// Appends the batch, or as much of it as goes into the log before it is
// rotated (the rest is for the next call). Returns how many of its bytes are
// done with: landed, or dropped and counted; 0 once cancel is set, which
// ends the retries and the lock wait at once (an attempt that has the lock
// finishes first, whole or cut back).
DWORD appendLogBatch(log_file* log, const log_batch* batch);

// Appends every byte of data, batch after batch; true when all landed.
bool appendLogChunk(log_file* log, const char* data, DWORD size);

// The writer of the log ends: if an episode is still open,
// MSG_LOG_CLOSED_FAILING tells how much it dropped. The path's lock is let go.
void endLogFile(log_file* log);
