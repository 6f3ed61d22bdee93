#include "serviceCommands.h"

#include <stdio.h>

#include "serviceInstall.h"
#include "platform/consoleMessages.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"
#include "settings/settingsTable.h"
#include "supervision/supervisionState.h"

// Opens the manager and the service named in serviceName, printing what
// failed when asked to. Both handles are open on success.
static bool openNamedService(DWORD managerAccess, bool printErrors, SC_HANDLE* manager,
                             SC_HANDLE* service)
{
    *manager = OpenSCManagerA(NULL, NULL, managerAccess);
    if (*manager == NULL) {
        if (printErrors) {
            printLastError("OpenSCManager");
        }
        return false;
    }
    *service = openServiceByName(*manager, serviceContext.serviceName);
    if (*service == NULL) {
        if (printErrors) {
            printLastError("OpenService");
        }
        CloseServiceHandle(*manager);
        *manager = NULL;
        return false;
    }
    return true;
}

static void closeNamedService(SC_HANDLE manager, SC_HANDLE service)
{
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

bool queryServiceState(DWORD* state)
{
    SC_HANDLE manager;
    SC_HANDLE service;
    if (!openNamedService(SC_MANAGER_ALL_ACCESS, false, &manager, &service)) {
        return false;
    }
    // Ask the service to report afresh; one that is not running, or cannot
    // take the request now, still has a status to read.
    SERVICE_STATUS status;
    bool known = true;
    if (!ControlService(service, SERVICE_CONTROL_INTERROGATE, &status)) {
        DWORD error = GetLastError();
        known = error == ERROR_SERVICE_NOT_ACTIVE || error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    if (known) {
        known = QueryServiceStatus(service, &status) != FALSE;
        if (known) {
            *state = status.dwCurrentState;
        }
    }
    closeNamedService(manager, service);
    return known;
}

bool lookUpService(const char** failedCall)
{
    *failedCall = "OpenSCManager";
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    if (manager == NULL) {
        return false;
    }
    *failedCall = "OpenService";
    SC_HANDLE service = openServiceByNameWithAccess(manager, serviceContext.serviceName, SERVICE_QUERY_STATUS);
    DWORD error = service != NULL ? ERROR_SUCCESS : GetLastError();
    if (service != NULL) {
        CloseServiceHandle(service);
        *failedCall = NULL;
    }
    CloseServiceHandle(manager);
    SetLastError(error);
    return service != NULL;
}

bool lookUpServiceForSettings()
{
    // The look-up may turn a display name into the key name; the error
    // names the service as it was typed.
    char typedName[contextStringSize];
    copyText(typedName, sizeof(typedName), serviceContext.serviceName);
    const char* failedCall = NULL;
    if (lookUpService(&failedCall)) {
        return true;
    }
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
        printf("Error: service %s does not exist\n", typedName);
        fflush(stdout);
    } else {
        printLastError(failedCall);
    }
    return false;
}

static void printProgressDot()
{
    fputs(".", stdout);
    fflush(stdout);
}

// A failed read leaves the record as it was, which counts as no progress.
// No sleep lasts past deadline (0: none).
static void sleepAndReadStatus(SC_HANDLE service, SERVICE_STATUS* status, ULONGLONG deadline)
{
    printProgressDot();
    ULONGLONG sleepMs = status->dwWaitHint / 2;
    ULONGLONG now = GetTickCount64();
    if (deadline != 0 && now + sleepMs > deadline) {
        sleepMs = deadline > now ? deadline - now : 0;
    }
    Sleep((DWORD)sleepMs);
    SERVICE_STATUS fresh;
    if (QueryServiceStatus(service, &fresh)) {
        *status = fresh;
    }
}

static bool pastDeadline(ULONGLONG deadline)
{
    return deadline != 0 && GetTickCount64() >= deadline;
}

// Waits while the service advances its check-point; gives up when a whole
// wait hint, in two halves, passes without progress, or at deadline (0:
// none).
static bool waitForServiceState(SC_HANDLE service, SERVICE_STATUS* status, DWORD target, ULONGLONG deadline)
{
    if (status->dwCurrentState == target) {
        return true;
    }
    for (;;) {
        DWORD checkPoint = status->dwCheckPoint;
        sleepAndReadStatus(service, status, deadline);
        if (status->dwCheckPoint == checkPoint && !pastDeadline(deadline)) {
            sleepAndReadStatus(service, status, deadline);
            if (status->dwCheckPoint == checkPoint) {
                return status->dwCurrentState == target;
            }
        }
        if (status->dwCurrentState == target) {
            return true;
        }
        if (pastDeadline(deadline)) {
            return false;
        }
    }
}

// How long -start waits at most: the service's start timeout as its polls
// of 15 s give it out, and a margin for the launch and the service's own
// start. A start takes no longer, whether it succeeds or fails; a service
// that still reports "start pending" then has a server that keeps ending
// after its start and being launched again (each launch with a new start
// timeout), which would hold -start for ever.
static const ULONGLONG startWaitMarginMs = 30000;

static ULONGLONG longestStartMs()
{
    ULONGLONG timeoutMs = getStartTimeoutMs();
    ULONGLONG polls = timeoutMs <= startPollMs ? 1 : (timeoutMs + startPollMs - 1) / startPollMs;
    return polls * (ULONGLONG)startPollMs + startWaitMarginMs;
}

int startServiceAndWait()
{
    SC_HANDLE manager;
    SC_HANDLE service;
    if (!openNamedService(SC_MANAGER_CONNECT, true, &manager, &service)) {
        return 1;
    }
    if (!StartServiceA(service, 0, NULL)) {
        printLastError("StartService");
        closeNamedService(manager, service);
        return 1;
    }
    SERVICE_STATUS status;
    if (!QueryServiceStatus(service, &status)) {
        // Nothing known yet: poll from a record that shows no progress.
        status.dwCurrentState = SERVICE_START_PENDING;
        status.dwCheckPoint = 0;
        status.dwWaitHint = 0;
    }
    ULONGLONG longestMs = longestStartMs();
    ULONGLONG deadline = GetTickCount64() + longestMs;
    bool started = waitForServiceState(service, &status, SERVICE_RUNNING, deadline);
    // Given up at the limit: what it saw comes before the usual message.
    if (!started && pastDeadline(deadline) && status.dwCurrentState == SERVICE_START_PENDING) {
        printf("\nThe service still reports \"start pending\" after %llu seconds, longer than its start timeout "
               "allows for one start: its server keeps ending and being started again, or the service is stuck.\n",
               (unsigned long long)(longestMs / 1000));
    } else if (!started && pastDeadline(deadline) && status.dwCurrentState == SERVICE_STOP_PENDING) {
        printf("\nThe service reports \"stop pending\" after %llu seconds: its start failed, and it is still "
               "ending.\n",
               (unsigned long long)(longestMs / 1000));
    }
    printMessage(started ? IDS_SERVICE_STARTED : IDS_SERVICE_NOT_STARTED, serviceContext.displayName);
    closeNamedService(manager, service);
    return started ? 0 : 1;
}

void stopServiceAndWait(SC_HANDLE manager, SC_HANDLE service, bool printErrors)
{
    (void)manager;
    SERVICE_STATUS status;
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
        if (printErrors) {
            printLastError("ControlService");
        }
        return;
    }
    bool stopped = waitForServiceState(service, &status, SERVICE_STOPPED, 0);
    printMessage(stopped ? IDS_SERVICE_STOPPED : IDS_SERVICE_NOT_STOPPED, serviceContext.displayName);
}

