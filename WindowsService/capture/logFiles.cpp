#include "logFiles.h"

#include "logAppend.h"
#include "logRotation.h"
#include "facts/serviceFacts.h"
#include "platform/eventLog.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"
#include "settings/settingsTable.h"

static volatile LONG writersMade = 0;

// True the first time a kind of failure is met in the episode: only then is
// it reported. The first failure of all opens the episode and its budget.
static bool firstInEpisode(log_file* log, log_failure kind)
{
    if (log->budgetEnd == 0) {
        log->budgetEnd = log->attemptStart + logWriteRetryLimitMs;
    }
    bool first = (log->reported & kind) == 0;
    log->reported |= kind;
    return first;
}

void openLogFile(log_file* log, const char* path, DWORD openFailedEvent)
{
    log->path = path;
    log->openFailedEvent = openFailedEvent;
    log->serviceName = serviceContext.serviceName;
    log->writerId = ((ULONGLONG)GetCurrentProcessId() << 32) | (ULONGLONG)(DWORD)InterlockedIncrement(&writersMade);
    clearLogPathLock(&log->lock);
    log->cancel = NULL;
    log->lineStamp = NULL;
    log->reported = 0;
    log->droppedBytes = 0;
    log->budgetEnd = 0;
    log->attemptStart = GetTickCount64();
    log->lineCut = false;
    log->rotationBlocked = false;
    log->ringRefusalReported = false;
    // A log without a path was reported when the paths were chosen: that
    // report opens the episode.
    if (path[0] == '\0') {
        firstInEpisode(log, logOpenFailed);
    }
}

static void reportWriteFailed(log_file* log, const char* callName, DWORD error)
{
    if (!firstInEpisode(log, logWriteFailed)) {
        return;
    }
    char text[systemErrorTextSize];
    systemErrorText(error, text, sizeof(text));
    char seconds[16];
    formatText(seconds, sizeof(seconds), "%lu", (unsigned long)(logWriteRetryLimitMs / 1000));
    reportEvent(EVENTLOG_WARNING_TYPE, MSG_LOG_WRITE_FAILED, 4, callName, log->path, text, seconds);
}

static void reportOpenFailed(log_file* log)
{
    if (firstInEpisode(log, logOpenFailed)) {
        reportEvent(EVENTLOG_INFORMATION_TYPE, log->openFailedEvent, 3, serviceContext.serverName,
                    serviceContext.serviceName, log->path);
    }
}

static void dropBytes(log_file* log, ULONGLONG count)
{
    log->droppedBytes += count;
    log->lineCut = true;
    if (firstInEpisode(log, logBytesDropped)) {
        char bytes[32];
        formatText(bytes, sizeof(bytes), "%llu", (unsigned long long)count);
        reportEvent(EVENTLOG_ERROR_TYPE, MSG_LOG_OUTPUT_DROPPED, 2, log->path, bytes);
        factLogBytesLost(log->path, log->droppedBytes, false);
    }
}

// Closes an episode that was running with the event that tells its total.
static void closeEpisode(log_file* log, WORD eventType, DWORD eventId)
{
    if (log->budgetEnd == 0) {
        return;
    }
    char bytes[32];
    formatText(bytes, sizeof(bytes), "%llu", (unsigned long long)log->droppedBytes);
    reportEvent(eventType, eventId, 2, log->path, bytes);
    factLogBytesLost(log->path, log->droppedBytes, true);
    log->reported = 0;
    log->droppedBytes = 0;
    log->budgetEnd = 0;
}

static void reportRefused(const refused_file* refused, const char* consequence)
{
    reportEvent(EVENTLOG_WARNING_TYPE, MSG_LOG_FILE_REFUSED, 3, refused->path, refusalText(refused->refusal),
                consequence);
}

// A rotation refused once is reported once, and the first one that succeeds
// after it. A numbered file the ring passed over for being a link is
// reported once, until a rotation passes none over.
static void noteRotation(log_file* log, const append_result* result)
{
    if (result->rotation == rotationDone) {
        if (result->refused.refusal != refusalNone && !log->ringRefusalReported) {
            reportRefused(&result->refused, "The rotation passed it over.");
        }
        log->ringRefusalReported = result->refused.refusal != refusalNone;
    }
    if (result->rotation == rotationDone && log->rotationBlocked) {
        reportEvent(EVENTLOG_INFORMATION_TYPE, MSG_LOG_ROTATED_AGAIN, 1, log->path);
        log->rotationBlocked = false;
    } else if (result->rotation == rotationBlocked) {
        if (!log->rotationBlocked) {
            char text[systemErrorTextSize];
            systemErrorText(result->rotationError, text, sizeof(text));
            reportEvent(EVENTLOG_WARNING_TYPE, MSG_LOG_NOT_ROTATED, 2, log->path, text);
            if (result->refused.refusal != refusalNone) {
                reportRefused(&result->refused, "The log is not rotated while it is one.");
            }
        }
        log->rotationBlocked = true;
    }
}

// A refused folder of the log is told once per episode.
static void reportFolderRefused(log_file* log, const append_result* result)
{
    if (firstInEpisode(log, logOpenFailed)) {
        reportEvent(EVENTLOG_WARNING_TYPE, MSG_LOG_FOLDER_REFUSED, 3, result->refusedFolder, log->path,
                    folderRefusalText(result->folderRefusal));
    }
}

// The lock wait of the next attempt: the rest of the budget while it lasts.
static DWORD lockWaitMs(const log_file* log, ULONGLONG now)
{
    if (log->budgetEnd == 0) {
        return logWriteRetryLimitMs;
    }
    ULONGLONG rest = log->budgetEnd > now ? log->budgetEnd - now : 0;
    return rest > logLockLeastWaitMs ? (DWORD)rest : logLockLeastWaitMs;
}

