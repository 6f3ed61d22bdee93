#include "logArchive.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "logCapture.h"
#include "logCompression.h"
#include "logNames.h"
#include "logPathLock.h"
#include "logRetention.h"
#include "platform/eventLog.h"
#include "platform/handles.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"
#include "platform/win32Calls.h"
#include "settings/settingsTable.h"

// Rotated files waiting for the worker; more than this between two of its
// turns (it is held up for minutes) and it looks for plain rotated files
// itself.
static const int archiveQueueSize = 64;

struct archive_job {
    int stream;
    char rotatedPath[contextStringSize];
};

// What the worker knows of one log, episode by episode.
struct archived_log {
    log_path_lock lock;
    bool compressionFailed;   // reported, until a compression succeeds
    bool deletionRefused;     // reported, until a round keeps nothing
};

// Shared between the writers (hand-over) and the worker, under lock.
static SRWLOCK archiveLock = SRWLOCK_INIT;
static CONDITION_VARIABLE archiveWake = CONDITION_VARIABLE_INIT;
static archive_job archiveQueue[archiveQueueSize];
static int queuedJobs = 0;
static bool lookForPlain = false;  // the queue overflowed: compress what is still plain
static bool workerIdle = false;
static bool workerRunning = false;  // handed-over files are taken
static HANDLE workerThread = INVALID_HANDLE_VALUE;
// Read by a compression between its pieces.
static std::atomic<bool> stopArchives(false);

// The worker's own.
static archived_log archivedLogs[2];

static const char* logPathOf(int stream)
{
    return captureOf((log_stream)stream)->logPath;
}

// Both streams may write one file: its work is done once.
static bool sameAsEarlierStream(int stream)
{
    return stream == 1 && _stricmp(logPathOf(0), logPathOf(1)) == 0;
}

static ULONGLONG utcNow()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return ((ULONGLONG)now.dwHighDateTime << 32) | now.dwLowDateTime;
}

static void compressRotated(int stream, const char* path)
{
    archived_log* log = &archivedLogs[stream];
    compression_result result;
    compressLogFile(path, &stopArchives, &result);
    if (result.outcome == compressionDone) {
        log->compressionFailed = false;
        return;
    }
    if (result.outcome == compressionStopped || log->compressionFailed) {
        return;
    }
    // Gone meanwhile (pruned, or deleted by hand) is no failure.
    if (result.outcome == compressionKept && result.error == ERROR_FILE_NOT_FOUND) {
        return;
    }
    log->compressionFailed = true;
    char text[systemErrorTextSize];
    systemErrorText(result.error, text, sizeof(text));
    char what[96];
    formatText(what, sizeof(what), "%s failed", result.failedCall != NULL ? result.failedCall : "the compression");
    reportEvent(EVENTLOG_WARNING_TYPE, MSG_LOG_COMPRESS_FAILED, 4, path, what, text,
                result.outcome == compressionLeftBoth
                    ? "Its archive is whole; the plain file is kept beside it until the next start removes it."
                    : "The plain file is kept as it is, with every byte.");
}

// Every plain rotated file of the log, oldest first.
static void compressPlainFiles(int stream)
{
    const char* logPath = logPathOf(stream);
    rotated_file* files = NULL;
    int count = listRotatedFiles(logPath, &files);
    if (count > 0) {
        qsort(files, (size_t)count, sizeof(rotated_file), compareOldestFirst);
    }
    for (int i = 0; i < count && !stopArchives.load(std::memory_order_acquire); i++) {
        char path[contextStringSize];
        if (!files[i].folder && !files[i].what.compressed && pathInLogFolder(logPath, files[i].fileName, path)) {
            compressRotated(stream, path);
        }
    }
    free(files);
}

// What the limits of a round say, for its event.
static void describeLimits(const retention_limits* limits, char* text, size_t size)
{
    char days[48] = "";
    char megabytes[48] = "";
    if (limits->days != 0) {
        formatText(days, sizeof(days), "LogRetentionDays %lu", (unsigned long)limits->days);
    }
    if (limits->megabytes != 0) {
        formatText(megabytes, sizeof(megabytes), "LogRetentionMB %lu", (unsigned long)limits->megabytes);
    }
    formatText(text, size, "%s%s%s", days, days[0] != '\0' && megabytes[0] != '\0' ? ", " : "", megabytes);
}

static void pruneLog(int stream)
{
    retention_limits limits = currentRetentionLimits();
    if ((limits.days == 0 && limits.megabytes == 0) || sameAsEarlierStream(stream)) {
        return;
    }
    archived_log* log = &archivedLogs[stream];
    const char* logPath = logPathOf(stream);
    const char* failedCall = NULL;
    if (log->lock.shared == NULL && !openLogPathLock(&log->lock, logPath, &failedCall)) {
        return;  // tried again next round; the writer reports a lock that cannot be made
    }
    const char* liveLogs[2] = {logPathOf(0), logPathOf(1)};
    pruning_round round;
    pruneRotatedLogs(logPath, &log->lock, limits, utcNow(), liveLogs, 2, &round);
    if (round.deleted > 0) {
        char count[16];
        char freed[32];
        char rule[128];
        formatText(count, sizeof(count), "%d", round.deleted);
        formatText(freed, sizeof(freed), "%llu", (unsigned long long)round.freedBytes);
        describeLimits(&limits, rule, sizeof(rule));
        reportEvent(EVENTLOG_INFORMATION_TYPE, MSG_LOG_PRUNED, 4, logPath, count, freed, rule);
    }
    if (round.kept > 0 && !log->deletionRefused) {
        char text[systemErrorTextSize];
        systemErrorText(round.keptError, text, sizeof(text));
        char kept[16];
        formatText(kept, sizeof(kept), "%d", round.kept);
        reportEvent(EVENTLOG_WARNING_TYPE, MSG_LOG_PRUNE_REFUSED, 4, round.firstKept, logPath, text, kept);
    }
    log->deletionRefused = round.kept > 0;
}

