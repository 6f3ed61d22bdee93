#include "supervision.h"

#include <stdio.h>

#include <windows.h>
#include <sddl.h>

#include "exitPolicy.h"
#include "outputTriggerActions.h"
#include "plannedRestarts.h"
#include "serverLaunch.h"
#include "stopSequence.h"
#include "supervisionState.h"
#include "capture/logSetup.h"
#include "capture/logWriter.h"
#include "capture/triggerMailbox.h"
#include "facts/serviceFacts.h"
#include "health/healthCheck.h"
#include "platform/eventLog.h"
#include "platform/handles.h"
#include "platform/ownAccount.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"
#include "settings/settings.h"
#include "settings/settingsTable.h"

// RestartThrottle: the first delay before relaunching a server that ran too
// briefly, doubled after each such run up to the longest.
static const DWORD firstRestartDelayMs = 1000;
static const DWORD longestRestartDelayMs = 300000;

// What the launcher's exit before its start event means to the service. The
// launcher contract names two start failures that carry codes of their own,
// each with its own event and service exit code; any other end is a general
// start failure, as are a spent start timeout and a failed wait.
struct start_failure {
    DWORD launcherExitCode;
    DWORD eventId;
    DWORD serviceExitCode;
};
static const start_failure codedStartFailures[] = {
    {10, MSG_SERVER_START_FAILED_10, 4},
    {50, MSG_SERVER_START_FAILED_50, 1},
};
static const start_failure generalStartFailure = {0, MSG_SERVER_START_FAILED, 2};
// The exit code we give a server we end while it starts.
static const DWORD terminatedWhileStarting = 2;

static const start_failure* startFailureFor(DWORD launcherExitCode)
{
    for (const start_failure& failure : codedStartFailures) {
        if (failure.launcherExitCode == launcherExitCode) {
            return &failure;
        }
    }
    return &generalStartFailure;
}

// One run of the service, as the loop sees it. The server itself is the
// supervision state's (supervisedServer).
struct supervision_run {
    // Fixed once the run is prepared.
    int extraCount;
    char** extraArgs;
    char startEventName[startEventNameSize];
    DWORD startTimeoutMs;
    bool noRestart;
    DWORD restartThrottleMs;
    HANDLE stopEvent;
    HANDLE startEvent;
    HANDLE hangSignal;  // none when the server is not probed
    // Changed as the run goes on.
    LONGLONG startBudget;  // 64 bits: a start timeout may be up to 2^32 - 1 ms
    ULONGLONG pollBegan;   // when the start poll under way began; 0: none
    ULONGLONG launchedAt;
    DWORD nextRestartDelayMs;
    planned_restarts planned;
    // How the loop ends the service, when it is the loop that ends it.
    DWORD win32ExitCode;
    DWORD serviceExitCode;
};

// What the loop does next.
enum loop_step { stepWatch, stepRelaunch, stepLeave };

// How a server came to end.
enum server_end {
    endedWhileStarting,  // before its start event
    endedOnItsOwn,       // after it, unasked
    endedForHang,        // stopped by the loop for a hang
    endedAsPlanned       // stopped by the loop for a planned restart
};

// The loop ends the service: eventFailed taken, with STOP_PENDING and a
// hint that covers a termination (what may come first), the codes of its
// STOPPED kept for the end of the run. False when a stop has taken over.
static bool takeTheEnd(supervision_run* run, DWORD win32ExitCode, DWORD serviceExitCode)
{
    if (!supervisionEnds(eventFailed, win32ExitCode, serviceExitCode, terminateServerLongestMs + waitHintMarginMs)) {
        return false;
    }
    run->win32ExitCode = win32ExitCode;
    run->serviceExitCode = serviceExitCode;
    return true;
}

static void serverEvent(WORD type, DWORD eventId)
{
    reportEvent(type, eventId, 2, serviceContext.serverName, serviceContext.serviceName);
}

