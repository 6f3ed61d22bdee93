#include "stopSequence.h"

#include <stdio.h>

#include "outputTriggerActions.h"
#include "serverLaunch.h"
#include "supervisionState.h"
#include "threadDump.h"
#include "capture/logWriter.h"
#include "platform/eventLog.h"
#include "platform/handles.h"
#include "platform/serviceContext.h"
#include "settings/settingsTable.h"

static const DWORD stopSliceMs = 15000;
// Waiting ends once no more than this is left of the stop budget.
static const LONGLONG stopBudgetReserveMs = 3000;
// The longest stop's margin: the stop command's launch and the final report.
static const DWORD stopMarginMs = 10000;

// How the sliced wait of a stop ended.
enum stop_wait {
    stopWaitEnded,      // the stop command and the server have both ended
    stopWaitSpent,      // the stop budget is spent, or the wait failed: what runs is ended next
    stopWaitTakenOver   // the interrupt: a stop of the service has the server now
};

// The one sliced wait of both stops: for the stop command and the server
// (when one is held) to end, in slices within budget, with a new
// check-point after each slice that runs out. interrupt, when open, comes
// first in the wait, so it wins over an end at the same moment.
// 64 bits: a stop timeout may be anything up to 2^32 - 1 ms.
static stop_wait waitForEnds(const launcher_process* stopCommand, const launcher_process* server, LONGLONG budget,
                             HANDLE interrupt)
{
    // Each is set back to none once it has ended.
    HANDLE commandProcess = stopCommand->process;
    HANDLE serverProcess = server->process;
    for (;;) {
        HANDLE waitSet[3];
        DWORD watched = 0;
        if (isOpenHandle(interrupt)) {
            waitSet[watched++] = interrupt;
        }
        DWORD firstProcess = watched;
        if (isOpenHandle(commandProcess)) {
            waitSet[watched++] = commandProcess;
        }
        if (isOpenHandle(serverProcess)) {
            waitSet[watched++] = serverProcess;
        }
        if (watched == firstProcess) {
            return stopWaitEnded;
        }
        DWORD result = WaitForMultipleObjects(watched, waitSet, FALSE, stopSliceMs);
        if (result == WAIT_TIMEOUT) {
            budget -= stopSliceMs;
            supervisionChange(eventProgress, stopSliceMs + waitHintMarginMs);
            if (budget <= stopBudgetReserveMs) {
                return stopWaitSpent;
            }
            continue;
        }
        if (result >= WAIT_OBJECT_0 + watched) {
            // A failed wait ends the waiting; the terminations follow.
            return stopWaitSpent;
        }
        DWORD which = result - WAIT_OBJECT_0;
        if (which < firstProcess) {
            return stopWaitTakenOver;
        }
        if (waitSet[which] == commandProcess) {
            commandProcess = INVALID_HANDLE_VALUE;
        } else {
            serverProcess = INVALID_HANDLE_VALUE;
        }
    }
}

// Terminates what is left of a process and its job. Each end may wait up to
// terminateServerLongestMs, so a new check-point comes first.
static void endWithProgress(const launcher_process* process)
{
    if (!isOpenHandle(process->process)) {
        return;
    }
    supervisionChange(eventProgress, terminateServerLongestMs + waitHintMarginMs);
    terminateServer(process, serverStoppedExitCode);
}

// Launches the launcher's stop command: 0, with a new check-point for the
// wait that follows, or the launch's error (reported by the launch) with
// an empty record.
static DWORD launchStopCommand(launcher_process* stopCommand)
{
    if (!launchServer(stopInstance, 0, NULL, NULL, stopCommand)) {
        return GetLastError();
    }
    supervisionChange(eventProgress, stopSliceMs + waitHintMarginMs);
    return 0;
}

