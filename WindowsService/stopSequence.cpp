#include "stopSequence.h"

#include <stdio.h>

#include "eventLog.h"
#include "handles.h"
#include "logWriter.h"
#include "serverLaunch.h"
#include "serviceContext.h"
#include "serviceStatus.h"
#include "settings.h"
#include "stopRendezvous.h"

static const DWORD stopSliceMs = 15000;
// Waiting ends once no more than this is left of the stop budget.
static const LONGLONG stopBudgetReserveMs = 3000;
static const DWORD writerWaitSliceMs = 15000;
// Added to a wait hint for the work around the wait it covers.
static const DWORD waitHintMarginMs = 2000;

// Waits for the stop command and the server (when there is one) to end,
// in slices within the stop budget. 64 bits: a stop timeout may be anything
// up to 2^32 - 1 ms, which a signed 32-bit budget would take as spent.
static void waitForBoth(const server_process* stopCommand, const server_process* server, LONGLONG budget)
{
    HANDLE watched[2] = {stopCommand->process, server->process};
    DWORD count = isOpenHandle(server->process) ? 2 : 1;
    for (;;) {
        DWORD result = WaitForMultipleObjects(count, watched, TRUE, stopSliceMs);
        if (result != WAIT_TIMEOUT) {
            return;
        }
        budget -= stopSliceMs;
        setServiceState(SERVICE_STOP_PENDING, 0, 0, stopSliceMs);
        if (budget <= stopBudgetReserveMs) {
            return;
        }
    }
}

// Terminates what is left of a process and its job. Each end may wait up to
// terminateServerLongestMs, so a new check-point comes first.
static void endWithProgress(const server_process* process)
{
    if (!isOpenHandle(process->process)) {
        return;
    }
    setServiceState(SERVICE_STOP_PENDING, 0, 0, terminateServerLongestMs + waitHintMarginMs);
    terminateServer(process, serverStoppedExitCode);
}

bool stopHungServer(const server_process* server)
{
    LONGLONG budget = getStopTimeoutMs();
    server_process stopCommand;
    bool stopBegan = false;
    setServiceState(SERVICE_START_PENDING, 0, 0, stopSliceMs + waitHintMarginMs);
    if (launchServer(hangStopInstance, 0, NULL, NULL, &stopCommand)) {
        // Until both have ended, the budget is spent, or a stop begins.
        HANDLE watched[3] = {serviceContext.stopEvent, server->process, stopCommand.process};
        bool ended[3] = {false, false, false};
        while (!(ended[1] && ended[2])) {
            HANDLE pending[3];
            int index[3];
            DWORD count = 0;
            for (int i = 0; i < 3; i++) {
                if (!ended[i]) {
                    index[count] = i;
                    pending[count++] = watched[i];
                }
            }
            DWORD result = WaitForMultipleObjects(count, pending, FALSE, stopSliceMs);
            if (result == WAIT_TIMEOUT) {
                budget -= stopSliceMs;
                if (budget <= stopBudgetReserveMs) {
                    break;
                }
                setServiceState(SERVICE_START_PENDING, 0, 0, stopSliceMs + waitHintMarginMs);
                continue;
            }
            if (result >= WAIT_OBJECT_0 + count) {
                break;
            }
            int which = index[result - WAIT_OBJECT_0];
            if (which == 0) {
                stopBegan = true;
                break;
            }
            ended[which] = true;
        }
    }
    // The stop sequence that began ends the server itself, from its own
    // handles; what is ours to end is the stop command.
    if (!stopBegan) {
        setServiceState(SERVICE_START_PENDING, 0, 0, terminateServerLongestMs + waitHintMarginMs);
        terminateServer(server, serverStoppedExitCode);
    }
    terminateServer(&stopCommand, serverStoppedExitCode);
    closeServerProcess(&stopCommand);
    return !stopBegan;
}

DWORD WINAPI stopThread(LPVOID)
{
    LONGLONG budget = getStopTimeoutMs();
    server_process server;
    releaseSupervision(&server);

    server_process stopCommand;
    if (!launchServer(stopInstance, 0, NULL, NULL, &stopCommand)) {
        endWithProgress(&server);
    } else {
        setServiceState(SERVICE_STOP_PENDING, 0, 0, stopSliceMs);
        waitForBoth(&stopCommand, &server, budget);
        endWithProgress(&server);
        endWithProgress(&stopCommand);
    }
    // Also when the stop command could not run: the process ends after this
    // sequence, and what the server wrote last is still in the pipes.
    setServiceState(SERVICE_STOP_PENDING, 0, 0, writerWaitSliceMs + waitHintMarginMs);
    stopLogWriters(writerWaitSliceMs);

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
        setServiceState(SERVICE_STOPPED, 0, 0, 0);
    } else {
        reportEvent(EVENTLOG_ERROR_TYPE, MSG_SERVER_STOPPED_WITH_ERROR, 2, serviceContext.serverName,
                    serviceContext.serviceName);
        setServiceState(SERVICE_STOPPED, ERROR_BUSY, 0, 0);
    }
    closeServerProcess(&stopCommand);
    closeServerProcess(&server);
    stopSequenceEnded();
    return 0;
}