// The start event, under the name the launcher contract gives it, with an
// access list of its own: SYSTEM, the Administrators and the service's
// account. Only an event this call makes is ours: one that exists already
// was made by someone else (a process left over from an earlier run, or one
// that would signal a start that never happened, or reset a real one), so
// none is taken then. Not inheritable: each start instance gets a handle
// of its own, and nothing else does (inheritedHandles.h). None, with the
// error as the last error, when there is none to take.
static HANDLE createStartEvent(const char* name)
{
    char sddl[400] = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
    char own[256];
    char entry[280];
    if (ownAccountSidText(own, sizeof(own)) && formatText(entry, sizeof(entry), "(A;;GA;;;%s)", own)) {
        appendText(sddl, sizeof(sddl), entry);
    }
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor, NULL)) {
        return INVALID_HANDLE_VALUE;
    }
    SECURITY_ATTRIBUTES security = {sizeof(security), descriptor, FALSE};
    HANDLE event = heldHandle(CreateEventA(&security, TRUE, FALSE, name));
    DWORD error = GetLastError();
    LocalFree(descriptor);
    if (isOpenHandle(event) && error == ERROR_ALREADY_EXISTS) {
        closeHandle(&event);
    }
    SetLastError(error);
    return event;
}

// The start event already exists: named in an event (and on the console,
// where events go nowhere and a console twin of a running service is the
// usual cause).
static void reportStartEventTaken(const char* name)
{
    reportEvent(EVENTLOG_ERROR_TYPE, MSG_START_EVENT_EXISTS, 2, name, serviceContext.serviceName);
    if (serviceContext.consoleMode) {
        printf("The start event %s already exists: another process made it. The server was not launched.\n",
               name);
        fflush(stdout);
    }
}

static bool createEvents(supervision_run* run)
{
    run->stopEvent = heldHandle(CreateEventA(NULL, TRUE, FALSE, NULL));
    if (!isOpenHandle(run->stopEvent)) {
        DWORD error = GetLastError();
        reportError(EVENTLOG_ERROR_TYPE, "CreateEvent", error);
        takeTheEnd(run, error, 0);
        return false;
    }
    formatText(run->startEventName, sizeof(run->startEventName), "%s-StartEvent", serviceContext.serviceName);
    run->startEvent = createStartEvent(run->startEventName);
    if (!isOpenHandle(run->startEvent)) {
        DWORD error = GetLastError();
        closeHandle(&run->stopEvent);
        if (error == ERROR_ALREADY_EXISTS) {
            reportStartEventTaken(run->startEventName);
        } else {
            reportError(EVENTLOG_ERROR_TYPE, "CreateEvent", error);
        }
        takeTheEnd(run, error, 0);
        return false;
    }
    return true;
}

static void reportCredentialsNotGuarded(const char* failedCall, DWORD error)
{
    char account[300];
    char text[systemErrorTextSize];
    char problem[systemErrorTextSize + 64];
    ownAccountName(account, sizeof(account));
    systemErrorText(error, text, sizeof(text));
    formatText(problem, sizeof(problem), "%s failed: %s", failedCall, text);
    reportEvent(EVENTLOG_WARNING_TYPE, MSG_CREDENTIALS_NOT_GUARDED, 3, serviceContext.serviceName, account, problem);
}

// Settings read once per run, the events, the capture and the health check.
// False when the run ends before any launch (the end is taken).
static bool prepareRun(supervision_run* run, int extraCount, char** extraArgs)
{
    ZeroMemory(run, sizeof(*run));
    run->extraCount = extraCount;
    run->extraArgs = extraArgs;
    run->stopEvent = INVALID_HANDLE_VALUE;
    run->startEvent = INVALID_HANDLE_VALUE;
    run->hangSignal = INVALID_HANDLE_VALUE;
    run->nextRestartDelayMs = firstRestartDelayMs;
    beginServiceFacts();
    run->startTimeoutMs = getStartTimeoutMs();
    if (!readServerName()) {
        // Refused like a launch: no server runs under a name it was not given.
        refuseLaunch(ERROR_FILENAME_EXCED_RANGE);
        takeTheEnd(run, ERROR_FILENAME_EXCED_RANGE, 0);
        return false;
    }
    run->noRestart = flagSetting(settingNoRestart);
    // Whoever made the Credentials key, only SYSTEM, the Administrators and
    // the service's account read the stop command's password from it; the
    // server runs all the same when it cannot be guarded (said once per
    // start, with the account and why).
    const char* failedCall = NULL;
    if (!protectCredentialsKey(false, &failedCall)) {
        reportCredentialsNotGuarded(failedCall, GetLastError());
    }
    run->restartThrottleMs = numberSetting(settingRestartThrottle);
    // The restart policy's mistakes show at the start, not at the first end.
    checkExitActionsSetting();
    if (!beginPlannedRestarts(&run->planned)) {
        // The run goes on; only requests from other threads are lost.
        reportError(EVENTLOG_WARNING_TYPE, "CreateEvent", GetLastError());
    }
    if (!createEvents(run)) {
        return false;
    }
    setupLogs(true);
    // Only now can a stop act: it ends the log writers set up just above.
    supervisionWatching(run->stopEvent, stopThread);
    // A HealthCheck that cannot be used is reported here, once; the server
    // then runs unprobed.
    run->hangSignal = setupHealthCheck();
    return true;
}

