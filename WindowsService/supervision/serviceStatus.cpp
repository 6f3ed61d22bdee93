#include "serviceStatus.h"

#include "platform/eventLog.h"
#include "platform/serviceContext.h"

status_observer statusObserver = NULL;

// Reports come from the loop, the control handler, the stop thread and the
// log writer wait; each fills the whole record and hands it over alone,
// under statusLock, which guards the three below.
static SRWLOCK statusLock = SRWLOCK_INIT;
static SERVICE_STATUS reported = {};   // last record handed to the manager
static DWORD checkPoint = 1;           // next check-point of a pending report
static bool preShutdownAccepted = false;

void resetServiceStatus()
{
    AcquireSRWLockExclusive(&statusLock);
    ZeroMemory(&reported, sizeof(reported));
    checkPoint = 1;
    preShutdownAccepted = false;
    ReleaseSRWLockExclusive(&statusLock);
}

static bool isPending(DWORD state)
{
    return state != SERVICE_RUNNING && state != SERVICE_STOPPED;
}

// Hands the record over; called with statusLock held. Returns the error of
// a refused report, or ERROR_SUCCESS.
static DWORD handOverLocked()
{
    if (statusObserver != NULL) {
        statusObserver(&reported);
    }
    if (!SetServiceStatus(serviceContext.statusHandle, &reported)) {
        return GetLastError();
    }
    return ERROR_SUCCESS;
}

static bool reportRefusal(DWORD error)
{
    if (error != ERROR_SUCCESS) {
        reportError(EVENTLOG_ERROR_TYPE, "SetServiceStatus", error);
        return false;
    }
    return true;
}

bool reportServiceState(DWORD state, bool acceptsStop, DWORD win32ExitCode, DWORD serviceExitCode,
                        DWORD waitHintMs)
{
    if (serviceContext.consoleMode) {
        return true;
    }
    if (serviceContext.statusHandle == NULL) {
        return false;
    }
    AcquireSRWLockExclusive(&statusLock);
    reported.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    reported.dwCurrentState = state;
    reported.dwControlsAccepted = acceptsStop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    // Whenever a stop is accepted, the shutdown asks first, and waits.
    if (acceptsStop && preShutdownAccepted) {
        reported.dwControlsAccepted |= SERVICE_ACCEPT_PRESHUTDOWN;
    }
    if (serviceExitCode != 0) {
        reported.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        reported.dwServiceSpecificExitCode = serviceExitCode;
    } else {
        reported.dwWin32ExitCode = win32ExitCode;
        reported.dwServiceSpecificExitCode = 0;
    }
    reported.dwWaitHint = waitHintMs;
    reported.dwCheckPoint = isPending(state) ? checkPoint++ : 0;
    DWORD error = handOverLocked();
    ReleaseSRWLockExclusive(&statusLock);
    return reportRefusal(error);
}

bool setServiceState(DWORD state, DWORD win32ExitCode, DWORD serviceExitCode, DWORD waitHintMs)
{
    return reportServiceState(state, state != SERVICE_START_PENDING, win32ExitCode, serviceExitCode, waitHintMs);
}

bool reportCurrentState()
{
    if (serviceContext.consoleMode || serviceContext.statusHandle == NULL) {
        return true;
    }
    // Under the lock: a record read outside it could be an older one than a
    // report landing meanwhile, and handing it over again would bring that
    // older state back. Nothing reported yet: the manager's own state
    // stands; STOPPED was the last word.
    AcquireSRWLockExclusive(&statusLock);
    DWORD error = ERROR_SUCCESS;
    if (reported.dwCurrentState != 0 && reported.dwCurrentState != SERVICE_STOPPED) {
        if (isPending(reported.dwCurrentState)) {
            reported.dwCheckPoint = checkPoint++;
        }
        error = handOverLocked();
    }
    ReleaseSRWLockExclusive(&statusLock);
    return reportRefusal(error);
}

void acceptPreShutdown(bool accepted)
{
    AcquireSRWLockExclusive(&statusLock);
    preShutdownAccepted = accepted;
    ReleaseSRWLockExclusive(&statusLock);
}

SERVICE_STATUS lastReportedStatus()
{
    AcquireSRWLockShared(&statusLock);
    SERVICE_STATUS copy = reported;
    ReleaseSRWLockShared(&statusLock);
    return copy;
}
