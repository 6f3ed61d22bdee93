#include "serviceEntry.h"

#include <stdio.h>

#include "eventLog.h"
#include "serviceContext.h"
#include "serviceStatus.h"
#include "stopSequence.h"
#include "supervision.h"
#include "textBuffers.h"

// The state below is shared by the loop, the stop thread and whichever
// thread delivers a stop request; stopLock guards all of it.
static SRWLOCK stopLock = SRWLOCK_INIT;
static CONDITION_VARIABLE activityEnded = CONDITION_VARIABLE_INIT;
static bool loopWatching = false;  // stopEvent exists and the loop waits on it
static bool loopBusy = false;      // the loop has work left that the process must not cut off
static bool stopAsked = false;     // a stop was asked for: running, or held until the loop watches
static bool stopRunning = false;   // a stop thread runs
static server_process currentServer = {INVALID_HANDLE_VALUE, NULL, 0, 0};  // the loop's, not ours

// Called with stopLock held.
static void startStopSequence()
{
    setServiceState(SERVICE_STOP_PENDING, 0, 0, 5000);
    HANDLE thread = CreateThread(NULL, 0, stopThread, NULL, 0, NULL);
    if (thread == NULL) {
        reportEvent(EVENTLOG_ERROR_TYPE, MSG_STOP_THREAD_FAILED, 1, serviceContext.serviceName);
        // No stop takes place and the server keeps running; a later request
        // may try again.
        stopAsked = false;
        return;
    }
    stopRunning = true;
    CloseHandle(thread);
}

void requestStop()
{
    AcquireSRWLockExclusive(&stopLock);
    // One stop sequence at a time: a second one would work on the same
    // server and log writers as the first.
    if (!stopAsked) {
        stopAsked = true;
        if (loopWatching) {
            startStopSequence();
        }
        // Otherwise the request is held: supervisionWatching acts on it, so
        // a Ctrl+C right after -console still stops the server.
    }
    ReleaseSRWLockExclusive(&stopLock);
}

void supervisionWatching()
{
    AcquireSRWLockExclusive(&stopLock);
    loopWatching = true;
    loopBusy = true;
    if (stopAsked && !stopRunning) {
        startStopSequence();
    }
    ReleaseSRWLockExclusive(&stopLock);
}

bool beginLaunch()
{
    AcquireSRWLockExclusive(&stopLock);
    if (stopAsked) {
        // The stop sequence has taken (or is about to take) the previous
        // server; a server launched now would outlive the service.
        ReleaseSRWLockExclusive(&stopLock);
        return false;
    }
    return true;
}

void endLaunch(const server_process* launched)
{
    if (launched != NULL) {
        currentServer = *launched;
        serviceContext.serverProcessId = launched->processId;
    }
    ReleaseSRWLockExclusive(&stopLock);
}

bool stopHasBegun()
{
    AcquireSRWLockShared(&stopLock);
    bool begun = stopAsked;
    ReleaseSRWLockShared(&stopLock);
    return begun;
}

void withdrawServer()
{
    AcquireSRWLockExclusive(&stopLock);
    currentServer.process = INVALID_HANDLE_VALUE;
    currentServer.thread = NULL;
    currentServer.job = NULL;
    ReleaseSRWLockExclusive(&stopLock);
}

bool supervisionLeaving()
{
    AcquireSRWLockExclusive(&stopLock);
    loopWatching = false;
    bool loopFinishesWriters = !stopAsked;
    ReleaseSRWLockExclusive(&stopLock);
    return loopFinishesWriters;
}

void supervisionEnded()
{
    AcquireSRWLockExclusive(&stopLock);
    loopBusy = false;
    ReleaseSRWLockExclusive(&stopLock);
    WakeAllConditionVariable(&activityEnded);
}