// Launches the server, unless a stop has begun.
static loop_step launchNext(supervision_run* run)
{
    if (!beginLaunch()) {
        return stepLeave;
    }
    run->startBudget = run->startTimeoutMs;
    run->launchedAt = GetTickCount64();
    // Only a signal from this launch counts: one left over from an earlier
    // launcher, or from a child of it that outlived its stop, would report a
    // start that has not happened.
    ResetEvent(run->startEvent);
    plannedRestartsLaunched(&run->planned);
    launcher_process launched;
    bool ok = launchServer(startInstance, run->extraCount, run->extraArgs, run->startEventName, &launched);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    endLaunch(ok ? &launched : NULL);
    if (ok) {
        factServerLaunched(launched.processId);
    }
    if (!ok) {
        // Reported by the launch.
        takeTheEnd(run, error, 0);
        return stepLeave;
    }
    return stepWatch;
}

static loop_step startTimedOut(supervision_run* run)
{
    if (!takeTheEnd(run, ERROR_SERVICE_SPECIFIC_ERROR, generalStartFailure.serviceExitCode)) {
        return stepLeave;
    }
    terminateServer(supervisedServer(), terminatedWhileStarting);
    char secondsText[16];
    formatText(secondsText, sizeof(secondsText), "%lu", (unsigned long)(run->startTimeoutMs / 1000));
    reportEvent(EVENTLOG_ERROR_TYPE, MSG_START_TIMEOUT, 4, serviceContext.serviceName, secondsText,
                serviceContext.modulePath, serviceContext.serviceName);
    return stepLeave;
}

static loop_step startPollRanOut(supervision_run* run)
{
    run->startBudget -= startPollMs;
    if (run->startBudget <= 0) {
        return startTimedOut(run);
    }
    return supervisionChange(eventStartPoll, startPollHintMs) ? stepWatch : stepLeave;
}

static loop_step serverStarted(supervision_run* run)
{
    if (!supervisionChange(eventStarted, 0)) {
        return stepLeave;
    }
    plannedRestartsRunning(&run->planned);
    char processIdText[16];
    formatText(processIdText, sizeof(processIdText), "%lu", (unsigned long)supervisedServer()->processId);
    reportEvent(EVENTLOG_INFORMATION_TYPE, MSG_SERVER_STARTED, 3, serviceContext.serverName,
                serviceContext.serviceName, processIdText);
    endTriggerRestartMutes();
    startProbing();
    return stepWatch;
}

// How long to wait before relaunching a server that ran for ranMs: nothing
// without RestartThrottle or after a run that lasted longer than it; else
// the next delay, which then doubles up to longestRestartDelayMs.
static DWORD restartDelayMs(supervision_run* run, ULONGLONG ranMs)
{
    if (run->restartThrottleMs == 0 || ranMs >= run->restartThrottleMs) {
        run->nextRestartDelayMs = firstRestartDelayMs;
        return 0;
    }
    DWORD delay = run->nextRestartDelayMs;
    run->nextRestartDelayMs = delay < longestRestartDelayMs / 2 ? delay * 2 : longestRestartDelayMs;
    return delay;
}

