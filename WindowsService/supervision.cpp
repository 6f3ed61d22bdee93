#include "supervision.h"

#include <stdio.h>

#include "eventLog.h"
#include "handles.h"
#include "healthCheck.h"
#include "logSetup.h"
#include "logWriter.h"
#include "serverLaunch.h"
#include "serviceContext.h"
#include "serviceStatus.h"
#include "settings.h"
#include "stopRendezvous.h"
#include "stopSequence.h"
#include "textBuffers.h"

static const DWORD pollMs = 15000;
static const DWORD launchWaitHintMs = pollMs + 5000;
static const DWORD writerWaitSliceMs = 15000;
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
// The exit code we give a launcher we end while it starts.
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

// Launches the server unless a stop has begun. False when nothing was
// launched: the launch failed (and has reported it) or a stop had begun.
static bool launchUnlessStopping(int extraCount, char** extraArgs, const char* startEventName,
                                 server_process* server)
{
    clearServerProcess(server);
    if (!beginLaunch()) {
        return false;
    }
    // Only a signal from this launch counts: one left over from an earlier
    // launcher, or from a child of it that outlived its stop, would report a
    // start that has not happened.
    ResetEvent(serviceContext.startEvent);
    bool launched = launchServer(startInstance, extraCount, extraArgs, startEventName, server);
    endLaunch(launched ? server : NULL);
    return launched;
}

// The loop leaves: unless a stop sequence has taken them over, the log
// writers first write out what the server left in the pipes, so that its
// last words (often why it failed) reach the log before the process ends.
static void releaseWriters(bool* released)
{
    if (*released) {
        return;
    }
    *released = true;
    if (supervisionLeaving()) {
        stopLogWriters(writerWaitSliceMs);
    }
}

static void serverFailed(bool* writersReleased, DWORD eventId, DWORD serviceExitCode)
{
    reportEvent(EVENTLOG_ERROR_TYPE, eventId, 2, serviceContext.serverName, serviceContext.serviceName);
    releaseWriters(writersReleased);
    setServiceState(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, serviceExitCode, 0);
}

static bool createEvents(char* startEventName, size_t nameSize)
{
    HANDLE stopEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (stopEvent == NULL) {
        DWORD error = GetLastError();
        reportError(EVENTLOG_ERROR_TYPE, "CreateEvent", error);
        setServiceState(SERVICE_STOPPED, error, 0, 0);
        return false;
    }
    serviceContext.stopEvent = stopEvent;

    // Inheritable, so that the server can signal it without opening it.
    formatText(startEventName, nameSize, "%s-StartEvent", serviceContext.serviceName);
    SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), NULL, TRUE};
    HANDLE startEvent = CreateEventA(&inheritable, TRUE, FALSE, startEventName);
    if (startEvent == NULL) {
        DWORD error = GetLastError();
        closeHandle(&serviceContext.stopEvent);
        reportError(EVENTLOG_ERROR_TYPE, "CreateEvent", error);
        setServiceState(SERVICE_STOPPED, error, 0, 0);
        return false;
    }
    serviceContext.startEvent = startEvent;
    return true;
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

// How long to wait before relaunching a server that ran for ranMs: nothing
// without RestartThrottle or after a run that lasted longer than it; else
// nextDelayMs, which then doubles up to longestRestartDelayMs.
static DWORD restartDelayMs(DWORD throttleMs, ULONGLONG ranMs, DWORD* nextDelayMs)
{
    if (throttleMs == 0 || ranMs >= throttleMs) {
        *nextDelayMs = firstRestartDelayMs;
        return 0;
    }
    DWORD delay = *nextDelayMs;
    *nextDelayMs = delay < longestRestartDelayMs / 2 ? delay * 2 : longestRestartDelayMs;
    return delay;
}

// Waits delayMs before a relaunch, reporting START_PENDING (which accepts a
// stop by now) often enough for the manager. False when a stop began
// meanwhile: the stop sequence owns everything from here.
static bool waitBeforeRestart(DWORD delayMs, ULONGLONG ranMs)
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
        DWORD slice = until - now < pollMs ? (DWORD)(until - now) : pollMs;
        setServiceState(SERVICE_START_PENDING, 0, 0, slice + launchWaitHintMs);
        if (WaitForSingleObject(serviceContext.stopEvent, slice) == WAIT_OBJECT_0) {
            return false;
        }
    }
}

