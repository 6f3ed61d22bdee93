#include "supervisionState.h"

#include "serviceStatus.h"
#include "platform/eventLog.h"
#include "platform/handles.h"
#include "platform/serviceContext.h"
#include "platform/win32Calls.h"

// What each state is to the service control manager. The first start
// accepts no control; once the server has run, a relaunch and every wait
// around it accept a stop, or a server that keeps dying would lock it out.
struct public_state {
    DWORD state;
    bool acceptsStop;
};
static const public_state publicStates[] = {
    {0, false},                         // idle: nothing reported yet
    {SERVICE_START_PENDING, false},     // first start
    {SERVICE_START_PENDING, true},      // starting (a relaunch)
    {SERVICE_RUNNING, true},            // running
    {SERVICE_START_PENDING, true},      // restart delay
    {SERVICE_START_PENDING, true},      // hang restart
    {SERVICE_START_PENDING, true},      // planned restart
    {SERVICE_STOP_PENDING, true},       // stopping
    {SERVICE_STOP_PENDING, true},       // ending
    {SERVICE_STOPPED, true},            // stopped
};

// Every change the service can make. A change whose row reports hands the
// new state's public state over with the event's wait hint (and, for the
// end, its exit codes); the others are silent. Anything not in the table
// is refused.
struct state_transition {
    supervision_state from;
    supervision_event event;
    supervision_state to;
    bool reports;
};
static const state_transition transitions[] = {
    {supervisionIdle, eventLaunching, supervisionFirstStart, true},
    {supervisionRestartDelay, eventLaunching, supervisionStarting, true},
    {supervisionFirstStart, eventStartPoll, supervisionFirstStart, true},
    {supervisionStarting, eventStartPoll, supervisionStarting, true},
    {supervisionFirstStart, eventStarted, supervisionRunning, true},
    {supervisionStarting, eventStarted, supervisionRunning, true},
    {supervisionRunning, eventServerEnded, supervisionRestartDelay, false},
    {supervisionHangRestart, eventServerEnded, supervisionRestartDelay, false},
    {supervisionPlannedRestart, eventServerEnded, supervisionRestartDelay, false},
    {supervisionRunning, eventHung, supervisionHangRestart, true},
    // A planned restart takes a server that runs, never one that starts:
    // one due meanwhile waits for the start event.
    {supervisionRunning, eventPlanned, supervisionPlannedRestart, true},
    {supervisionRestartDelay, eventProgress, supervisionRestartDelay, true},
    {supervisionHangRestart, eventProgress, supervisionHangRestart, true},
    {supervisionPlannedRestart, eventProgress, supervisionPlannedRestart, true},
    {supervisionStopping, eventProgress, supervisionStopping, true},
    {supervisionEnding, eventProgress, supervisionEnding, true},
    // A stop takes over from every state of the loop; in the first start
    // only a console can ask (the manager sends no control then).
    {supervisionIdle, eventStopAsked, supervisionStopping, true},
    {supervisionFirstStart, eventStopAsked, supervisionStopping, true},
    {supervisionStarting, eventStopAsked, supervisionStopping, true},
    {supervisionRunning, eventStopAsked, supervisionStopping, true},
    {supervisionRestartDelay, eventStopAsked, supervisionStopping, true},
    {supervisionHangRestart, eventStopAsked, supervisionStopping, true},
    {supervisionPlannedRestart, eventStopAsked, supervisionStopping, true},
    // The loop ends the service itself: STOP_PENDING at once, so nobody
    // takes the waits that follow for a run; its STOPPED follows every wait.
    {supervisionIdle, eventFailed, supervisionEnding, true},
    {supervisionFirstStart, eventFailed, supervisionEnding, true},
    {supervisionStarting, eventFailed, supervisionEnding, true},
    {supervisionRunning, eventFailed, supervisionEnding, true},
    {supervisionHangRestart, eventFailed, supervisionEnding, true},
    {supervisionRunning, eventNoRestart, supervisionEnding, true},
    {supervisionHangRestart, eventNoRestart, supervisionEnding, true},
    // Only a server that ended on its own has an exit code of its own.
    {supervisionRunning, eventExitAction, supervisionEnding, true},
    {supervisionStopping, eventFinished, supervisionStopped, true},
    {supervisionEnding, eventFinished, supervisionStopped, true},
    // A dump asked for from outside: only a server that has started takes
    // one. The manager itself refuses such a control while START_PENDING
    // is reported, and a hang restart makes its own dump.
    {supervisionRunning, eventDumpAsked, supervisionRunning, false},
};