// The stop thread's stop: the stop command, the wait for it and the server
// within StopTimeout, a dump of a server that outlived it, and the
// termination of what is left. Nothing interrupts it. A server whose stop
// command never ran is ended at once, without a dump. The stop command's
// launch error, or 0 when it ran or was not needed.
static DWORD stopServerForTheService(const launcher_process* server)
{
    if (server->processId == 0) {
        // No server runs (a restart delay, a stop before the first launch):
        // a stop command could reach none, and a real launcher's would wait
        // its own timeout trying. (A server whose handle could not be
        // copied for the stop still gets its stop command.)
        return 0;
    }
    LONGLONG budget = getStopTimeoutMs();
    launcher_process stopCommand;
    DWORD commandError = launchStopCommand(&stopCommand);
    if (commandError == 0) {
        waitForEnds(&stopCommand, server, budget, INVALID_HANDLE_VALUE);
        // A server that outlived its stop timeout is asked what its threads
        // are doing before it is ended; the wait for that comes on top of
        // the budget.
        dumpBeforeEnding(server, dumpForStopTimeout, INVALID_HANDLE_VALUE);
    }
    endWithProgress(server);
    endWithProgress(&stopCommand);
    closeLauncherProcess(&stopCommand);
    return commandError;
}

restart_stop stopServerToRestart(const launcher_process* server, HANDLE stopEvent, dump_reason reason,
                                 bool dumpFirst)
{
    // What every thread waits for is the one thing a restart loses.
    if (dumpFirst && dumpBeforeEnding(server, reason, stopEvent) == endWaitTakenOver) {
        return restartStopTakenOver;
    }
    LONGLONG budget = getStopTimeoutMs();
    launcher_process stopCommand;
    restart_stop outcome = restartStopDone;
    // From the first wait a stop of the service interrupts on, nothing else
    // of this stop waits.
    if (launchStopCommand(&stopCommand) == 0 &&
        (waitForEnds(&stopCommand, server, budget, stopEvent) == stopWaitTakenOver ||
         dumpBeforeEnding(server, dumpForStopTimeout, stopEvent) == endWaitTakenOver)) {
        outcome = restartStopTakenOver;
    }
    // A stop that took over ends the server itself, from its own handles;
    // what is ours to end then is the stop command.
    if (outcome == restartStopDone) {
        endWithProgress(server);
    }
    endWithProgress(&stopCommand);
    closeLauncherProcess(&stopCommand);
    return outcome;
}

DWORD WINAPI stopThread(LPVOID)
{
    launcher_process server;
    takeServerForStop(&server);
    DWORD commandError = stopServerForTheService(&server);
    // Also when the stop command could not run: the process ends after this
    // sequence, and what the server wrote last is still in the pipes.
    supervisionChange(eventProgress, logWritersWaitSliceMs + waitHintMarginMs);
    stopLogWriters(logWritersWaitSliceMs, supervisionProgress);
    raiseLeftTriggerEvents();

    DWORD exitCode = 0;
    if (isOpenHandle(server.process) && !GetExitCodeProcess(server.process, &exitCode)) {
        exitCode = 0;
    }
    if (serviceContext.consoleMode) {
        printf("Stop exit code is %d.\n", (int)exitCode);
        fflush(stdout);
    }
    if (exitCode == 0) {
        reportEvent(EVENTLOG_INFORMATION_TYPE, MSG_SERVER_STOPPED, 2, serviceContext.serverName,
                    serviceContext.serviceName);
    } else {
        reportEvent(EVENTLOG_ERROR_TYPE, MSG_SERVER_STOPPED_WITH_ERROR, 2, serviceContext.serverName,
                    serviceContext.serviceName);
    }
    // A stop command that could not be launched is why the stop ended as it
    // did: its error is the service's exit code.
    DWORD win32ExitCode = commandError != 0 ? commandError : exitCode == 0 ? 0 : ERROR_BUSY;
    supervisionFinished(win32ExitCode, 0);
    closeLauncherProcess(&server);
    stopSequenceEnded();
    return 0;
}

ULONGLONG longestStopMs(DWORD stopTimeoutMs, ULONGLONG threadDumpWaitMs)
{
    // The wait runs whole slices until no more than the reserve is left, so
    // it may outlast the timeout by up to a slice.
    ULONGLONG slices = 1;
    if (stopTimeoutMs > stopBudgetReserveMs + stopSliceMs) {
        slices = (stopTimeoutMs - stopBudgetReserveMs + stopSliceMs - 1) / stopSliceMs;
    }
    return slices * stopSliceMs + threadDumpWaitMs + 2 * (ULONGLONG)terminateServerLongestMs +
           (ULONGLONG)logWritersStopSlices * logWritersWaitSliceMs + stopMarginMs;
}
