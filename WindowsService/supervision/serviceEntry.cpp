#include "serviceEntry.h"

#include <stdio.h>

#include "preShutdown.h"
#include "serviceStatus.h"
#include "supervision.h"
#include "supervisionState.h"
#include "threadDump.h"
#include "capture/logTimedRotation.h"
#include "platform/eventLog.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"

void WINAPI serviceMain(DWORD argc, LPSTR* argv)
{
    // The dispatcher's table names this very buffer; the manager passes a
    // copy of the name, but copying a buffer onto itself must be avoided.
    if (argc > 0 && argv[0] != serviceContext.serviceName) {
        copyText(serviceContext.serviceName, contextStringSize, argv[0]);
    }
    // The extended handler: only it is told of a pre-shutdown.
    serviceContext.statusHandle =
        RegisterServiceCtrlHandlerExA(serviceContext.serviceName, serviceCtrlHandler, NULL);
    if (serviceContext.statusHandle == NULL) {
        reportError(EVENTLOG_ERROR_TYPE, "RegisterServiceCtrlHandlerEx", GetLastError());
        return;
    }
    configurePreShutdown();
    // The start parameters go onto the server's command line.
    superviseServer(argc > 0 ? (int)argc - 1 : 0, argc > 0 ? argv + 1 : NULL);
}

void runConsole(int argc, char** argv)
{
    printf("Running %s.\n", serviceContext.serviceName);
    fflush(stdout);
    SetConsoleCtrlHandler(consoleCtrlHandler, TRUE);
    superviseServer(argc - 3, argv + 3);
    // The last word belongs to a stop sequence that is still stopping the
    // server ("Stop exit code is ...").
    waitForStopSequence();
}

DWORD WINAPI serviceCtrlHandler(DWORD control, DWORD, LPVOID, LPVOID)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
        // One stop at a time: a shutdown after a pre-shutdown changes nothing.
        return requestStop();
    case SERVICE_CONTROL_INTERROGATE:
        reportCurrentState();
        return NO_ERROR;
    case threadDumpControl:
        // Only a thread start and an event here, on the dispatcher's
        // thread: nothing waits for the dump.
        return threadDumpOnRequest();
    case rotateLogsControl:
        // Only a request to the writers here: they rotate between batches.
        return requestLogRotation();
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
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
        // The stop begins before anything else: Windows ends the process
        // about 5 s after a close whatever the handler does, and as soon as
        // it returns. So the handler holds the process for whatever of the
        // stop fits; what is left of the server then ends with our job.
        // (Logoff and shutdown never reach a process that loads user32, as
        // this one does: it is simply ended. They are handled for a system
        // that sends them all the same.)
        requestStop();
        waitForStopSequence();
        return TRUE;
    default:
        // Ctrl+Break ends the program the system's way, without a stop.
        return FALSE;
    }
}
