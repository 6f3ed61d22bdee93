#include "logTimedRotation.h"

#include <string.h>

#include <atomic>

#include "logRotation.h"
#include "platform/eventLog.h"
#include "platform/handles.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"
#include "settings/settingsTable.h"

// A stream's request (control 201): asked, then taken by its writer while
// it rotates; a request meanwhile is taken by that rotation.
enum rotation_request { requestNone = 0, requestAsked = 1, requestRotating = 2 };
static std::atomic<int> requestState[2];
static std::atomic<ULONGLONG> requestSince[2];
// When the capture of this run started: a rotation at the start is for
// output from before it.
static std::atomic<ULONGLONG> captureStartedAt(0);

static const ULONGLONG fileTimePerMinute = 60ULL * 10000000;

static ULONGLONG utcNow()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return ((ULONGLONG)now.dwHighDateTime << 32) | now.dwLowDateTime;
}

void prepareTimedRotations()
{
    captureStartedAt.store(utcNow(), std::memory_order_release);
    for (int i = 0; i < 2; i++) {
        requestState[i].store(requestNone, std::memory_order_release);
    }
}

// A rotation becomes due for a reason that arose at since; one due already
// is covered by it.
static void setPending(log_rotation_timer* timer, ULONGLONG since, const char* reason)
{
    if (since > timer->pendingSince) {
        timer->pendingSince = since;
        copyText(timer->pendingReason, sizeof(timer->pendingReason), reason);
    }
    timer->retryAt = 0;
}

// Reads LogRotateAt; a changed value starts the clock afresh, so nothing
// before it is caught up. A value that cannot be read as times is reported
// once per value (by the standard-output writer; both read the same).
static void readSchedule(log_rotation_timer* timer)
{
    timer->readAt = GetTickCount64();
    char problem[160];
    if (rereadScheduleSetting(&timer->rotateAt, settingLogRotateAt, false, problem, sizeof(problem)) &&
        timer->stream == stdoutStream) {
        reportEvent(EVENTLOG_WARNING_TYPE, MSG_SETTING_INVALID, 4, settingRule(settingLogRotateAt)->name,
                    serviceContext.serviceName, problem, "empty: no rotation by the clock");
    }
}

void startRotationTimer(log_rotation_timer* timer, log_stream stream)
{
    ZeroMemory(timer, sizeof(*timer));
    timer->stream = stream;
    readSchedule(timer);
    if (flagSetting(settingLogRotateOnStart)) {
        setPending(timer, captureStartedAt.load(std::memory_order_acquire), "at the start of the service");
    }
}

DWORD msUntilRotationCheck(log_rotation_timer* timer)
{
    ULONGLONG tick = GetTickCount64();
    ULONGLONG rereadAt = timer->readAt + logScheduleRereadMs;
    ULONGLONG wait = rereadAt > tick ? rereadAt - tick : 0;
    if (timer->pendingSince != 0) {
        ULONGLONG retry = timer->retryAt > tick ? timer->retryAt - tick : 0;
        wait = retry < wait ? retry : wait;
    }
    if (requestState[timer->stream].load(std::memory_order_acquire) == requestAsked) {
        wait = 0;
    }
    if (timer->rotateAt.schedule.count > 0 && wait > 0) {
        // A time that has come already is due now; else the next one.
        if (latestScheduledAtOrBefore(&timer->rotateAt.schedule, localMinuteNow()) > timer->rotateAt.clock.lastDue) {
            wait = 0;
        } else {
            SYSTEMTIME now;
            GetLocalTime(&now);
            wait = msUntilNextScheduled(&timer->rotateAt.schedule, &now, (DWORD)wait);
        }
    }
    return (DWORD)wait;
}

// The moment a time of the schedule came, in UTC: now, less how far the
// local clock has gone past that time.
static ULONGLONG scheduledMomentUtc(local_minute scheduled)
{
    ULONGLONG now = utcNow();
    SYSTEMTIME local;
    GetLocalTime(&local);
    FILETIME localTime;
    if (!SystemTimeToFileTime(&local, &localTime)) {
        return now;
    }
    ULONGLONG localNow = ((ULONGLONG)localTime.dwHighDateTime << 32) | localTime.dwLowDateTime;
    ULONGLONG past = localNow > scheduled * fileTimePerMinute ? localNow - scheduled * fileTimePerMinute : 0;
    return past < now ? now - past : 1;
}

enum timed_outcome { timedDone, timedSkipped, timedFailed };

