#include "serviceStatus.h"

#include "eventLog.h"
#include "serviceContext.h"

status_observer statusObserver = NULL;

// Reports come from the loop, the control handler, the stop thread and the
// log writer wait; each fills the whole record and hands it over alone.
static SRWLOCK statusLock = SRWLOCK_INIT;

bool setServiceState(DWORD state, DWORD win32ExitCode, DWORD serviceExitCode, DWORD waitHintMs)
{
    if (serviceContext.consoleMode) {
        return true;
    }
    if (serviceContext.statusHandle == NULL) {
        return false;
    }
    AcquireSRWLockExclusive(&statusLock);
    SERVICE_STATUS* status = &serviceContext.serviceStatus;
    status->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status->dwCurrentState = state;
    // No stop can begin while the server first starts; once it has run, a
    // relaunch accepts one, or a server that keeps dying would lock it out.
    bool stoppable = state != SERVICE_START_PENDING || serviceContext.stopAcceptedWhileStarting;
    status->dwControlsAccepted = stoppable ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    // Whenever a stop is accepted, the shutdown asks first, and waits.
    if (stoppable && serviceContext.preShutdownAccepted) {
        status->dwControlsAccepted |= SERVICE_ACCEPT_PRESHUTDOWN;
    }
    if (serviceExitCode != 0) {
        status->dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        status->dwServiceSpecificExitCode = serviceExitCode;
    } else {
        status->dwWin32ExitCode = win32ExitCode;
        status->dwServiceSpecificExitCode = 0;
    }
    status->dwWaitHint = waitHintMs;
    if (state == SERVICE_RUNNING || state == SERVICE_STOPPED) {
        status->dwCheckPoint = 0;
    } else {
        status->dwCheckPoint = serviceContext.checkPoint++;
    }
    if (statusObserver != NULL) {
        statusObserver(status);
    }
    BOOL reported = SetServiceStatus(serviceContext.statusHandle, status);
    DWORD error = GetLastError();
    ReleaseSRWLockExclusive(&statusLock);
    if (!reported) {
        reportError(EVENTLOG_ERROR_TYPE, "SetServiceStatus", error);
    }
    return reported != FALSE;
}

void acceptStopWhileStarting()
{
    AcquireSRWLockExclusive(&statusLock);
    serviceContext.stopAcceptedWhileStarting = true;
    ReleaseSRWLockExclusive(&statusLock);
}

bool reportCurrentState()
{
    if (serviceContext.consoleMode || serviceContext.statusHandle == NULL) {
        return true;
    }
    // Under the lock: a record read outside it could be an older one than a
    // report landing meanwhile, and handing it over again would bring that
    // older state back. Nothing reported yet: the manager's own state stands.
    AcquireSRWLockExclusive(&statusLock);
    SERVICE_STATUS* status = &serviceContext.serviceStatus;
    BOOL reported = TRUE;
    DWORD error = ERROR_SUCCESS;
    if (status->dwCurrentState != 0) {
        if (statusObserver != NULL) {
            statusObserver(status);
        }
        reported = SetServiceStatus(serviceContext.statusHandle, status);
        error = GetLastError();
    }
    ReleaseSRWLockExclusive(&statusLock);
    if (!reported) {
        reportError(EVENTLOG_ERROR_TYPE, "SetServiceStatus", error);
    }
    return reported != FALSE;
}