int stopService()
{
    SC_HANDLE manager;
    SC_HANDLE service;
    if (!openNamedService(SC_MANAGER_CONNECT, true, &manager, &service)) {
        return 1;
    }
    // Once the service was found the command has done its part: the
    // outcome of the stop is printed, not returned.
    stopServiceAndWait(manager, service, true);
    closeNamedService(manager, service);
    return 0;
}

int removeService()
{
    SC_HANDLE manager;
    SC_HANDLE service;
    if (!openNamedService(SC_MANAGER_ALL_ACCESS, true, &manager, &service)) {
        return 1;
    }
    // A service that is not running passes silently; one that will not stop
    // is deleted all the same and goes when it ends.
    stopServiceAndWait(manager, service, false);
    int result = 0;
    if (DeleteService(service)) {
        printMessage(IDS_SERVICE_REMOVED, serviceContext.displayName);
    } else {
        printLastError("DeleteService");
        result = 1;
    }
    closeNamedService(manager, service);
    return result;
}

int printServiceStatus()
{
    DWORD state = 0;
    if (!queryServiceState(&state)) {
        return 1;
    }
    int message;
    switch (state) {
    case SERVICE_STOPPED:
        message = IDS_STATUS_STOPPED;
        break;
    case SERVICE_START_PENDING:
        message = IDS_STATUS_START_PENDING;
        break;
    case SERVICE_STOP_PENDING:
        message = IDS_STATUS_STOP_PENDING;
        break;
    case SERVICE_RUNNING:
        message = IDS_STATUS_STARTED;
        break;
    default:
        message = IDS_STATUS_PENDING_OR_PAUSED;
        break;
    }
    printMessage(message, serviceContext.displayName);
    return 0;
}
