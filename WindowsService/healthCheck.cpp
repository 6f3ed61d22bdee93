#include "healthCheck.h"

#include <string.h>

#include "eventLog.h"
#include "handles.h"
#include "healthProbe.h"
#include "serviceContext.h"
#include "settingsTable.h"
#include "textBuffers.h"
#include "win32Calls.h"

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
    DWORD intervalMs;
    DWORD timeoutMs;
    DWORD failuresForHang;
    HANDLE wake;     // auto-reset: a change of active or quit
    HANDLE hang;     // manual-reset: failuresForHang reached, for the loop
    HANDLE thread;
};

static health_check check = {SRWLOCK_INIT, false, false, 0, 0, 0, false, "", {}, "", 0, 0, 0,
                             INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};

// How long the end of a run waits for the probe thread before leaving it to
// finish its probe alone.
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
    ReleaseSRWLockExclusive(&check.checkLock);
    if (firstFailure) {
        reportEvent(EVENTLOG_WARNING_TYPE, MSG_HEALTH_CHECK_FAILING, 4, check.value, serviceContext.serverName,
                    serviceContext.serviceName, result->detail);
    }
    if (recovered) {
        reportEvent(EVENTLOG_INFORMATION_TYPE, MSG_HEALTH_CHECK_RECOVERED, 3, check.value,
                    serviceContext.serverName, serviceContext.serviceName);
    }
}

static DWORD WINAPI probeThread(LPVOID parameter)
{
    unsigned run = (unsigned)(ULONG_PTR)parameter;
    HANDLE wake = check.wake;  // set before the thread was created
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
        // Idle until probing starts; while probing, the interval comes first,
        // so a server is not probed the moment it has started.
        if (WaitForSingleObject(wake, active ? check.intervalMs : INFINITE) == WAIT_OBJECT_0) {
            continue;
        }
        probe_result result;
        runProbe(&check.target, check.timeoutMs, &result);
        takeResult(generation, &result);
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
    // The table's limits keep both well below INFINITE.
    check.intervalMs = (DWORD)millisecondsSetting(settingHealthCheckInterval);
    check.timeoutMs = (DWORD)millisecondsSetting(settingHealthCheckTimeout);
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
    // A probe under way ends within its timeout; the end of the run waits a
    // moment for it, not for the whole timeout. A thread still probing then
    // keeps the two events, which stay open (and are not reused) until the
    // process ends: a decision, for a thread that owns nothing else.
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
