#include "supervision.h"

#include <stdio.h>

#include "eventLog.h"
#include "handles.h"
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

void runServer(int extraCount, char** extraArgs)
{
    DWORD startTimeoutMs = getStartTimeoutMs();
    if (serviceContext.serverName[0] == '\0') {
        DWORD size = contextStringSize;
        getStringSetting("OrvaServer", serviceContext.serverName, &size);
    }
    DWORD noRestart = 0;
    getDwordSetting("NoRestart", &noRestart);

    char startEventName[startEventNameSize];
    if (!createEvents(startEventName, sizeof(startEventName))) {
        return;
    }
    setupLogs(true);
    // Only now can a stop act: it ends the log writers set up just above.
    supervisionWatching(stopThread);
    bool writersReleased = false;

    setServiceState(SERVICE_START_PENDING, 0, 0, launchWaitHintMs);
    DWORD pollInterval = pollMs;
    LONG startBudget = (LONG)startTimeoutMs;
    server_process server;
    bool launched = launchUnlessStopping(extraCount, extraArgs, startEventName, &server);
    HANDLE waitSet[3] = {serviceContext.stopEvent, server.process, serviceContext.startEvent};
    DWORD watched = 3;
    char processIdText[16];

    while (launched) {
        waitSet[1] = server.process;
        formatText(processIdText, sizeof(processIdText), "%lu", (unsigned long)server.processId);
        DWORD result = WaitForMultipleObjects(watched, waitSet, FALSE, pollInterval);

        if (result == WAIT_TIMEOUT) {
            startBudget -= (LONG)pollInterval;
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
        if (result == WAIT_OBJECT_0 + 2) {
            setServiceState(SERVICE_RUNNING, 0, 0, 0);
            watched = 2;
            reportEvent(EVENTLOG_INFORMATION_TYPE, MSG_SERVER_STARTED, 3, serviceContext.serverName,
                        serviceContext.serviceName, processIdText);
            pollInterval = INFINITE;
            continue;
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
        DWORD exitCode = 0;
        if (!GetExitCodeProcess(server.process, &exitCode)) {
            exitCode = 0xFFFFFFFF;
        }
        // What the launcher left running goes before anything is reported
        // or launched again; the launcher's own exit code decides the rest.
        endServerJob(&server, serverStoppedExitCode);
        if (watched == 3) {
            const start_failure* failure = startFailureFor(exitCode);
            serverFailed(&writersReleased, failure->eventId, failure->serviceExitCode);
            break;
        }
        if (exitCode == serverStoppedExitCode) {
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
        ResetEvent(serviceContext.startEvent);
        watched = 3;
        startBudget = (LONG)startTimeoutMs;
        pollInterval = pollMs;
        setServiceState(SERVICE_START_PENDING, 0, 0, launchWaitHintMs);
        launched = launchUnlessStopping(extraCount, extraArgs, startEventName, &server);
    }

    withdrawServer();
    closeServerProcess(&server);
    releaseWriters(&writersReleased);
    closeHandle(&serviceContext.stopEvent);
    closeHandle(&serviceContext.startEvent);
    supervisionEnded();
}