// The rotation itself, under the path's lock: not when the log was rotated
// for a reason after since already, nor when it is empty or missing.
static timed_outcome rotateForReason(log_file* log, ULONGLONG since, DWORD* error)
{
    *error = ERROR_SUCCESS;
    if (!logPathFits(log->path)) {
        return timedSkipped;  // nothing is written there either; reported when the paths were chosen
    }
    const char* failedCall = NULL;
    if (log->lock.shared == NULL && !openLogPathLock(&log->lock, log->path, &failedCall)) {
        *error = GetLastError();
        return timedFailed;
    }
    if (!takeLogPathLock(&log->lock, logLockLeastWaitMs, log->serviceName)) {
        *error = GetLastError();
        return timedFailed;
    }
    log_path_shared* shared = log->lock.shared;
    timed_outcome outcome = timedSkipped;
    WIN32_FILE_ATTRIBUTE_DATA data;
    bool hasOutput = GetFileAttributesExA(log->path, GetFileExInfoStandard, &data) &&
                     (data.nFileSizeHigh != 0 || data.nFileSizeLow != 0);
    if (shared->rotatedAt < since && hasOutput) {
        log_ring ring = shared->servicesSharing ? ringOldestFirst : ringAtOverwritePosition;
        refused_file refused;
        if (rotateLog(log->path, log->lock.name.folder, true, ring, &refused, shared->outputBegan)) {
            shared->rotatedAt = utcNow();
            shared->lineWriter = 0;
            shared->lineFileSize = 0;
            outcome = timedDone;
        } else {
            *error = GetLastError();
            // Removed meanwhile: nothing to rotate.
            outcome = *error == ERROR_FILE_NOT_FOUND || *error == ERROR_PATH_NOT_FOUND ? timedSkipped : timedFailed;
        }
    }
    releaseLogPathLock(&log->lock);
    return outcome;
}

static void attemptPending(log_rotation_timer* timer, log_file* log)
{
    DWORD error = ERROR_SUCCESS;
    timed_outcome outcome = rotateForReason(log, timer->pendingSince, &error);
    if (outcome != timedFailed) {
        if (outcome == timedDone && timer->lateReported) {
            reportEvent(EVENTLOG_INFORMATION_TYPE, MSG_LOG_ROTATED_AGAIN, 1, log->path);
        }
        timer->lateReported = timer->lateReported && outcome != timedDone;
        timer->pendingSince = 0;
        return;
    }
    // Every byte stays in the log, which keeps growing until a later try.
    timer->retryAt = GetTickCount64() + logRotationRetryMs;
    if (!timer->lateReported) {
        timer->lateReported = true;
        char text[systemErrorTextSize];
        systemErrorText(error, text, sizeof(text));
        char seconds[16];
        formatText(seconds, sizeof(seconds), "%lu", (unsigned long)(logRotationRetryMs / 1000));
        reportEvent(EVENTLOG_WARNING_TYPE, MSG_LOG_ROTATION_LATE, 4, log->path, timer->pendingReason, text, seconds);
    }
}

void rotateWhenDue(log_rotation_timer* timer, log_file* log)
{
    ULONGLONG tick = GetTickCount64();
    if (tick >= timer->readAt + logScheduleRereadMs) {
        readSchedule(timer);
    }
    std::atomic<int>* request = &requestState[timer->stream];
    int asked = requestAsked;
    bool requested = request->compare_exchange_strong(asked, requestRotating, std::memory_order_acq_rel);
    if (requested) {
        setPending(timer, requestSince[timer->stream].load(std::memory_order_acquire), "on request");
    }
    if (timer->rotateAt.schedule.count > 0 && scheduleDue(&timer->rotateAt.clock, &timer->rotateAt.schedule, localMinuteNow())) {
        char reason[48];
        int minuteOfDay = (int)(timer->rotateAt.clock.lastDue % (24 * 60));
        formatText(reason, sizeof(reason), "at its time %02d:%02d", minuteOfDay / 60, minuteOfDay % 60);
        setPending(timer, scheduledMomentUtc(timer->rotateAt.clock.lastDue), reason);
    }
    if (timer->pendingSince != 0 && tick >= timer->retryAt) {
        attemptPending(timer, log);
    }
    if (requested) {
        request->store(requestNone, std::memory_order_release);
    }
}

static bool writerRuns(HANDLE writer)
{
    return isOpenHandle(writer) && WaitForSingleObject(writer, 0) == WAIT_TIMEOUT;
}

DWORD requestLogRotation()
{
    if (logCapture.stopping.load(std::memory_order_acquire) != 0) {
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    ULONGLONG since = utcNow();
    bool taken = false;
    for (int i = 0; i < 2; i++) {
        log_stream_capture* capture = captureOf((log_stream)i);
        if (!writerRuns(capture->writer)) {
            continue;
        }
        taken = true;
        // The moment first: the writer reads it once it sees the request.
        int none = requestNone;
        if (requestState[i].load(std::memory_order_acquire) == requestNone) {
            requestSince[i].store(since, std::memory_order_release);
        }
        requestState[i].compare_exchange_strong(none, requestAsked, std::memory_order_acq_rel);
        nudgeQueueWriter(&capture->queue);
    }
    return taken ? NO_ERROR : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
}
