#include "stopSequence.h"

#include <stdio.h>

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
// Added to a wait hint for the work around the wait it covers.
static const DWORD waitHintMarginMs = 2000;
// The longest stop's margin: the stop command's launch and the final report.
static const DWORD stopMarginMs = 10000;

// Waits for every process of processes (count of them, each open) to end,
// in slices within budget, with a new check-point after each slice that runs
// out. Ends as well when the wait fails. False when interrupt was set first.
// 64 bits: a stop timeout may be anything up to 2^32 - 1 ms.
static bool waitForEnds(const HANDLE* processes, DWORD count, LONGLONG budget, HANDLE interrupt)
{
    bool ended[2] = {false, false};
    for (;;) {
        HANDLE pending[3];
        int index[3];
        DWORD watched = 0;
        if (isOpenHandle(interrupt)) {
            index[watched] = -1;
            pending[watched++] = interrupt;
        }
        DWORD running = 0;
        for (DWORD i = 0; i < count; i++) {
            if (!ended[i]) {
                index[watched] = (int)i;
                pending[watched++] = processes[i];
                running++;
            }
        }
        if (running == 0) {
            return true;
        }
        DWORD result = WaitForMultipleObjects(watched, pending, FALSE, stopSliceMs);
        if (result == WAIT_TIMEOUT) {
            budget -= stopSliceMs;
            supervisionChange(eventProgress, stopSliceMs);
            if (budget <= stopBudgetReserveMs) {
                return true;
            }
            continue;
        }
        if (result >= WAIT_OBJECT_0 + watched) {
            // A failed wait ends the waiting; the terminations follow.
            return true;
        }
        int which = index[result - WAIT_OBJECT_0];
        if (which < 0) {
            return false;
        }
        ended[which] = true;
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

bool stopServerProcesses(const launcher_process* server, HANDLE interrupt, DWORD* commandError)
{
    LONGLONG budget = getStopTimeoutMs();
    launcher_process stopCommand;
    bool interrupted = false;
    *commandError = 0;
    if (!launchServer(stopInstance, 0, NULL, NULL, &stopCommand)) {
        // Reported by the launch; the server is ended at once.
        *commandError = GetLastError();
    } else {
        supervisionChange(eventProgress, stopSliceMs);
        HANDLE processes[2] = {stopCommand.process, server->process};
        interrupted = !waitForEnds(processes, isOpenHandle(server->process) ? 2 : 1, budget, interrupt);
        // A server that outlived its stop timeout is asked what its threads
        // are doing before it is ended; the wait for that comes on top of
        // the budget. (One whose stop command never ran is ended at once.)
        interrupted = interrupted || !dumpBeforeEnding(server, dumpForStopTimeout, interrupt);
    }
    // A stop that took over ends the server itself, from its own handles;
    // what is ours to end then is the stop command.
    if (!interrupted) {
        endWithProgress(server);
    }
    endWithProgress(&stopCommand);
    closeLauncherProcess(&stopCommand);
    return !interrupted;
}

DWORD WINAPI stopThread(LPVOID)
{
    launcher_process server;
    takeServerForStop(&server);
    DWORD commandError = 0;
    stopServerProcesses(&server, INVALID_HANDLE_VALUE, &commandError);
    // Also when the stop command could not run: the process ends after this
    // sequence, and what the server wrote last is still in the pipes.
    supervisionChange(eventProgress, logWritersWaitSliceMs + waitHintMarginMs);
    stopLogWriters(logWritersWaitSliceMs, supervisionProgress);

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
