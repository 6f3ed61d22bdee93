#include "healthCheck.h"

#include <string.h>

#include "healthProbe.h"
#include "probeWorker.h"
#include "facts/serviceFacts.h"
#include "platform/eventLog.h"
#include "platform/handles.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"
#include "platform/win32Calls.h"
#include "settings/settingsTable.h"

// The probe thread's view, shared with the loop under checkLock. The loop
// writes active and generation; the thread writes the counts and the hang.
// A result is kept only if the generation it was probed under still holds,
// so a probe that was under way when probing stopped changes nothing.
struct health_check {
    SRWLOCK checkLock;
    bool active;
    bool quit;
    unsigned run;         // the service run the thread belongs to
    unsigned generation;
    DWORD failuresInARow;
    bool reportedFailing;
    char lastDetail[256];
    // Fixed at setup, before the thread starts.
    probe_target target;
    char value[contextStringSize];
    ULONGLONG intervalMs;
    ULONGLONG timeoutMs;
    DWORD failuresForHang;
    HANDLE wake;     // auto-reset: a change of active or quit
    HANDLE hang;     // manual-reset: failuresForHang reached, for the loop
    HANDLE thread;
};

static health_check check = {SRWLOCK_INIT, false, false, 0, 0, 0, false, "", {}, "", 0, 0, 0,
                             INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};

// How long the end of a run waits for the probe thread to leave.
static const DWORD probeThreadEndWaitMs = 2000;

// Takes one probe's result, unless probing stopped or restarted meanwhile.
static void takeResult(unsigned generation, const probe_result* result)
{
    AcquireSRWLockExclusive(&check.checkLock);
    if (!check.active || check.generation != generation) {
        ReleaseSRWLockExclusive(&check.checkLock);
        return;
    }
    bool firstFailure = false;
    bool recovered = false;
    bool hung = false;
    if (result->healthy) {
        recovered = check.reportedFailing;
        check.reportedFailing = false;
        check.failuresInARow = 0;
    } else {
        copyText(check.lastDetail, sizeof(check.lastDetail), result->detail);
        check.failuresInARow++;
        firstFailure = !check.reportedFailing;
        check.reportedFailing = true;
        hung = check.failuresInARow >= check.failuresForHang;
        if (hung) {
            // Once per hang: the loop restarts the server and probing with it.
            check.active = false;
            SetEvent(check.hang);
        }
    }
    DWORD failuresInARow = check.failuresInARow;
    ReleaseSRWLockExclusive(&check.checkLock);
    factHealthResult(result->healthy, failuresInARow, result->detail);
    if (firstFailure) {
        reportEvent(EVENTLOG_WARNING_TYPE, MSG_HEALTH_CHECK_FAILING, 4, check.value, serviceContext.serverName,
                    serviceContext.serviceName, result->detail);
    }
    if (recovered) {
        reportEvent(EVENTLOG_INFORMATION_TYPE, MSG_HEALTH_CHECK_RECOVERED, 3, check.value,
                    serviceContext.serverName, serviceContext.serviceName);
    }
}

// The probe that is due. One that was called off and has still not ended
// counts as failed again, and no new one starts beside it: at most one probe
// is ever left behind. False when a change of probing (the wake) came first;
// the probe is then called off and nothing is to be taken.
static bool probeDue(probe_job** lastProbe, HANDLE wake, probe_result* result)
{
    if (*lastProbe != NULL && !probeHasEnded(*lastProbe)) {
        probe_result noAnswer;
        probeUnanswered(&noAnswer, check.timeoutMs);
        result->healthy = false;
        formatText(result->detail, sizeof(result->detail), "%s (still none after %llu s)", noAnswer.detail,
                   (unsigned long long)(probeAgeMs(*lastProbe) / 1000));
        return true;
    }
    if (*lastProbe != NULL) {
        releaseProbe(lastProbe);
    }
    probe_job* probe = startProbe(&check.target, check.timeoutMs);
    if (probe == NULL) {
        // A probe that cannot be made is a failed one, in the system's words.
        probeFailed(result, GetLastError());
        return true;
    }
    probe_wait outcome = waitForProbe(probe, wake, result);
    if (outcome == probeAnswered) {
        releaseProbe(&probe);
        return true;
    }
    *lastProbe = probe;
    return outcome == probeOverran;
}