void runServer(int extraCount, char** extraArgs)
{
    DWORD startTimeoutMs = getStartTimeoutMs();
    if (!readServerName()) {
        // Refused like a launch: no server runs under a name it was not given.
        refuseLaunch(ERROR_FILENAME_EXCED_RANGE);
        return;
    }
    DWORD noRestart = 0;
    getDwordSetting("NoRestart", &noRestart);
    DWORD restartThrottleMs = 0;
    getDwordSetting("RestartThrottle", &restartThrottleMs);
    DWORD nextRestartDelayMs = firstRestartDelayMs;

    char startEventName[startEventNameSize];
    if (!createEvents(startEventName, sizeof(startEventName))) {
        return;
    }
    setupLogs(true);
    // Only now can a stop act: it ends the log writers set up just above.
    supervisionWatching(stopThread);
    bool writersReleased = false;

    // A HealthCheck that cannot be used is reported here, once; the server
    // then runs unprobed.
    HANDLE hangSignal = setupHealthCheck();
    bool running = false;

    setServiceState(SERVICE_START_PENDING, 0, 0, launchWaitHintMs);
    DWORD pollInterval = pollMs;
    // 64 bits: a start timeout may be anything up to 2^32 - 1 ms (the guide's
    // "about 49 days"), which a signed 32-bit budget would take as spent.
    LONGLONG startBudget = startTimeoutMs;
    server_process server;
    ULONGLONG launchedAt = GetTickCount64();
    bool launched = launchUnlessStopping(extraCount, extraArgs, startEventName, &server);
    HANDLE waitSet[3] = {serviceContext.stopEvent, server.process, serviceContext.startEvent};
    char processIdText[16];

    while (launched) {
        // Starting: the start event is the third; running: the hang signal,
        // when the server is probed at all.
        waitSet[1] = server.process;
        waitSet[2] = running ? hangSignal : serviceContext.startEvent;
        DWORD watched = !running || isOpenHandle(hangSignal) ? 3 : 2;
        formatText(processIdText, sizeof(processIdText), "%lu", (unsigned long)server.processId);
        DWORD result = WaitForMultipleObjects(watched, waitSet, FALSE, pollInterval);

        if (result == WAIT_TIMEOUT) {
            startBudget -= pollInterval;
            if (startBudget > 0) {
                setServiceState(SERVICE_START_PENDING, 0, 0, pollMs);
                continue;
            }
            terminateServer(&server, terminatedWhileStarting);
            char secondsText[16];
            formatText(secondsText, sizeof(secondsText), "%lu", (unsigned long)(startTimeoutMs / 1000));
            reportEvent(EVENTLOG_ERROR_TYPE, MSG_START_TIMEOUT, 4, serviceContext.serviceName, secondsText,
                        serviceContext.modulePath, serviceContext.serviceName);
            releaseWriters(&writersReleased);
            setServiceState(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, generalStartFailure.serviceExitCode, 0);
            break;
        }
        if (result == WAIT_OBJECT_0) {
            // A stop has begun; the stop sequence owns everything from here,
            // the server's job included.
            break;
        }
        if (result == WAIT_OBJECT_0 + 2 && !running) {
            // From now on a relaunch, and any wait before it, can be stopped:
            // a server that keeps dying must never lock the stop out.
            acceptStopWhileStarting();
            setServiceState(SERVICE_RUNNING, 0, 0, 0);
            running = true;
            reportEvent(EVENTLOG_INFORMATION_TYPE, MSG_SERVER_STARTED, 3, serviceContext.serverName,
                        serviceContext.serviceName, processIdText);
            pollInterval = INFINITE;
            startProbing();
            continue;
        }
        bool hung = false;
        if (result == WAIT_OBJECT_0 + 2) {
            // Hung: stopped as a stop would stop it, then handled like an
            // unexpected end, whatever exit code the stop left.
            stopProbing();
            reportHang();
            if (!stopHungServer(&server)) {
                break;
            }
            hung = true;
            result = WAIT_OBJECT_0 + 1;
        }
        if (result == WAIT_FAILED) {
            terminateServer(&server, terminatedWhileStarting);
            serverFailed(&writersReleased, generalStartFailure.eventId, generalStartFailure.serviceExitCode);
            break;
        }
        if (result != WAIT_OBJECT_0 + 1) {
            break;
        }

        // The server has ended.
        stopProbing();
        DWORD exitCode = 0;
        if (!GetExitCodeProcess(server.process, &exitCode)) {
            exitCode = 0xFFFFFFFF;
        }
        // What the launcher left running goes before anything is reported
        // or launched again; the launcher's own exit code decides the rest.
        endServerJob(&server, serverStoppedExitCode);
        if (!running) {
            const start_failure* failure = startFailureFor(exitCode);
            serverFailed(&writersReleased, failure->eventId, failure->serviceExitCode);
            break;
        }
        if (exitCode == serverStoppedExitCode && !hung) {
            serverFailed(&writersReleased, MSG_SERVER_STOPPED_WITH_ERROR, serverStoppedExitCode);
            break;
        }
        if (noRestart != 0) {
            reportEvent(EVENTLOG_INFORMATION_TYPE, MSG_SERVER_ENDED_NO_RESTART, 2, serviceContext.serverName,
                        serviceContext.serviceName);
            setServiceState(SERVICE_STOP_PENDING, 0, 0, 0);
            releaseWriters(&writersReleased);
            supervisionEnded();
            // A stop that began meanwhile finishes first: its stop command
            // may still be running and its final report is still due.
            waitForStopSequence();
            fflush(stdout);
            ExitProcess(1);
        }
        if (stopHasBegun()) {
            // The stop sequence has the ended server; nothing is restarted.
            break;
        }
        if (serviceContext.consoleMode) {
            printf("Restarting %s.\n", serviceContext.serviceName);
            fflush(stdout);
        }
        reportEvent(EVENTLOG_WARNING_TYPE, MSG_SERVER_RESTARTING, 2, serviceContext.serverName,
                    serviceContext.serviceName);
        withdrawServer();
        closeServerProcess(&server);
        ULONGLONG ranMs = GetTickCount64() - launchedAt;
        DWORD delayMs = restartDelayMs(restartThrottleMs, ranMs, &nextRestartDelayMs);
        if (delayMs > 0 && !waitBeforeRestart(delayMs, ranMs)) {
            break;
        }
        running = false;
        startBudget = startTimeoutMs;
        pollInterval = pollMs;
        setServiceState(SERVICE_START_PENDING, 0, 0, launchWaitHintMs);
        launchedAt = GetTickCount64();
        launched = launchUnlessStopping(extraCount, extraArgs, startEventName, &server);
    }

    stopProbing();
    withdrawServer();
    closeServerProcess(&server);
    releaseWriters(&writersReleased);
    endHealthCheck();
    closeHandle(&serviceContext.stopEvent);
    closeHandle(&serviceContext.startEvent);
    supervisionEnded();
}