// Waits delayMs before a relaunch, with a new check-point often enough for
// the manager. False when a stop began meanwhile.
static bool waitBeforeRestart(const supervision_run* run, DWORD delayMs, ULONGLONG ranMs)
{
    char ranText[24];
    char delayText[16];
    formatText(ranText, sizeof(ranText), "%llu", (unsigned long long)ranMs);
    formatText(delayText, sizeof(delayText), "%lu", (unsigned long)(delayMs / 1000));
    reportEvent(EVENTLOG_WARNING_TYPE, MSG_SERVER_RESTART_DELAYED, 4, serviceContext.serverName,
                serviceContext.serviceName, ranText, delayText);
    if (serviceContext.consoleMode) {
        printf("Restarting %s in %lu seconds.\n", serviceContext.serviceName, (unsigned long)(delayMs / 1000));
        fflush(stdout);
    }
    ULONGLONG until = GetTickCount64() + delayMs;
    for (;;) {
        ULONGLONG now = GetTickCount64();
        if (now >= until) {
            return true;
        }
        DWORD slice = until - now < startPollMs ? (DWORD)(until - now) : startPollMs;
        if (!supervisionChange(eventProgress, slice + launchWaitHintMs) ||
            WaitForSingleObject(run->stopEvent, slice) == WAIT_OBJECT_0) {
            return false;
        }
    }
}

// Ends what is left of the run (the loop's own handles, the capture, the
// health check) and, when the end is the loop's, reports STOPPED last.
static void endRun(supervision_run* run)
{
    stopProbing();
    releaseSupervisedServer();
    bool loopFinishes = supervisionLeaving();
    if (loopFinishes) {
        // Unless a stop sequence has taken them over, the log writers first
        // write out what the server left in the pipes: its last words, often
        // why it failed, reach the log before the process ends.
        supervisionChange(eventProgress, logWritersWaitSliceMs + waitHintMarginMs);
        stopLogWriters(logWritersWaitSliceMs, supervisionProgress);
        raiseLeftTriggerEvents();
    }
    endHealthCheck();
    endPlannedRestarts();
    closeHandle(&run->stopEvent);
    closeHandle(&run->startEvent);
    if (loopFinishes) {
        supervisionFinished(run->win32ExitCode, run->serviceExitCode);
    }
    endServiceFacts();
    supervisionEnded();
}

// The running server ended and NoRestart is set: the process ends with
// status 1, without STOPPED, so that the manager's recovery actions apply.
[[noreturn]] static void endWithoutRestart(supervision_run* run)
{
    serverEvent(EVENTLOG_INFORMATION_TYPE, MSG_SERVER_ENDED_NO_RESTART);
    stopProbing();
    releaseSupervisedServer();
    supervisionLeaving();
    stopLogWriters(logWritersWaitSliceMs, supervisionProgress);
    // The server's last lines may have matched a rule: told, not acted on.
    raiseLeftTriggerEvents();
    endHealthCheck();
    endPlannedRestarts();
    closeHandle(&run->stopEvent);
    closeHandle(&run->startEvent);
    supervisionEnded();
    fflush(stdout);
    ExitProcess(1);
}

// An exit code's action that ends the service: STOPPED with 0 (stop), or
// with the server's exit code as the service-specific one (fail), so that
// the manager's recovery actions apply.
static loop_step endByExitAction(supervision_run* run, DWORD exitCode, const exit_action_match* match)
{
    bool fail = match->action == exitFail;
    DWORD win32ExitCode = fail ? ERROR_SERVICE_SPECIFIC_ERROR : 0;
    DWORD serviceExitCode = fail ? exitCode : 0;
    if (!supervisionEnds(eventExitAction, win32ExitCode, serviceExitCode,
                         terminateServerLongestMs + waitHintMarginMs)) {
        return stepLeave;
    }
    run->win32ExitCode = win32ExitCode;
    run->serviceExitCode = serviceExitCode;
    char decimal[16];
    char hex[16];
    formatText(decimal, sizeof(decimal), "%lu", (unsigned long)exitCode);
    formatText(hex, sizeof(hex), "0x%08lX", (unsigned long)exitCode);
    reportEvent(fail ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE,
                fail ? MSG_EXIT_ACTION_FAIL : MSG_EXIT_ACTION_STOP, 5, serviceContext.serverName,
                serviceContext.serviceName, decimal, hex, match->line);
    if (serviceContext.consoleMode) {
        printf("Stopping %s: the server ended with exit code %s (%s), and ExitActions says %s (%s).\n",
               serviceContext.serviceName, decimal, hex, exitActionName(match->action), match->line);
        fflush(stdout);
    }
    return stepLeave;
}