void announceLogFile(log_file* log)
{
    const char* failedCall = NULL;
    if (!logPathFits(log->path) || !openLogPathLock(&log->lock, log->path, &failedCall)) {
        return;
    }
    if (takeLogPathLock(&log->lock, logLockLeastWaitMs, log->serviceName, log->cancel)) {
        releaseLogPathLock(&log->lock);
    }
}

// The writer is given up on: nothing more is tried, what is left stays
// queued and is counted as unwritten.
static bool cancelled(const log_file* log)
{
    return log->cancel != NULL && WaitForSingleObject(log->cancel, 0) == WAIT_OBJECT_0;
}

// One attempt's request, as the log stands now.
static void makeAppendRequest(log_file* log, append_request* request)
{
    request->logPath = log->path;
    request->lock = &log->lock;
    request->serviceName = log->serviceName;
    request->writerId = log->writerId;
    request->lineCut = log->lineCut;
    request->limitBytes = (ULONGLONG)getLogFileSizeKb() * 1024;
    log->attemptStart = GetTickCount64();
    request->lockWaitMs = lockWaitMs(log, log->attemptStart);
    // While a block lasts, each batch tries the rename once, without
    // waiting, so the writer is not slowed batch by batch.
    request->retryRefusedRename = !log->rotationBlocked;
    request->cancel = log->cancel;
    request->lineStamp = log->lineStamp;
}

// What an attempt that did not fail for a while settles for the batch of
// size bytes: true with *done (the bytes taken, dropped, or 0 when the
// writer was given up on); false for a failure that is tried again.
static bool settleAttempt(log_file* log, const append_result* result, DWORD size, DWORD* done)
{
    *done = size;
    switch (result->outcome) {
    case appendDone:
        log->lineCut = false;
        *done = result->taken;
        if (result->folderRefusal != folderTrusted) {
            // Landed, and then the rotation found the folder swapped: the
            // refusal opens an episode, which the first batch to land once
            // the folder is put right closes.
            reportFolderRefused(log, result);
            return true;
        }
        closeEpisode(log, EVENTLOG_INFORMATION_TYPE, MSG_LOG_WRITTEN_AGAIN);
        return true;
    case appendUnusable:
        reportOpenFailed(log);
        break;
    case appendRefused:
        if (firstInEpisode(log, logOpenFailed)) {
            reportRefused(&result->refused, "Output for it is dropped until it is an ordinary file again.");
        }
        break;
    case appendNoFolder:
        if (firstInEpisode(log, logOpenFailed)) {
            reportEvent(EVENTLOG_WARNING_TYPE, MSG_LOG_DIRECTORY_NOT_CREATED, 2, result->failedFolder, log->path);
        }
        break;
    case appendFolderRefused:
        reportFolderRefused(log, result);
        break;
    case appendCancelled:
        *done = 0;
        return true;
    case appendFailed:
        return false;
    }
    dropBytes(log, size);
    return true;
}

// The pause before the next attempt, within the episode's budget, each
// twice the last up to the longest: false when the budget is spent or the
// writer is given up on meanwhile (*cancelled tells which).
static bool pauseBeforeRetry(log_file* log, DWORD* pauseMs, bool* cancelled)
{
    *cancelled = false;
    ULONGLONG now = GetTickCount64();
    if (now >= log->budgetEnd) {
        return false;
    }
    ULONGLONG rest = log->budgetEnd - now;
    DWORD pause = rest < *pauseMs ? (DWORD)rest : *pauseMs;
    if (log->cancel == NULL) {
        Sleep(pause);
    } else if (WaitForSingleObject(log->cancel, pause) == WAIT_OBJECT_0) {
        *cancelled = true;
        return false;
    }
    *pauseMs = *pauseMs * 2 < logRetryLongestPauseMs ? *pauseMs * 2 : logRetryLongestPauseMs;
    return true;
}

DWORD appendLogBatch(log_file* log, const log_batch* batch)
{
    DWORD size = batchSize(batch);
    if (size == 0) {
        return 0;
    }
    log->attemptStart = GetTickCount64();
    if (!logPathFits(log->path)) {
        reportOpenFailed(log);
        dropBytes(log, size);
        return size;
    }
    DWORD pauseMs = logRetryFirstPauseMs;
    for (;;) {
        if (cancelled(log)) {
            return 0;
        }
        append_request request;
        makeAppendRequest(log, &request);
        append_result result;
        attemptAppend(&request, batch, &result);
        noteRotation(log, &result);
        if (result.leftovers) {
            // Part of a failed append stays in the log: the next one starts
            // on a new line.
            log->lineCut = true;
        }
        DWORD done = 0;
        if (settleAttempt(log, &result, size, &done)) {
            return done;
        }
        reportWriteFailed(log, result.failedCall, result.error);
        bool givenUp = false;
        if (!pauseBeforeRetry(log, &pauseMs, &givenUp)) {
            if (givenUp) {
                return 0;
            }
            dropBytes(log, size);
            return size;
        }
    }
}

bool appendLogChunk(log_file* log, const char* data, DWORD size)
{
    bool whole = true;
    while (size > 0) {
        log_batch batch = singleBatch(data, size);
        DWORD done = appendLogBatch(log, &batch);
        // Only a drop leaves the line cut.
        whole = whole && !log->lineCut;
        data += done;
        size -= done;
    }
    return whole;
}

void endLogFile(log_file* log)
{
    // The writer ends inside an episode: no batch will land to end it, so
    // the total is told now.
    closeEpisode(log, EVENTLOG_WARNING_TYPE, MSG_LOG_CLOSED_FAILING);
    closeLogPathLock(&log->lock);
}