// The state below is shared by the loop, the stop thread and whichever
// thread delivers a stop request; stateLock guards all of it.
static SRWLOCK stateLock = SRWLOCK_INIT;
static CONDITION_VARIABLE activityEnded = CONDITION_VARIABLE_INIT;
static supervision_state state = supervisionIdle;
static bool stopHeld = false;      // asked for before the loop watched
static bool loopWatching = false;  // stopEvent exists and the loop waits on it
static bool loopBusy = false;      // the loop has work left that the process must not cut off
static bool stopRunning = false;   // a stop thread runs
static HANDLE loopStopEvent = INVALID_HANDLE_VALUE;  // the loop's; set here, closed by the loop
static LPTHREAD_START_ROUTINE stopSequenceBody = NULL;
// The exit codes the loop ends the service with, from the moment it takes
// the end: each report of the end carries them.
static DWORD endingWin32ExitCode = 0;
static DWORD endingServiceExitCode = 0;
// Written by the loop only (under the lock, so a stop can copy it).
static launcher_process current = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, 0, 0, INVALID_HANDLE_VALUE};
// The stop sequence's copy of the server, made when the stop takes over.
static launcher_process serverForStop = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, 0, 0, INVALID_HANDLE_VALUE};

DWORD publicStateOf(supervision_state of, bool* acceptsStop)
{
    *acceptsStop = publicStates[of].acceptsStop;
    return publicStates[of].state;
}

static const state_transition* findTransition(supervision_state from, supervision_event event)
{
    for (const state_transition& transition : transitions) {
        if (transition.from == from && transition.event == event) {
            return &transition;
        }
    }
    return NULL;
}

bool nextSupervisionState(supervision_state from, supervision_event event, supervision_state* to)
{
    const state_transition* transition = findTransition(from, event);
    if (transition == NULL) {
        return false;
    }
    *to = transition->to;
    return true;
}

// The one place a state changes and is reported. Called with stateLock held.
static bool changeLocked(supervision_event event, DWORD win32ExitCode, DWORD serviceExitCode, DWORD waitHintMs)
{
    const state_transition* transition = findTransition(state, event);
    if (transition == NULL) {
        return false;
    }
    state = transition->to;
    // The codes go with STOP_PENDING already, as Windows has them for a
    // service that fails while it starts or stops: a manager that ends the
    // process before its STOPPED (Wine's does, when STOP_PENDING comes
    // before its start call has returned) still shows why.
    if (state == supervisionEnding && event != eventProgress) {
        endingWin32ExitCode = win32ExitCode;
        endingServiceExitCode = serviceExitCode;
    } else if (state == supervisionEnding) {
        win32ExitCode = endingWin32ExitCode;
        serviceExitCode = endingServiceExitCode;
    }
    if (transition->reports) {
        bool acceptsStop = false;
        DWORD reported = publicStateOf(state, &acceptsStop);
        reportServiceState(reported, acceptsStop, win32ExitCode, serviceExitCode, waitHintMs);
    }
    return true;
}

supervision_state currentSupervisionState()
{
    AcquireSRWLockShared(&stateLock);
    supervision_state now = state;
    ReleaseSRWLockShared(&stateLock);
    return now;
}

bool supervisionChange(supervision_event event, DWORD waitHintMs)
{
    return supervisionEnds(event, 0, 0, waitHintMs);
}

bool supervisionEnds(supervision_event event, DWORD win32ExitCode, DWORD serviceExitCode, DWORD waitHintMs)
{
    AcquireSRWLockExclusive(&stateLock);
    bool changed = changeLocked(event, win32ExitCode, serviceExitCode, waitHintMs);
    ReleaseSRWLockExclusive(&stateLock);
    return changed;
}

void supervisionProgress(DWORD waitHintMs)
{
    supervisionChange(eventProgress, waitHintMs);
}

bool supervisionFinished(DWORD win32ExitCode, DWORD serviceExitCode)
{
    AcquireSRWLockExclusive(&stateLock);
    bool changed = changeLocked(eventFinished, win32ExitCode, serviceExitCode, 0);
    ReleaseSRWLockExclusive(&stateLock);
    return changed;
}

// A handle of our own, or none (reported, its error the last error) when it
// cannot be made.
static HANDLE duplicateOwn(HANDLE handle)
{
    HANDLE own = NULL;
    if (!isOpenHandle(handle)) {
        return INVALID_HANDLE_VALUE;
    }
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        DWORD error = GetLastError();
        reportError(EVENTLOG_ERROR_TYPE, "DuplicateHandle", error);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return own;
}

// The stop takes over: the thread is made first, so that a stop that cannot
// run changes nothing (and a later request may try again); it runs once the
// state is stopping, the loop is released and the server is the stop's.
// Called with stateLock held. NO_ERROR, or the error of the thread that
// could not be made (reported).
static DWORD startStopLocked()
{
    HANDLE thread = win32.CreateThread(NULL, 0, stopSequenceBody, NULL, CREATE_SUSPENDED, NULL);
    if (thread == NULL) {
        DWORD error = GetLastError();
        reportEvent(EVENTLOG_ERROR_TYPE, MSG_STOP_THREAD_FAILED, 1, serviceContext.serviceName);
        return error;
    }
    stopHeld = false;
    changeLocked(eventStopAsked, 0, 0, 5000);
    if (isOpenHandle(loopStopEvent)) {
        SetEvent(loopStopEvent);
    }
    // Handles of its own rather than a process opened by id: the loop may
    // close its handles at any moment after this, and an id opened later
    // could already name an unrelated process. The job too: with
    // kill-on-close, the loop closing its handle alone would end the server
    // before the stop command could ask it to stop (without it, the stop
    // ends the server at once instead of asking first).
    clearLauncherProcess(&serverForStop);
    serverForStop.processId = current.processId;
    serverForStop.process = duplicateOwn(current.process);
    if (isOpenHandle(serverForStop.process)) {
        serverForStop.job = duplicateOwn(current.job);
    }
    stopRunning = true;
    ResumeThread(thread);
    // Never waited on by its handle: stopSequenceEnded says when it is done.
    CloseHandle(thread);
    return NO_ERROR;
}