// The server ended. While starting, the service ends with a start failure.
// After its start, on its own: its exit code decides (727727, then
// NoRestart, then ExitActions), and a relaunch goes through the throttle.
// Stopped by the loop, whatever code the stop left: after a hang NoRestart
// still applies; a planned restart is relaunched at once, and its run
// counts for nothing in the throttle.
static loop_step serverEnded(supervision_run* run, server_end how, const char* nextLaunchReason)
{
    stopProbing();
    plannedRestartsPaused(&run->planned);
    const launcher_process* server = supervisedServer();
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(server->process, &exitCode)) {
        exitCode = 0xFFFFFFFF;
    }
    factServerEnded(exitCode, nextLaunchReason);
    // What the launcher left running goes before anything is reported or
    // launched again; the launcher's own exit code decides the rest.
    endLauncherJob(server, serverStoppedExitCode);
    if (how == endedWhileStarting) {
        const start_failure* failure = startFailureFor(exitCode);
        if (takeTheEnd(run, ERROR_SERVICE_SPECIFIC_ERROR, failure->serviceExitCode)) {
            serverEvent(EVENTLOG_ERROR_TYPE, failure->eventId);
        }
        return stepLeave;
    }
    if (how == endedOnItsOwn && exitCode == serverStoppedExitCode) {
        if (takeTheEnd(run, ERROR_SERVICE_SPECIFIC_ERROR, serverStoppedExitCode)) {
            serverEvent(EVENTLOG_ERROR_TYPE, MSG_SERVER_STOPPED_WITH_ERROR);
        }
        return stepLeave;
    }
    if (run->noRestart && how != endedAsPlanned) {
        // STOP_PENDING until the process ends: the log writers' copy comes
        // first.
        if (supervisionChange(eventNoRestart, logWritersWaitSliceMs + waitHintMarginMs)) {
            endWithoutRestart(run);
        }
        return stepLeave;
    }
    if (how == endedOnItsOwn) {
        exit_action_match match;
        exitActionFor(exitCode, &match);
        if (match.action != exitRestart) {
            return endByExitAction(run, exitCode, &match);
        }
    }
    if (!supervisionChange(eventServerEnded, 0)) {
        // The stop sequence has the ended server; nothing is relaunched.
        return stepLeave;
    }
    // A planned restart said its own words when it began.
    if (how != endedAsPlanned) {
        if (serviceContext.consoleMode) {
            printf("Restarting %s.\n", serviceContext.serviceName);
            fflush(stdout);
        }
        serverEvent(EVENTLOG_WARNING_TYPE, MSG_SERVER_RESTARTING);
    }
    releaseSupervisedServer();
    ULONGLONG ranMs = GetTickCount64() - run->launchedAt;
    DWORD delayMs = how == endedAsPlanned ? 0 : restartDelayMs(run, ranMs);
    factRestartDelay(delayMs);
    if (delayMs > 0 && !waitBeforeRestart(run, delayMs, ranMs)) {
        return stepLeave;
    }
    return stepRelaunch;
}

// The hang's event: how many probes failed, of what, and the last answer.
static void reportHang()
{
    char failures[16];
    char detail[256];
    char target[contextStringSize];
    describeHang(failures, sizeof(failures), detail, sizeof(detail), target, sizeof(target));
    reportEvent(EVENTLOG_ERROR_TYPE, MSG_SERVER_HUNG, 5, serviceContext.serverName, serviceContext.serviceName,
                failures, target, detail);
}