static DWORD WINAPI probeThread(LPVOID parameter)
{
    unsigned run = (unsigned)(ULONG_PTR)parameter;
    HANDLE wake = check.wake;  // set before the thread was created
    probe_job* lastProbe = NULL;
    unsigned seenGeneration = 0;
    ULONGLONG nextProbeAt = 0;
    for (;;) {
        AcquireSRWLockShared(&check.checkLock);
        bool active = check.active;
        // A thread left behind by an earlier run ends here, never probing
        // for the next one.
        bool quit = check.quit || check.run != run;
        unsigned generation = check.generation;
        ReleaseSRWLockShared(&check.checkLock);
        if (quit) {
            break;
        }
        // Probing started, paused or restarted: the first probe comes one
        // interval later, so a server is not probed the moment it has started.
        if (generation != seenGeneration) {
            seenGeneration = generation;
            nextProbeAt = GetTickCount64() + check.intervalMs;
        }
        if (!active || GetTickCount64() < nextProbeAt) {
            WaitForSingleObject(wake, active ? msUntil(nextProbeAt) : INFINITE);
            continue;
        }
        probe_result result;
        if (probeDue(&lastProbe, wake, &result)) {
            takeResult(generation, &result);
        }
        // Probes keep to the interval from the first: one that overran does
        // not push the next ones back, and the times it spanned are skipped.
        ULONGLONG now = GetTickCount64();
        while (nextProbeAt <= now) {
            nextProbeAt += check.intervalMs;
        }
    }
    if (lastProbe != NULL) {
        releaseProbe(&lastProbe);
    }
    return 0;
}

HANDLE setupHealthCheck()
{
    if (!textSetting(settingHealthCheck, check.value, sizeof(check.value))) {
        if (GetLastError() == ERROR_MORE_DATA) {
            reportEvent(EVENTLOG_ERROR_TYPE, MSG_HEALTH_CHECK_INVALID, 3, serviceContext.serviceName,
                        "longer than 259 characters", "it is too long");
        }
        return INVALID_HANDLE_VALUE;
    }
    if (check.value[0] == '\0') {
        return INVALID_HANDLE_VALUE;
    }
    const char* reason = NULL;
    if (!parseProbeTarget(check.value, &check.target, &reason)) {
        // A configuration mistake never stops the server: it runs unprobed.
        reportEvent(EVENTLOG_ERROR_TYPE, MSG_HEALTH_CHECK_INVALID, 3, serviceContext.serviceName, check.value,
                    reason);
        return INVALID_HANDLE_VALUE;
    }
    check.intervalMs = millisecondsSetting(settingHealthCheckInterval);
    check.timeoutMs = millisecondsSetting(settingHealthCheckTimeout);
    check.failuresForHang = numberSetting(settingHealthCheckFailures);
    AcquireSRWLockExclusive(&check.checkLock);
    check.active = false;
    check.quit = false;
    check.run++;
    check.generation++;
    check.failuresInARow = 0;
    check.reportedFailing = false;
    ReleaseSRWLockExclusive(&check.checkLock);
    check.wake = CreateEventA(NULL, FALSE, FALSE, NULL);
    check.hang = CreateEventA(NULL, TRUE, FALSE, NULL);
    check.thread = check.wake != NULL && check.hang != NULL
                       ? win32.CreateThread(NULL, 0, probeThread, (LPVOID)(ULONG_PTR)check.run, 0, NULL)
                       : NULL;
    if (check.thread == NULL) {
        // Without its thread there is no probing; the server runs all the same.
        reportError(EVENTLOG_ERROR_TYPE, "CreateThread", GetLastError());
        check.wake = heldHandle(check.wake);
        check.hang = heldHandle(check.hang);
        closeHandle(&check.wake);
        closeHandle(&check.hang);
        check.thread = INVALID_HANDLE_VALUE;
        return INVALID_HANDLE_VALUE;
    }
    return check.hang;
}

static void setProbing(bool active)
{
    if (!isOpenHandle(check.thread)) {
        return;
    }
    AcquireSRWLockExclusive(&check.checkLock);
    check.active = active;
    check.generation++;
    check.failuresInARow = 0;
    check.reportedFailing = false;
    ResetEvent(check.hang);
    ReleaseSRWLockExclusive(&check.checkLock);
    SetEvent(check.wake);
}

void startProbing()
{
    setProbing(true);
}

void stopProbing()
{
    setProbing(false);
}

void endHealthCheck()
{
    if (!isOpenHandle(check.thread)) {
        return;
    }
    AcquireSRWLockExclusive(&check.checkLock);
    check.active = false;
    check.quit = true;
    check.generation++;
    ReleaseSRWLockExclusive(&check.checkLock);
    SetEvent(check.wake);
    // The thread leaves at the wake, calling off a probe under way, so the
    // wait is short. A thread that still has not left then keeps the two
    // events, which stay open (and are not reused) until the process ends: a
    // decision, for a thread that owns nothing else.
    if (WaitForSingleObject(check.thread, probeThreadEndWaitMs) == WAIT_OBJECT_0) {
        closeHandle(&check.wake);
        closeHandle(&check.hang);
    } else {
        check.wake = INVALID_HANDLE_VALUE;
        check.hang = INVALID_HANDLE_VALUE;
    }
    closeHandle(&check.thread);
}

void describeHang(char* failures, size_t failuresSize, char* detail, size_t detailSize, char* target,
                  size_t targetSize)
{
    AcquireSRWLockShared(&check.checkLock);
    formatText(failures, failuresSize, "%lu", (unsigned long)check.failuresForHang);
    copyText(detail, detailSize, check.lastDetail);
    copyText(target, targetSize, check.value);
    ReleaseSRWLockShared(&check.checkLock);
}
