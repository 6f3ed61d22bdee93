// scriptedservice.exe: a service for the tests that behaves on cue, so the
// controller's start and stop polling can be watched against real states.
//
// Its command line (the image path's arguments) is the script:
//   start=STEPS   reported one after another when the service starts
//   stop=STEPS    reported when a stop control arrives
//   stop=refuse   stop controls are not accepted, so the manager refuses them
//   accept=N      dwControlsAccepted of every report (default 1: stop)
//   life=MS       the service reports stopped and ends after this long at the
//                 latest (default 120000), so a test never leaves it behind
//   anything else is ignored (tests put a tag there to find the process)
// STEPS is a comma-separated list of state:checkPoint:waitHint:pauseMs, e.g.
//   start=2:1:2000:600,2:2:2000:600,4:0:0:0
// A step with state 1 (stopped) ends the service. The first stop step is
// reported before the control returns, as a real service does, so the
// status that ControlService hands back already shows it.

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct script_step {
    DWORD state;
    DWORD checkPoint;
    DWORD waitHint;
    DWORD pauseMs;
};

const int maxSteps = 32;

struct step_list {
    script_step steps[maxSteps];
    int count;
};

step_list startSteps;
step_list stopSteps;
bool refuseStop = false;
DWORD acceptedControls = SERVICE_ACCEPT_STOP;
DWORD lifeMs = 120000;

SERVICE_STATUS_HANDLE statusHandle = NULL;
SERVICE_STATUS currentStatus;
CRITICAL_SECTION statusLock;
HANDLE finishedEvent = NULL;
LONG stopRequested = 0;

bool parseSteps(const char* text, step_list* list)
{
    list->count = 0;
    const char* p = text;
    while (*p != '\0') {
        if (list->count == maxSteps) {
            return false;
        }
        unsigned long fields[4] = {0, 0, 0, 0};
        for (int i = 0; i < 4; i++) {
            char* end = NULL;
            fields[i] = strtoul(p, &end, 10);
            if (end == p) {
                return false;
            }
            p = end;
            if (i < 3) {
                if (*p != ':') {
                    return false;
                }
                p++;
            }
        }
        script_step& step = list->steps[list->count++];
        step.state = (DWORD)fields[0];
        step.checkPoint = (DWORD)fields[1];
        step.waitHint = (DWORD)fields[2];
        step.pauseMs = (DWORD)fields[3];
        if (*p == ',') {
            p++;
        } else if (*p != '\0') {
            return false;
        }
    }
    return true;
}

bool parseScript(int argc, char** argv)
{
    // A stop that just works, unless the script says otherwise.
    parseSteps("3:1:1000:200,1:0:0:0", &stopSteps);
    startSteps.count = 0;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        bool ok = true;
        if (strncmp(arg, "start=", 6) == 0) {
            ok = parseSteps(arg + 6, &startSteps);
        } else if (strcmp(arg, "stop=refuse") == 0) {
            refuseStop = true;
        } else if (strncmp(arg, "stop=", 5) == 0) {
            ok = parseSteps(arg + 5, &stopSteps);
        } else if (strncmp(arg, "accept=", 7) == 0) {
            acceptedControls = (DWORD)strtoul(arg + 7, NULL, 0);
        } else if (strncmp(arg, "life=", 5) == 0) {
            lifeMs = (DWORD)strtoul(arg + 5, NULL, 10);
        }
        if (!ok) {
            fprintf(stderr, "scriptedservice: bad script argument %s\n", arg);
            return false;
        }
    }
    return true;
}

void report(DWORD state, DWORD checkPoint, DWORD waitHint)
{
    EnterCriticalSection(&statusLock);
    currentStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    currentStatus.dwCurrentState = state;
    DWORD accepted = refuseStop ? acceptedControls & ~(DWORD)SERVICE_ACCEPT_STOP : acceptedControls;
    currentStatus.dwControlsAccepted = state == SERVICE_STOPPED ? 0 : accepted;
    currentStatus.dwWin32ExitCode = NO_ERROR;
    currentStatus.dwServiceSpecificExitCode = 0;
    currentStatus.dwCheckPoint = checkPoint;
    currentStatus.dwWaitHint = waitHint;
    SetServiceStatus(statusHandle, &currentStatus);
    LeaveCriticalSection(&statusLock);
}

// Reports the steps from first on; true when one of them stopped the service.
bool playSteps(const step_list& list, int first)
{
    for (int i = first; i < list.count; i++) {
        const script_step& step = list.steps[i];
        report(step.state, step.checkPoint, step.waitHint);
        if (step.state == SERVICE_STOPPED) {
            return true;
        }
        Sleep(step.pauseMs);
    }
    return false;
}

DWORD WINAPI stopThread(LPVOID)
{
    // The first step was reported by the control handler.
    Sleep(stopSteps.steps[0].pauseMs);
    if (playSteps(stopSteps, 1)) {
        SetEvent(finishedEvent);
    }
    return 0;
}

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID)
{
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        if (refuseStop) {
            return ERROR_CALL_NOT_IMPLEMENTED;
        }
        if (InterlockedExchange(&stopRequested, 1) == 0 && stopSteps.count > 0) {
            const script_step& first = stopSteps.steps[0];
            report(first.state, first.checkPoint, first.waitHint);
            if (first.state == SERVICE_STOPPED) {
                SetEvent(finishedEvent);
                return NO_ERROR;
            }
            HANDLE thread = CreateThread(NULL, 0, stopThread, NULL, 0, NULL);
            if (thread != NULL) {
                CloseHandle(thread);
            }
        }
        return NO_ERROR;
    }
    if (control == SERVICE_CONTROL_INTERROGATE) {
        EnterCriticalSection(&statusLock);
        SetServiceStatus(statusHandle, &currentStatus);
        LeaveCriticalSection(&statusLock);
        return NO_ERROR;
    }
    return ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI serviceMain(DWORD argc, LPSTR* argv)
{
    statusHandle = RegisterServiceCtrlHandlerExA(argc > 0 ? argv[0] : "", controlHandler, NULL);
    if (statusHandle == NULL) {
        fprintf(stderr, "scriptedservice: RegisterServiceCtrlHandler failed with %lu\n",
                (unsigned long)GetLastError());
        return;
    }
    if (playSteps(startSteps, 0)) {
        return;
    }
    if (WaitForSingleObject(finishedEvent, lifeMs) != WAIT_OBJECT_0) {
        // Never outlive the test that started us.
        InterlockedExchange(&stopRequested, 1);
        report(SERVICE_STOPPED, 0, 0);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    InitializeCriticalSection(&statusLock);
    memset(&currentStatus, 0, sizeof(currentStatus));
    finishedEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (finishedEvent == NULL || !parseScript(argc, argv)) {
        return 2;
    }
    char name[] = "";
    SERVICE_TABLE_ENTRYA table[] = {{name, serviceMain}, {NULL, NULL}};
    if (!StartServiceCtrlDispatcherA(table)) {
        fprintf(stderr, "scriptedservice: StartServiceCtrlDispatcher failed with %lu\n",
                (unsigned long)GetLastError());
        return 1;
    }
    return 0;
}