// Hung: asked for a thread dump first (what every thread waits for is the
// one thing a restart loses), stopped as a stop would stop it, then handled
// like an unexpected end, whatever exit code the stop left.
static loop_step serverHung(supervision_run* run)
{
    stopProbing();
    if (!supervisionChange(eventHung, launchWaitHintMs)) {
        return stepLeave;
    }
    reportHang();
    if (stopServerToRestart(supervisedServer(), run->stopEvent, dumpForHang) == restartStopTakenOver) {
        // A stop of the service has the server now.
        return stepLeave;
    }
    return serverEnded(run, endedForHang, "hang");
}

// A planned restart begins: its event (with how many the hour holds), its
// console line and its fact.
static void reportPlannedRestart(const planned_restart* due, int inTheHour, DWORD perHour)
{
    char processIdText[16];
    char count[16];
    char most[16];
    formatText(processIdText, sizeof(processIdText), "%lu", (unsigned long)supervisedServer()->processId);
    formatText(count, sizeof(count), "%d", inTheHour);
    formatText(most, sizeof(most), "%lu", (unsigned long)perHour);
    const char* reason = plannedReasonName(due->reason);
    reportEvent(EVENTLOG_INFORMATION_TYPE, MSG_PLANNED_RESTART, 7, serviceContext.serverName,
                serviceContext.serviceName, processIdText, reason, due->detail, count, most);
    factPlannedRestart(reason);
    if (serviceContext.consoleMode) {
        printf("Restarting %s as planned (%s: %s).\n", serviceContext.serviceName, reason, due->detail);
        fflush(stdout);
    }
}

// Due for a planned restart: asked for a thread dump first where
// ThreadDumpWait allows, stopped as a stop would stop it, and launched
// again at once, whatever exit code the stop left.
static loop_step restartAsPlanned(supervision_run* run, const planned_restart* due)
{
    stopProbing();
    if (!supervisionChange(eventPlanned, launchWaitHintMs)) {
        return stepLeave;
    }
    plannedRestartsPaused(&run->planned);
    reportPlannedRestart(due, plannedRestartMade(&run->planned), run->planned.perHour);
    dump_reason dumpReason = due->reason == plannedForOutputTrigger ? dumpForOutputTrigger : dumpForPlannedRestart;
    if (stopServerToRestart(supervisedServer(), run->stopEvent, dumpReason, due->dumpFirst) == restartStopTakenOver) {
        return stepLeave;
    }
    return serverEnded(run, endedAsPlanned, plannedReasonName(due->reason));
}

// The running loop's look: a planned restart made when one is due.
static loop_step lookForPlannedRestart(supervision_run* run)
{
    planned_restart due;
    if (plannedRestartDue(&run->planned, supervisedServer(), &due)) {
        return restartAsPlanned(run, &due);
    }
    return stepWatch;
}

static loop_step waitFailed(supervision_run* run)
{
    if (takeTheEnd(run, ERROR_SERVICE_SPECIFIC_ERROR, generalStartFailure.serviceExitCode)) {
        terminateServer(supervisedServer(), terminatedWhileStarting);
        serverEvent(EVENTLOG_ERROR_TYPE, generalStartFailure.eventId);
    }
    return stepLeave;
}

// Matches of the output triggers: their events, and what they ask of a
// running server.
static loop_step outputTriggered(supervision_run* run)
{
    trigger_restart restart = actOnOutputTriggers(true, plannedRestartAllowed(&run->planned));
    if (!restart.wanted) {
        return stepWatch;
    }
    // A planned restart like any other: the hourly cap, the graceful stop,
    // the relaunch at once; its dump only where the rule lists one.
    requestPlannedRestart(plannedForOutputTrigger, "a rule of OutputTriggers", restart.dumpFirst);
    return lookForPlannedRestart(run);
}

// What the handles after the stop and the server's process are, when they
// are watched.
enum watched_signal { signalNone, signalStarted, signalHung, signalRequest, signalTrigger };

// The handles one wait watches, in this order: a wait returns the first of
// those set, so a stop wins over everything and a start over the matches
// that came with it.
struct watch_set {
    HANDLE handles[5];
    watched_signal signals[5];
    DWORD count;
};

