#include "plannedRestarts.h"

#include <stdio.h>
#include <string.h>

#include "resourceUsage.h"
#include "facts/serviceFacts.h"
#include "platform/eventLog.h"
#include "platform/handles.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"
#include "settings/settingsTable.h"

// The settings are read again this often, so a change reaches a running
// service, as LogRotateAt's does.
static const ULONGLONG settingsRereadMs = 60000;
static const ULONGLONG hourMs = 3600000;
static const ULONGLONG bytesPerMB = 1048576;
static const ULONGLONG fileTimePerMs = 10000;

// In planned_reason order.
static const char* const reasonNames[] = {"schedule", "memory", "handles", "output trigger"};

// The one request another thread may leave for the loop, under its lock:
// requestPlannedRestart writes it, the loop takes or drops it.
struct planned_request {
    SRWLOCK lock;
    HANDLE signal;  // manual reset; open while a run takes requests
    bool waiting;
    planned_restart restart;
};
static planned_request request = {SRWLOCK_INIT, INVALID_HANDLE_VALUE, false, {}};

const char* plannedReasonName(planned_reason reason)
{
    return reasonNames[reason];
}

// RestartAt; a changed value starts the clock afresh, so nothing before it
// is caught up. A value that cannot be read as times is reported once per
// value.
static void readSchedule(planned_restarts* planned)
{
    char problem[160];
    if (rereadScheduleSetting(&planned->restartAt, settingRestartAt, true, problem, sizeof(problem))) {
        reportEvent(EVENTLOG_WARNING_TYPE, MSG_SETTING_INVALID, 4, settingRule(settingRestartAt)->name,
                    serviceContext.serviceName, problem, "empty: no restarts by the clock");
    }
}

static bool limitsSet(const planned_restarts* planned)
{
    return planned->maxPrivateMB != 0 || planned->maxHandles != 0;
}

static void readSettings(planned_restarts* planned)
{
    planned->readAt = GetTickCount64();
    readSchedule(planned);
    planned->maxPrivateMB = numberSetting(settingRestartMaxPrivateMB);
    planned->maxHandles = numberSetting(settingRestartMaxHandles);
    planned->checkIntervalMs = (DWORD)millisecondsSetting(settingResourceCheckInterval);
    planned->checksInARow = numberSetting(settingResourceCheckFailures);
    planned->perHour = numberSetting(settingPlannedRestartsPerHour);
    // A limit turned off ends its count.
    if (planned->maxPrivateMB == 0) {
        planned->privateBytesOver = 0;
    }
    if (planned->maxHandles == 0) {
        planned->handlesOver = 0;
    }
}

bool beginPlannedRestarts(planned_restarts* planned)
{
    ZeroMemory(planned, sizeof(*planned));
    readSettings(planned);
    HANDLE signal = heldHandle(CreateEventA(NULL, TRUE, FALSE, NULL));
    AcquireSRWLockExclusive(&request.lock);
    request.signal = signal;
    request.waiting = false;
    ReleaseSRWLockExclusive(&request.lock);
    return isOpenHandle(signal);
}

void endPlannedRestarts()
{
    AcquireSRWLockExclusive(&request.lock);
    request.waiting = false;
    closeHandle(&request.signal);
    ReleaseSRWLockExclusive(&request.lock);
}

bool requestPlannedRestart(planned_reason reason, const char* detail, bool dumpFirst)
{
    AcquireSRWLockExclusive(&request.lock);
    bool taken = isOpenHandle(request.signal);
    if (taken && !request.waiting) {
        request.waiting = true;
        request.restart.reason = reason;
        request.restart.dumpFirst = dumpFirst;
        copyText(request.restart.detail, sizeof(request.restart.detail), detail != NULL ? detail : "");
        SetEvent(request.signal);
    }
    ReleaseSRWLockExclusive(&request.lock);
    return taken;
}

HANDLE plannedRestartRequestSignal()
{
    // Only the loop's thread opens and closes it.
    return request.signal;
}

// Takes the waiting request (true) or drops it (take false).
static bool takeRequest(bool take, planned_restart* taken)
{
    AcquireSRWLockExclusive(&request.lock);
    bool waiting = request.waiting;
    if (waiting && take) {
        *taken = request.restart;
    }
    request.waiting = false;
    if (isOpenHandle(request.signal)) {
        ResetEvent(request.signal);
    }
    ReleaseSRWLockExclusive(&request.lock);
    return waiting;
}

void plannedRestartsLaunched(planned_restarts* planned)
{
    (void)planned;
    takeRequest(false, NULL);
}

void plannedRestartsRunning(planned_restarts* planned)
{
    planned->checking = true;
    planned->nextCheckAt = GetTickCount64() + planned->checkIntervalMs;
    planned->privateBytesOver = 0;
    planned->handlesOver = 0;
}