DWORD requestStop()
{
    AcquireSRWLockExclusive(&stateLock);
    supervision_state ignored;
    DWORD answer = NO_ERROR;
    if (state == supervisionIdle && !loopWatching) {
        // Held until the loop watches: a Ctrl+C right after -console still
        // stops the server.
        stopHeld = true;
    } else if (stopRunning) {
        // One stop sequence at a time: a second one would work on the same
        // server and log writers as the first. The one running does what
        // was asked.
    } else if (nextSupervisionState(state, eventStopAsked, &ignored)) {
        answer = startStopLocked();
    } else {
        // The loop ends the service itself (with its own exit codes), or the
        // service has stopped: no stop as asked will run.
        answer = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    ReleaseSRWLockExclusive(&stateLock);
    return answer;
}

void supervisionWatching(HANDLE stopEvent, LPTHREAD_START_ROUTINE stopSequence)
{
    AcquireSRWLockExclusive(&stateLock);
    loopStopEvent = stopEvent;
    stopSequenceBody = stopSequence;
    loopWatching = true;
    loopBusy = true;
    if (stopHeld) {
        startStopLocked();
    }
    ReleaseSRWLockExclusive(&stateLock);
}

bool beginLaunch()
{
    AcquireSRWLockExclusive(&stateLock);
    // Once a stop has begun, a server launched now would outlive the service.
    if (!changeLocked(eventLaunching, 0, 0, launchWaitHintMs)) {
        ReleaseSRWLockExclusive(&stateLock);
        return false;
    }
    return true;
}

void endLaunch(const launcher_process* launched)
{
    if (launched != NULL) {
        current = *launched;
    }
    ReleaseSRWLockExclusive(&stateLock);
}

const launcher_process* supervisedServer()
{
    return &current;
}

void releaseSupervisedServer()
{
    AcquireSRWLockExclusive(&stateLock);
    closeLauncherProcess(&current);
    ReleaseSRWLockExclusive(&stateLock);
}

void takeServerForStop(launcher_process* server)
{
    AcquireSRWLockExclusive(&stateLock);
    *server = serverForStop;
    clearLauncherProcess(&serverForStop);
    ReleaseSRWLockExclusive(&stateLock);
}

bool supervisionLeaving()
{
    AcquireSRWLockExclusive(&stateLock);
    loopWatching = false;
    loopStopEvent = INVALID_HANDLE_VALUE;
    // Only an end the loop took is the loop's to finish.
    bool loopFinishes = state == supervisionEnding;
    ReleaseSRWLockExclusive(&stateLock);
    return loopFinishes;
}

void supervisionEnded()
{
    AcquireSRWLockExclusive(&stateLock);
    loopBusy = false;
    ReleaseSRWLockExclusive(&stateLock);
    WakeAllConditionVariable(&activityEnded);
}

DWORD serverForDump(launcher_process* server)
{
    clearLauncherProcess(server);
    AcquireSRWLockExclusive(&stateLock);
    DWORD result = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    supervision_state unchanged;
    if (nextSupervisionState(state, eventDumpAsked, &unchanged) && isOpenHandle(current.process)) {
        // The loop may close its handles at any moment after the lock.
        server->process = duplicateOwn(current.process);
        server->processId = current.processId;
        result = isOpenHandle(server->process) ? NO_ERROR : GetLastError();
    }
    ReleaseSRWLockExclusive(&stateLock);
    return result;
}

void stopSequenceEnded()
{
    AcquireSRWLockExclusive(&stateLock);
    stopRunning = false;
    ReleaseSRWLockExclusive(&stateLock);
    WakeAllConditionVariable(&activityEnded);
}

void waitForStopSequence()
{
    AcquireSRWLockExclusive(&stateLock);
    while (stopRunning || loopBusy) {
        SleepConditionVariableSRW(&activityEnded, &stateLock, INFINITE, 0);
    }
    ReleaseSRWLockExclusive(&stateLock);
}

void resetSupervisionState()
{
    AcquireSRWLockExclusive(&stateLock);
    state = supervisionIdle;
    stopHeld = false;
    loopWatching = false;
    loopBusy = false;
    stopRunning = false;
    loopStopEvent = INVALID_HANDLE_VALUE;
    stopSequenceBody = NULL;
    endingWin32ExitCode = 0;
    endingServiceExitCode = 0;
    clearLauncherProcess(&current);
    clearLauncherProcess(&serverForStop);
    ReleaseSRWLockExclusive(&stateLock);
}