static void watchFor(watch_set* set, watched_signal signal, HANDLE handle)
{
    set->signals[set->count] = signal;
    set->handles[set->count++] = handle;
}

static void makeWatchSet(supervision_run* run, bool starting, watch_set* set)
{
    set->count = 0;
    watchFor(set, signalNone, run->stopEvent);
    watchFor(set, signalNone, supervisedServer()->process);
    if (starting) {
        watchFor(set, signalStarted, run->startEvent);
    } else {
        if (isOpenHandle(run->hangSignal)) {
            watchFor(set, signalHung, run->hangSignal);
        }
        HANDLE requestSignal = plannedRestartRequestSignal();
        if (isOpenHandle(requestSignal)) {
            watchFor(set, signalRequest, requestSignal);
        }
    }
    HANDLE triggers = triggerMailboxSignal();
    if (triggers != NULL) {
        watchFor(set, signalTrigger, triggers);
    }
}

// How long one wait lasts: while the server starts, to the end of the
// start poll (a match in the middle of one keeps the poll's pace); once it
// runs, to the next look for a planned restart, and with output triggers
// set at most until the next look for held matches.
static DWORD watchTimeoutMs(supervision_run* run, bool starting)
{
    if (starting) {
        ULONGLONG now = GetTickCount64();
        if (run->pollBegan == 0) {
            run->pollBegan = now;
        }
        ULONGLONG pollEnd = run->pollBegan + startPollMs;
        return pollEnd > now ? (DWORD)(pollEnd - now) : 0;
    }
    DWORD timeoutMs = msUntilPlannedLook(&run->planned);
    if (triggerMailboxSignal() != NULL && timeoutMs > heldTriggerCheckMs) {
        timeoutMs = heldTriggerCheckMs;
    }
    return timeoutMs;
}

// One wait of the loop and what it found: while the server starts, the stop,
// the server's end and its start event, in polls; once it runs, the stop, its
// end, the hang signal (when it is probed) and a planned restart's request
// (when requests are taken), until the next look for a planned restart. The
// stop comes first in the wait, so it wins over anything that happens with
// it. With output triggers set, their matches too, and every few seconds a
// look for matches held through a cooldown that is over.
static loop_step watchServer(supervision_run* run)
{
    supervision_state state = currentSupervisionState();
    bool starting = state == supervisionFirstStart || state == supervisionStarting;
    watch_set set;
    makeWatchSet(run, starting, &set);
    DWORD result = WaitForMultipleObjects(set.count, set.handles, FALSE, watchTimeoutMs(run, starting));
    watched_signal signal =
        result >= WAIT_OBJECT_0 + 2 && result < WAIT_OBJECT_0 + set.count ? set.signals[result - WAIT_OBJECT_0]
                                                                          : signalNone;
    if (signal == signalTrigger) {
        if (!starting) {
            return outputTriggered(run);
        }
        // Before the server has signalled its start: the events alone.
        actOnOutputTriggers(false, false);
        return stepWatch;
    }
    run->pollBegan = 0;
    if (result == WAIT_TIMEOUT) {
        if (starting) {
            return startPollRanOut(run);
        }
        tellHeldTriggerMatches();
        return lookForPlannedRestart(run);
    }
    if (result == WAIT_OBJECT_0) {
        // A stop has begun; the stop sequence owns everything from here.
        return stepLeave;
    }
    if (result == WAIT_OBJECT_0 + 1) {
        return serverEnded(run, starting ? endedWhileStarting : endedOnItsOwn, "exit");
    }
    switch (signal) {
    case signalStarted:
        return serverStarted(run);
    case signalHung:
        return serverHung(run);
    case signalRequest:
        return lookForPlannedRestart(run);
    case signalTrigger:
    case signalNone:
        break;
    }
    return waitFailed(run);
}

void superviseServer(int extraCount, char** extraArgs)
{
    supervision_run run;
    if (prepareRun(&run, extraCount, extraArgs)) {
        loop_step step = launchNext(&run);
        while (step != stepLeave) {
            step = step == stepRelaunch ? launchNext(&run) : watchServer(&run);
        }
    }
    endRun(&run);
}