void plannedRestartsPaused(planned_restarts* planned)
{
    // A request about the server that ends has no server left to restart.
    takeRequest(false, NULL);
    planned->checking = false;
    planned->privateBytesOver = 0;
    planned->handlesOver = 0;
}

DWORD msUntilPlannedLook(planned_restarts* planned)
{
    ULONGLONG now = GetTickCount64();
    ULONGLONG rereadAt = planned->readAt + settingsRereadMs;
    ULONGLONG wait = rereadAt > now ? rereadAt - now : 0;
    if (planned->checking && limitsSet(planned)) {
        ULONGLONG check = planned->nextCheckAt > now ? planned->nextCheckAt - now : 0;
        wait = check < wait ? check : wait;
    }
    if (planned->restartAt.schedule.count > 0 && wait > 0) {
        // A time that has come already (while the server started) is due now.
        if (latestScheduledAtOrBefore(&planned->restartAt.schedule, localMinuteNow()) > planned->restartAt.clock.lastDue) {
            wait = 0;
        } else {
            SYSTEMTIME local;
            GetLocalTime(&local);
            wait = msUntilNextScheduled(&planned->restartAt.schedule, &local, (DWORD)wait);
        }
    }
    return (DWORD)wait;
}

static void serverEvent(WORD type, DWORD id, WORD count, const char* a, const char* b = NULL, const char* c = NULL,
                        const char* d = NULL, const char* e = NULL)
{
    reportEvent(type, id, count, serviceContext.serverName, serviceContext.serviceName, a, b, c, d, e);
}

// What a look measured, for the events: the job's processes, or the
// launcher alone and why.
static void describeScope(const resource_usage* usage, char* scope, size_t size)
{
    if (usage->wholeJob) {
        formatText(scope, size, "its job, %lu process%s", (unsigned long)usage->processes,
                   usage->processes == 1 ? "" : "es");
    } else {
        copyText(scope, size,
                 flagSetting(settingKillProcessTree) ? "its launcher alone: its job could not be made"
                                                     : "its launcher alone: KillProcessTree is 0");
    }
}

// One limit's count after a look: over (one more in a row) or not (none).
// The first look over it of an episode is reported, unless one look is
// all it takes. True once the count makes the planned restart due, with
// its detail.
static bool countOver(planned_restarts* planned, DWORD* over, bool isOver, const char* what, const char* figure,
                      setting_id limit, DWORD limitValue, const resource_usage* usage, char* detail,
                      size_t detailSize)
{
    if (!isOver) {
        *over = 0;
        return false;
    }
    (*over)++;
    char scope[96];
    describeScope(usage, scope, sizeof(scope));
    char limitText[64];
    formatText(limitText, sizeof(limitText), "%s %lu", settingRule(limit)->name, (unsigned long)limitValue);
    if (*over == 1 && planned->checksInARow > 1) {
        char checks[16];
        formatText(checks, sizeof(checks), "%lu", (unsigned long)planned->checksInARow);
        serverEvent(EVENTLOG_WARNING_TYPE, MSG_RESOURCE_OVER_LIMIT, 7, what, figure, limitText, scope, checks);
    }
    if (*over < planned->checksInARow) {
        return false;
    }
    formatText(detail, detailSize, "%s %s over %s at %lu checks in a row, measured on %s", what, figure, limitText,
               (unsigned long)*over, scope);
    return true;
}

// A check of the limits on the server: true, with what is due, once one
// has been over its limit at enough checks in a row (private bytes first).
static bool checkLimits(planned_restarts* planned, const launcher_process* server, planned_restart* due)
{
    resource_usage usage;
    const char* failedCall = NULL;
    if (!measureServer(server, planned->maxPrivateMB != 0, planned->maxHandles != 0, &usage, &failedCall)) {
        DWORD error = GetLastError();
        if (!planned->checkFailureReported) {
            planned->checkFailureReported = true;
            char text[systemErrorTextSize];
            char problem[systemErrorTextSize + 64];
            systemErrorText(error, text, sizeof(text));
            formatText(problem, sizeof(problem), "%s failed: %s", failedCall, text);
            serverEvent(EVENTLOG_WARNING_TYPE, MSG_RESOURCE_CHECK_FAILED, 3, problem);
        }
        return false;
    }
    planned->checkFailureReported = false;
    char figure[48];
    ULONGLONG tenths = usage.privateBytes * 10 / bytesPerMB;
    formatText(figure, sizeof(figure), "%llu.%llu MB", tenths / 10, tenths % 10);
    bool dueNow = false;
    if (planned->maxPrivateMB != 0 &&
        countOver(planned, &planned->privateBytesOver, usage.privateBytes > planned->maxPrivateMB * bytesPerMB,
                  "private bytes", figure, settingRestartMaxPrivateMB, planned->maxPrivateMB, &usage, due->detail,
                  sizeof(due->detail))) {
        due->reason = plannedForMemory;
        dueNow = true;
    }
    formatText(figure, sizeof(figure), "%llu", usage.handles);
    char handlesDetail[sizeof(due->detail)];
    if (planned->maxHandles != 0 &&
        countOver(planned, &planned->handlesOver, usage.handles > planned->maxHandles, "handles", figure,
                  settingRestartMaxHandles, planned->maxHandles, &usage, handlesDetail, sizeof(handlesDetail)) &&
        !dueNow) {
        due->reason = plannedForHandles;
        copyText(due->detail, sizeof(due->detail), handlesDetail);
        dueNow = true;
    }
    return dueNow;
}

