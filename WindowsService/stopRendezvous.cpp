#include "stopRendezvous.h"

#include "eventLog.h"
#include "handles.h"
#include "serviceContext.h"
#include "serviceStatus.h"
#include "win32Calls.h"

// The state below is shared by the loop, the stop thread and whichever
// thread delivers a stop request; rendezvousLock guards all of it.
static SRWLOCK rendezvousLock = SRWLOCK_INIT;
static CONDITION_VARIABLE activityEnded = CONDITION_VARIABLE_INIT;
static bool loopWatching = false;  // stopEvent exists and the loop waits on it
static bool loopBusy = false;      // the loop has work left that the process must not cut off
static bool stopAsked = false;     // a stop was asked for: running, or held until the loop watches
static bool stopRunning = false;   // a stop thread runs
static server_process currentServer = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, 0, 0};  // the loop's, not ours
static LPTHREAD_START_ROUTINE stopSequenceBody = NULL;  // named by the loop when it starts watching

// Called with rendezvousLock held.
static void startStopSequence()
{
    setServiceState(SERVICE_STOP_PENDING, 0, 0, 5000);
    HANDLE thread = win32.CreateThread(NULL, 0, stopSequenceBody, NULL, 0, NULL);
    if (thread == NULL) {
        reportEvent(EVENTLOG_ERROR_TYPE, MSG_STOP_THREAD_FAILED, 1, serviceContext.serviceName);
        // No stop takes place and the server keeps running; a later request
        // may try again.
        stopAsked = false;
        return;
    }
    stopRunning = true;
    // The thread is never waited on by its handle: stopSequenceEnded and
    // waitForStopSequence say when it is done.
    CloseHandle(thread);
}

void requestStop()
{
    AcquireSRWLockExclusive(&rendezvousLock);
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
    ReleaseSRWLockExclusive(&rendezvousLock);
}

void supervisionWatching(LPTHREAD_START_ROUTINE stopSequence)
{
    AcquireSRWLockExclusive(&rendezvousLock);
    stopSequenceBody = stopSequence;
    loopWatching = true;
    loopBusy = true;
    if (stopAsked && !stopRunning) {
        startStopSequence();
    }
    ReleaseSRWLockExclusive(&rendezvousLock);
}

bool beginLaunch()
{
    AcquireSRWLockExclusive(&rendezvousLock);
    if (stopAsked) {
        // The stop sequence has taken (or is about to take) the previous
        // server; a server launched now would outlive the service.
        ReleaseSRWLockExclusive(&rendezvousLock);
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
    ReleaseSRWLockExclusive(&rendezvousLock);
}

bool stopHasBegun()
{
    AcquireSRWLockShared(&rendezvousLock);
    bool begun = stopAsked;
    ReleaseSRWLockShared(&rendezvousLock);
    return begun;
}

void withdrawServer()
{
    AcquireSRWLockExclusive(&rendezvousLock);
    currentServer.process = INVALID_HANDLE_VALUE;
    currentServer.thread = INVALID_HANDLE_VALUE;
    currentServer.job = INVALID_HANDLE_VALUE;
    ReleaseSRWLockExclusive(&rendezvousLock);
}

bool supervisionLeaving()
{
    AcquireSRWLockExclusive(&rendezvousLock);
    loopWatching = false;
    bool loopFinishesWriters = !stopAsked;
    ReleaseSRWLockExclusive(&rendezvousLock);
    return loopFinishesWriters;
}

void supervisionEnded()
{
    AcquireSRWLockExclusive(&rendezvousLock);
    loopBusy = false;
    ReleaseSRWLockExclusive(&rendezvousLock);
    WakeAllConditionVariable(&activityEnded);
}

void releaseSupervision(server_process* server)
{
    clearServerProcess(server);
    AcquireSRWLockExclusive(&rendezvousLock);
    if (loopWatching) {
        SetEvent(serviceContext.stopEvent);
    }
    server->processId = serviceContext.serverProcessId;
    // A handle of our own rather than one opened by process id: the loop may
    // close its handle at any moment after this, and an id opened later
    // could already name an unrelated process.
    if (isOpenHandle(currentServer.process)) {
        HANDLE own = NULL;
        if (DuplicateHandle(GetCurrentProcess(), currentServer.process, GetCurrentProcess(), &own, 0, FALSE,
                            DUPLICATE_SAME_ACCESS)) {
            server->process = own;
        }
        // The launch's job too: the loop closes its own handle as it leaves,
        // and with kill-on-close that alone would end the server before the
        // stop command could ask it to stop.
        if (isOpenHandle(currentServer.job)) {
            if (DuplicateHandle(GetCurrentProcess(), currentServer.job, GetCurrentProcess(), &own, 0, FALSE,
                                DUPLICATE_SAME_ACCESS)) {
                server->job = own;
            } else {
                // The stop then ends the server at once instead of asking first.
                reportError(EVENTLOG_ERROR_TYPE, "DuplicateHandle", GetLastError());
            }
        }
    }
    ReleaseSRWLockExclusive(&rendezvousLock);
}

void stopSequenceEnded()
{
    AcquireSRWLockExclusive(&rendezvousLock);
    stopRunning = false;
    ReleaseSRWLockExclusive(&rendezvousLock);
    WakeAllConditionVariable(&activityEnded);
}

void waitForStopSequence()
{
    AcquireSRWLockExclusive(&rendezvousLock);
    while (stopRunning || loopBusy) {
        SleepConditionVariableSRW(&activityEnded, &rendezvousLock, INFINITE, 0);
    }
    ReleaseSRWLockExclusive(&rendezvousLock);
}

void resetStopRequests()
{
    AcquireSRWLockExclusive(&rendezvousLock);
    loopWatching = false;
    loopBusy = false;
    stopAsked = false;
    stopRunning = false;
    currentServer.process = INVALID_HANDLE_VALUE;
    currentServer.thread = INVALID_HANDLE_VALUE;
    currentServer.job = INVALID_HANDLE_VALUE;
    ReleaseSRWLockExclusive(&rendezvousLock);
}
