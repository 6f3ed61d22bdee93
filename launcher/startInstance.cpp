#include "launcher.h"

#include <string.h>

enum stop_wait { STOP_REQUESTED, STOP_NOT_REQUESTED, STOP_WAIT_FAILED };

// Waits up to ms for a stop request; an instance that ignores stops just sleeps.
static stop_wait waitForStop(HANDLE stopEvent, const launcher_options* options, DWORD ms)
{
    if (options->ignoreStop) {
        Sleep(ms);
        return STOP_NOT_REQUESTED;
    }
    switch (WaitForSingleObject(stopEvent, ms)) {
    case WAIT_OBJECT_0:
        return STOP_REQUESTED;
    case WAIT_TIMEOUT:
        return STOP_NOT_REQUESTED;
    default:
        reportFailure("WaitForSingleObject", "stop event", GetLastError());
        return STOP_WAIT_FAILED;
    }
}

static bool signalStartEvent(const char* name)
{
    HANDLE startEvent = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
    if (startEvent == NULL) {
        reportFailure("OpenEventA", name, GetLastError());
        return false;
    }
    bool ok = SetEvent(startEvent) != FALSE;
    if (!ok) {
        reportFailure("SetEvent", name, GetLastError());
    }
    CloseHandle(startEvent);
    return ok;
}

// The exit code of a stop request, or of a failed wait (1).
static int stopExit(const launcher_options* options, stop_wait wait)
{
    return wait == STOP_WAIT_FAILED ? 1 : (int)options->stopExitCode;
}

static int serve(const launcher_options* options, HANDLE stopEvent)
{
    if (options->grandchildPidFile != NULL && !startGrandchild(options->grandchildPidFile)) {
        return 1;
    }
    if (options->exitBeforeStart && claimMisbehaviour(options->onceMarker)) {
        return (int)options->exitBeforeStartCode;
    }
    stop_wait wait = waitForStop(stopEvent, options, options->startDelayMs);
    if (wait != STOP_NOT_REQUESTED) {
        return stopExit(options, wait);
    }
    // Without -ntservice (run by hand) there is no start event to signal.
    if (options->startEventName != NULL && !options->noSignal && !signalStartEvent(options->startEventName)) {
        return 1;
    }
    writeOutputs(options);
    if (options->listenPort != 0 && !startListener(options)) {
        return 1;
    }
    if ((options->growKb != 0 || options->growHandles != 0) && !startGrower(options)) {
        return 1;
    }
    if (options->exitAfterStart) {
        wait = waitForStop(stopEvent, options, options->runMs);
        if (wait != STOP_NOT_REQUESTED) {
            return stopExit(options, wait);
        }
        if (claimMisbehaviour(options->onceMarker)) {
            return (int)options->exitAfterStartCode;
        }
    }
    do {
        wait = waitForStop(stopEvent, options, INFINITE);
    } while (wait == STOP_NOT_REQUESTED);
    return stopExit(options, wait);
}

// Writes a line into a handle value of the controller's: it arrives only if
// the handle was handed on to us.
static void writeToHandle(const launcher_options* options)
{
    HANDLE handle = (HANDLE)(ULONG_PTR)options->writeHandleValue;
    char line[64];
    formatText(line, sizeof line, "reached by %lu\n", (unsigned long)GetCurrentProcessId());
    DWORD written = 0;
    // A handle that is not ours fails the write; that is what is hoped for.
    WriteFile(handle, line, (DWORD)strlen(line), &written, NULL);
}

int runStartInstance(const launcher_options* options)
{
    if (options->writeHandle) {
        writeToHandle(options);
    }
    char name[MAX_PATH];
    if (!makeStopEventName(options->instance, name, sizeof name)) {
        return 1;
    }
    // Manual reset: once set it stays set, however late the wait comes.
    HANDLE stopEvent = CreateEventA(NULL, TRUE, FALSE, name);
    if (stopEvent == NULL) {
        reportFailure("CreateEventA", name, GetLastError());
        return 1;
    }
    int exitCode = serve(options, stopEvent);
    CloseHandle(stopEvent);
    return exitCode;
}