// The planned restarts of the last hour: older ones are forgotten.
static int madeInTheHour(planned_restarts* planned, ULONGLONG now)
{
    int gone = 0;
    while (gone < planned->made && now - planned->madeAt[gone] >= hourMs) {
        gone++;
    }
    if (gone > 0) {
        memmove(planned->madeAt, planned->madeAt + gone, (planned->made - gone) * sizeof(planned->madeAt[0]));
        planned->made -= gone;
    }
    return planned->made;
}

static ULONGLONG utcNow()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return ((ULONGLONG)now.dwHighDateTime << 32) | now.dwLowDateTime;
}

// The hour holds as many as PlannedRestartsPerHour allows: said once (the
// event, the console, the facts) until a planned restart is made again.
static void reportHeldBack(planned_restarts* planned, const planned_restart* due, ULONGLONG now)
{
    if (planned->capReported) {
        return;
    }
    planned->capReported = true;
    // The restart whose hour ends first lets the next one in.
    int first = planned->made - (int)planned->perHour;
    ULONGLONG freeAt = planned->madeAt[first > 0 ? first : 0] + hourMs;
    ULONGLONG waitMs = freeAt > now ? freeAt - now : 0;
    char count[16];
    char minutes[16];
    formatText(count, sizeof(count), "%d", planned->made);
    formatText(minutes, sizeof(minutes), "%llu", (waitMs + 59999) / 60000);
    serverEvent(EVENTLOG_WARNING_TYPE, MSG_PLANNED_RESTARTS_CAPPED, 6, plannedReasonName(due->reason), due->detail,
                count, minutes);
    factPlannedRestartsHeld(utcNow() + waitMs * fileTimePerMs);
    if (serviceContext.consoleMode) {
        printf("Not restarting %s as planned (%s: %s): %s planned restarts within the last hour; none for %s "
               "minutes.\n",
               serviceContext.serviceName, plannedReasonName(due->reason), due->detail, count, minutes);
        fflush(stdout);
    }
}

bool plannedRestartDue(planned_restarts* planned, const launcher_process* server, planned_restart* due)
{
    ULONGLONG now = GetTickCount64();
    if (now >= planned->readAt + settingsRereadMs) {
        readSettings(planned);
    }
    bool found = false;
    if (planned->restartAt.schedule.count > 0 && scheduleDue(&planned->restartAt.clock, &planned->restartAt.schedule, localMinuteNow())) {
        int minuteOfDay = (int)(planned->restartAt.clock.lastDue % (24 * 60));
        due->reason = plannedForSchedule;
        due->dumpFirst = true;
        formatText(due->detail, sizeof(due->detail), "%s %02d:%02d", settingRule(settingRestartAt)->name,
                   minuteOfDay / 60, minuteOfDay % 60);
        found = true;
    }
    if (planned->checking && limitsSet(planned) && now >= planned->nextCheckAt) {
        // Checks keep their pace; one that came late does not bunch the next.
        planned->nextCheckAt += planned->checkIntervalMs;
        if (planned->nextCheckAt <= now) {
            planned->nextCheckAt = now + planned->checkIntervalMs;
        }
        planned_restart measured;
        measured.dumpFirst = true;
        if (checkLimits(planned, server, &measured) && !found) {
            *due = measured;
            found = true;
        }
    }
    // A request is served by any planned restart made now.
    planned_restart requested;
    if (takeRequest(true, &requested) && !found) {
        *due = requested;
        found = true;
    }
    if (found && madeInTheHour(planned, now) >= (int)planned->perHour) {
        reportHeldBack(planned, due, now);
        return false;
    }
    return found;
}

bool plannedRestartAllowed(planned_restarts* planned)
{
    return madeInTheHour(planned, GetTickCount64()) < (int)planned->perHour;
}

int plannedRestartMade(planned_restarts* planned)
{
    ULONGLONG now = GetTickCount64();
    if (madeInTheHour(planned, now) == mostPlannedRestartsPerHour) {
        memmove(planned->madeAt, planned->madeAt + 1, (planned->made - 1) * sizeof(planned->madeAt[0]));
        planned->made--;
    }
    planned->madeAt[planned->made++] = now;
    planned->capReported = false;
    return planned->made;
}