static void startRound()
{
    for (int stream = 0; stream < 2; stream++) {
        if (logPathOf(stream)[0] == '\0' || sameAsEarlierStream(stream)) {
            continue;
        }
        finishCompressions(logPathOf(stream));
        if (flagSetting(settingLogCompress)) {
            compressPlainFiles(stream);
        }
        pruneLog(stream);
    }
}

// The worker's priority: the lowest there is for a thread, and background
// mode (low I/O priority too) where the system has it.
static void lowerPriority()
{
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
    SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
}

static DWORD WINAPI runLogArchives(LPVOID)
{
    lowerPriority();
    startRound();
    ULONGLONG nextRound = GetTickCount64() + logArchivesRoundMs;
    for (;;) {
        archive_job job;
        bool haveJob = false;
        bool plain = false;
        AcquireSRWLockExclusive(&archiveLock);
        for (;;) {
            if (stopArchives.load(std::memory_order_acquire) || queuedJobs > 0 || lookForPlain) {
                break;
            }
            ULONGLONG now = GetTickCount64();
            if (now >= nextRound) {
                break;
            }
            workerIdle = true;
            WakeAllConditionVariable(&archiveWake);
            SleepConditionVariableSRW(&archiveWake, &archiveLock, (DWORD)(nextRound - now), 0);
            workerIdle = false;
        }
        if (queuedJobs > 0) {
            job = archiveQueue[0];
            memmove(archiveQueue, archiveQueue + 1, (size_t)(queuedJobs - 1) * sizeof(archive_job));
            queuedJobs--;
            haveJob = true;
        }
        plain = lookForPlain;
        lookForPlain = false;
        ReleaseSRWLockExclusive(&archiveLock);
        if (stopArchives.load(std::memory_order_acquire)) {
            break;
        }
        bool compress = flagSetting(settingLogCompress);
        if (haveJob) {
            if (compress) {
                compressRotated(job.stream, job.rotatedPath);
            }
            pruneLog(job.stream);
        }
        if (plain && compress) {
            compressPlainFiles(0);
            compressPlainFiles(1);
        }
        if (GetTickCount64() >= nextRound) {
            pruneLog(0);
            pruneLog(1);
            nextRound = GetTickCount64() + logArchivesRoundMs;
        }
    }
    for (archived_log& log : archivedLogs) {
        closeLogPathLock(&log.lock);
    }
    return 0;
}

void startLogArchives()
{
    stopLogArchives();
    for (archived_log& log : archivedLogs) {
        clearLogPathLock(&log.lock);
        log.compressionFailed = false;
        log.deletionRefused = false;
    }
    AcquireSRWLockExclusive(&archiveLock);
    queuedJobs = 0;
    lookForPlain = false;
    workerIdle = false;
    stopArchives.store(false, std::memory_order_release);
    workerThread = heldHandle(win32.CreateThread(NULL, 0, runLogArchives, NULL, 0, NULL));
    workerRunning = isOpenHandle(workerThread);
    DWORD error = GetLastError();
    ReleaseSRWLockExclusive(&archiveLock);
    if (!workerRunning) {
        char code[16];
        formatText(code, sizeof(code), "%lu", (unsigned long)error);
        reportEvent(EVENTLOG_WARNING_TYPE, MSG_LOG_ARCHIVES_NOT_STARTED, 1, code);
    }
}

void handOverRotatedFile(const char* logPath, const char* rotatedPath)
{
    AcquireSRWLockExclusive(&archiveLock);
    int stream = -1;
    for (int i = 0; i < 2 && workerRunning; i++) {
        if (stream < 0 && strcmp(logPathOf(i), logPath) == 0) {
            stream = i;
        }
    }
    if (stream >= 0) {
        if (queuedJobs < archiveQueueSize) {
            archiveQueue[queuedJobs].stream = stream;
            copyText(archiveQueue[queuedJobs].rotatedPath, contextStringSize, rotatedPath);
            queuedJobs++;
        } else {
            lookForPlain = true;
        }
        WakeAllConditionVariable(&archiveWake);
    }
    ReleaseSRWLockExclusive(&archiveLock);
}

void stopLogArchives()
{
    AcquireSRWLockExclusive(&archiveLock);
    workerRunning = false;
    stopArchives.store(true, std::memory_order_release);
    WakeAllConditionVariable(&archiveWake);
    HANDLE thread = workerThread;
    workerThread = INVALID_HANDLE_VALUE;
    ReleaseSRWLockExclusive(&archiveLock);
    if (isOpenHandle(thread)) {
        // A worker that outlasts the wait has nothing left that others use
        // but this module's own state, and leaves at its next piece.
        WaitForSingleObject(thread, logArchivesStopWaitMs);
        CloseHandle(thread);
    }
}

bool waitForLogArchivesIdle(DWORD timeoutMs)
{
    ULONGLONG until = GetTickCount64() + timeoutMs;
    AcquireSRWLockExclusive(&archiveLock);
    bool idle = false;
    for (;;) {
        idle = !workerRunning || (workerIdle && queuedJobs == 0 && !lookForPlain);
        ULONGLONG now = GetTickCount64();
        if (idle || now >= until) {
            break;
        }
        SleepConditionVariableSRW(&archiveWake, &archiveLock, (DWORD)(until - now), 0);
    }
    ReleaseSRWLockExclusive(&archiveLock);
    return idle;
}