void releaseSupervision(server_process* server)
{
    clearServerProcess(server);
    AcquireSRWLockExclusive(&stopLock);
    if (loopWatching) {
        SetEvent(serviceContext.stopEvent);
    }
    server->processId = serviceContext.serverProcessId;
    // A handle of our own rather than one opened by process id: the loop may
    // close its handle at any moment after this, and an id opened later
    // could already name an unrelated process.
    if (currentServer.process != INVALID_HANDLE_VALUE) {
        HANDLE own = NULL;
        if (DuplicateHandle(GetCurrentProcess(), currentServer.process, GetCurrentProcess(), &own, 0, FALSE,
                            DUPLICATE_SAME_ACCESS)) {
            server->process = own;
        }
        // The launch's job too: the loop closes its own handle as it leaves,
        // and with kill-on-close that alone would end the server before the
        // stop command could ask it to stop.
        if (currentServer.job != NULL) {
            if (DuplicateHandle(GetCurrentProcess(), currentServer.job, GetCurrentProcess(), &own, 0, FALSE,
                                DUPLICATE_SAME_ACCESS)) {
                server->job = own;
            } else {
                // The stop then ends the server at once instead of asking first.
                reportError(EVENTLOG_ERROR_TYPE, "DuplicateHandle", GetLastError());
            }
        }
    }
    ReleaseSRWLockExclusive(&stopLock);
}

void stopSequenceEnded()
{
    AcquireSRWLockExclusive(&stopLock);
    stopRunning = false;
    ReleaseSRWLockExclusive(&stopLock);
    WakeAllConditionVariable(&activityEnded);
}

void waitForStopSequence()
{
    AcquireSRWLockExclusive(&stopLock);
    while (stopRunning || loopBusy) {
        SleepConditionVariableSRW(&activityEnded, &stopLock, INFINITE, 0);
    }
    ReleaseSRWLockExclusive(&stopLock);
}

void resetStopRequests()
{
    AcquireSRWLockExclusive(&stopLock);
    loopWatching = false;
    loopBusy = false;
    stopAsked = false;
    stopRunning = false;
    currentServer.process = INVALID_HANDLE_VALUE;
    currentServer.thread = NULL;
    currentServer.job = NULL;
    ReleaseSRWLockExclusive(&stopLock);
}

void WINAPI serviceMain(DWORD argc, LPSTR* argv)
{
    // The dispatcher's table names this very buffer; the manager passes a
    // copy of the name, but copying a buffer onto itself must be avoided.
    if (argc > 0 && argv[0] != serviceContext.serviceName) {
        copyText(serviceContext.serviceName, contextStringSize, argv[0]);
    }
    serviceContext.statusHandle = RegisterServiceCtrlHandlerA(serviceContext.serviceName, serviceCtrlHandler);
    if (serviceContext.statusHandle == NULL) {
        reportError(EVENTLOG_ERROR_TYPE, "RegisterServiceCtrlHandler", GetLastError());
        return;
    }
    // The start parameters go onto the server's command line.
    runServer(argc > 0 ? (int)argc - 1 : 0, argc > 0 ? argv + 1 : NULL);
}

void runConsole(int argc, char** argv)
{
    printf("Running %s.\n", serviceContext.serviceName);
    fflush(stdout);
    SetConsoleCtrlHandler(consoleCtrlHandler, TRUE);
    runServer(argc - 3, argv + 3);
    // The last word belongs to a stop sequence that is still stopping the
    // server ("Stop exit code is ...").
    waitForStopSequence();
}

void WINAPI serviceCtrlHandler(DWORD control)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        requestStop();
        break;
    case SERVICE_CONTROL_INTERROGATE:
        setServiceState(serviceContext.serviceStatus.dwCurrentState, 0, 0, 0);
        break;
    default:
        break;
    }
}

BOOL WINAPI consoleCtrlHandler(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
        requestStop();
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        requestStop();
        // For these the system ends the process as soon as the handler
        // returns: returning at once would cut the stop short and leave
        // the server running without its controller.
        waitForStopSequence();
        return TRUE;
    default:
        // Ctrl+Break ends the program the system's way, without a stop.
        return FALSE;
    }
}
