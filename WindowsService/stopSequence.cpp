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

static const LONG stopSliceMs = 15000;
// Waiting ends once no more than this is left of the stop budget.
static const LONG stopBudgetReserveMs = 3000;
static const DWORD writerWaitSliceMs = 15000;

// Waits for the stop command and the server (when there is one) to end,
// in slices within the stop budget.
static void waitForBoth(const server_process* stopCommand, const server_process* server, LONG budget)
{
    HANDLE watched[2] = {stopCommand->process, server->process};
    DWORD count = isOpenHandle(server->process) ? 2 : 1;
    for (;;) {
        DWORD result = WaitForMultipleObjects(count, watched, TRUE, (DWORD)stopSliceMs);
        if (result != WAIT_TIMEOUT) {
            return;
        }
        budget -= stopSliceMs;
        setServiceState(SERVICE_STOP_PENDING, 0, 0, (DWORD)stopSliceMs);
        if (budget <= stopBudgetReserveMs) {
            return;
        }
    }
}

DWORD WINAPI stopThread(LPVOID)
{
    LONG budget = (LONG)getStopTimeoutMs();
    server_process server;
    releaseSupervision(&server);

    server_process stopCommand;
    if (!launchServer(stopInstance, 0, NULL, NULL, &stopCommand)) {
        terminateServer(&server, serverStoppedExitCode);
    } else {
        setServiceState(SERVICE_STOP_PENDING, 0, 0, (DWORD)stopSliceMs);
        waitForBoth(&stopCommand, &server, budget);
        terminateServer(&server, serverStoppedExitCode);
        terminateServer(&stopCommand, serverStoppedExitCode);
    }
    // Also when the stop command could not run: the process ends after this
    // sequence, and what the server wrote last is still in the pipes.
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
