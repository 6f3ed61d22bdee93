#include "serviceQuery.h"

#include <stdio.h>
#include <string.h>

#include "jsonWriter.h"
#include "serviceInstall.h"
#include "facts/serviceFacts.h"
#include "platform/eventLog.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"
#include "platform/win32Calls.h"

// The manager's states: their names as the manager's tools print them, and
// the exit code of each.
struct state_name {
    DWORD state;
    const char* name;
    query_result result;
};
static const state_name stateNames[] = {
    {SERVICE_STOPPED, "STOPPED", queryStopped},
    {SERVICE_START_PENDING, "START_PENDING", queryStartPending},
    {SERVICE_STOP_PENDING, "STOP_PENDING", queryStopPending},
    {SERVICE_RUNNING, "RUNNING", queryRunning},
    {SERVICE_CONTINUE_PENDING, "CONTINUE_PENDING", queryOtherState},
    {SERVICE_PAUSE_PENDING, "PAUSE_PENDING", queryOtherState},
    {SERVICE_PAUSED, "PAUSED", queryOtherState},
};

static const state_name* stateNamed(DWORD state)
{
    for (const state_name& entry : stateNames) {
        if (entry.state == state) {
            return &entry;
        }
    }
    return NULL;
}

// What one look found.
struct query_outcome {
    query_result result;
    bool installed;        // false: not installed, or not known (the state was not asked)
    bool asked;            // the manager's state was read
    char problem[600];     // not installed, or not asked: what failed
    SERVICE_STATUS_PROCESS status;
    bool factsShown;       // the facts are the running controller's
    char factsProblem[600];
    service_facts facts;
    LONGLONG logSizes[2];  // -1: unknown
};

// The system's text for an error, without its line break.
static void errorText(DWORD error, char* out, size_t size)
{
    systemErrorText(error, out, size);
    size_t length = strlen(out);
    while (length > 0 && (out[length - 1] == '\n' || out[length - 1] == '\r' || out[length - 1] == ' ')) {
        out[--length] = '\0';
    }
}

static void describeFailure(query_outcome* outcome, const char* callName, DWORD error)
{
    char text[systemErrorTextSize];
    errorText(error, text, sizeof(text));
    formatText(outcome->problem, sizeof(outcome->problem), "%s failed with error %lu: %s", callName,
               (unsigned long)error, text);
}

// The manager's part: the state and codes, or why they could not be had.
static void askManager(query_outcome* outcome)
{
    outcome->result = queryNotAsked;
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    if (manager == NULL) {
        describeFailure(outcome, "OpenSCManager", GetLastError());
        return;
    }
    // Asking for the state alone, which the manager grants to every user
    // of the usual services.
    SC_HANDLE service = openServiceByNameWithAccess(manager, serviceContext.serviceName, SERVICE_QUERY_STATUS);
    if (service == NULL) {
        DWORD error = GetLastError();
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
            outcome->result = queryNotInstalled;
            copyText(outcome->problem, sizeof(outcome->problem), "not installed");
        } else {
            describeFailure(outcome, "OpenService", error);
        }
        CloseServiceHandle(manager);
        return;
    }
    outcome->installed = true;
    DWORD needed = 0;
    if (!win32.QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, (LPBYTE)&outcome->status,
                                    sizeof(outcome->status), &needed)) {
        describeFailure(outcome, "QueryServiceStatusEx", GetLastError());
    } else {
        outcome->asked = true;
        const state_name* named = stateNamed(outcome->status.dwCurrentState);
        outcome->result = named != NULL ? named->result : queryOtherState;
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

// The service's own part, when it is the running controller's: facts left
// by a controller that has ended are never shown as current.
static void readFacts(query_outcome* outcome)
{
    if (!readServiceFacts(&outcome->facts)) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) {
            copyText(outcome->factsProblem, sizeof(outcome->factsProblem),
                     "the service has published no facts (it has not run since the machine started, or another "
                     "program runs it)");
        } else if (error == ERROR_BUSY) {
            copyText(outcome->factsProblem, sizeof(outcome->factsProblem),
                     "the service's facts kept changing while they were read; ask again");
        } else {
            char text[systemErrorTextSize];
            errorText(error, text, sizeof(text));
            formatText(outcome->factsProblem, sizeof(outcome->factsProblem),
                       "the service's facts could not be read: %s", text);
        }
        return;
    }
    DWORD running = outcome->status.dwProcessId;
    if (outcome->facts.controllerProcessId == 0 || outcome->facts.controllerProcessId != running) {
        if (running == 0) {
            formatText(outcome->factsProblem, sizeof(outcome->factsProblem),
                       "no controller runs; the facts left by process %lu are not shown",
                       (unsigned long)outcome->facts.controllerProcessId);
        } else {
            formatText(outcome->factsProblem, sizeof(outcome->factsProblem),
                       "the controller, process %lu, has not published its facts yet; those left by process %lu are "
                       "not shown",
                       (unsigned long)running, (unsigned long)outcome->facts.controllerProcessId);
        }
        return;
    }
    outcome->factsShown = true;
    const char* paths[2] = {outcome->facts.stdoutLog, outcome->facts.stderrLog};
    for (int i = 0; i < 2; i++) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (paths[i][0] != '\0' && GetFileAttributesExA(paths[i], GetFileExInfoStandard, &data)) {
            outcome->logSizes[i] = ((LONGLONG)data.nFileSizeHigh << 32) | data.nFileSizeLow;
        }
    }
}

// The hourly cap's hold, while it lasts (a time gone by holds nothing).
static ULONGLONG heldUntil(const service_facts* facts)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULONGLONG nowUtc = ((ULONGLONG)now.dwHighDateTime << 32) | now.dwLowDateTime;
    return facts->plannedRestartsHeldUntil > nowUtc ? facts->plannedRestartsHeldUntil : 0;
}

// --- as text -------------------------------------------------------------------

static void printTime(const char* before, ULONGLONG time)
{
    char text[48];
    formatUtcTime(time, text, sizeof(text));
    printf("%s%s", before, text);
}

static void printFacts(const query_outcome* outcome)
{
    const service_facts* facts = &outcome->facts;
    printf("    controller: process %lu", (unsigned long)facts->controllerProcessId);
    printTime(", started ", facts->controllerStarted);
    fputs("\n    server: ", stdout);
    if (facts->serverProcessId != 0) {
        printf("process %lu", (unsigned long)facts->serverProcessId);
        printTime(", launched ", facts->serverStarted);
    } else {
        fputs("none runs", stdout);
    }
    printf("; %lu launches since the service started", (unsigned long)facts->launches);
    if (facts->lastLaunchReason[0] != '\0') {
        printf(", the last for: %s", facts->lastLaunchReason);
    }
    fputs("\n    last end of the server: ", stdout);
    if (facts->lastExitTime != 0) {
        printf("exit code %lu (0x%lx)", (unsigned long)facts->lastExitCode, (unsigned long)facts->lastExitCode);
        printTime(" at ", facts->lastExitTime);
    } else {
        fputs("none", stdout);
    }
    printf("\n    restart delay: %lu ms\n    health check: ", (unsigned long)facts->restartDelayMs);
    if (facts->health[0] == '\0') {
        fputs("no answer since the launch (or none is set)", stdout);
    } else {
        printf("%s, %lu failed in a row", facts->health, (unsigned long)facts->healthFailures);
        if (facts->healthDetail[0] != '\0') {
            printf("; the last failure: %s", facts->healthDetail);
        }
    }
    fputs("\n", stdout);
    const char* names[2] = {"standard output", "standard error"};
    const char* paths[2] = {facts->stdoutLog, facts->stderrLog};
    ULONGLONG lost[2] = {facts->stdoutLost, facts->stderrLost};
    for (int i = 0; i < 2; i++) {
        printf("    %s log: ", names[i]);
        if (paths[i][0] == '\0') {
            fputs("none\n", stdout);
            continue;
        }
        fputs(paths[i], stdout);
        if (outcome->logSizes[i] >= 0) {
            printf(", %lld bytes", (long long)outcome->logSizes[i]);
        } else {
            fputs(", its size unknown", stdout);
        }
        printf(", %llu bytes reported lost\n", (unsigned long long)lost[i]);
    }
    fputs("    last thread dump: ", stdout);
    if (facts->threadDumpTime == 0) {
        fputs("none\n", stdout);
    } else {
        printTime("", facts->threadDumpTime);
        printf(" (%s), ", facts->threadDumpReason);
        if (facts->threadDumpProblem[0] == '\0') {
            fputs("asked for\n", stdout);
        } else {
            printf("not asked for: %s\n", facts->threadDumpProblem);
        }
    }
    printf("    planned restarts: %lu since the service started", (unsigned long)facts->plannedRestarts);
    if (facts->plannedRestartTime != 0) {
        printTime(", the last ", facts->plannedRestartTime);
        printf(" (%s)", facts->plannedRestartReason);
    }
    if (heldUntil(facts) != 0) {
        printTime("; PlannedRestartsPerHour holds them back until ", heldUntil(facts));
    }
    fputs("\n", stdout);
}

static void printOutcome(const query_outcome* outcome, const char* typedName)
{
    if (!outcome->asked) {
        if (outcome->result == queryNotInstalled) {
            printf("Service %s is not installed\n", typedName);
        } else {
            printf("The state of service %s could not be asked: %s\n", typedName, outcome->problem);
        }
        return;
    }
    const SERVICE_STATUS_PROCESS* status = &outcome->status;
    const state_name* named = stateNamed(status->dwCurrentState);
    printf("Service \"%s\" (%s): %s\n", serviceContext.displayName, serviceContext.serviceName,
           named != NULL ? named->name : "UNKNOWN");
    printf("    manager: state %lu, process %lu, exit codes %lu and %lu, check-point %lu, wait hint %lu ms, "
           "controls 0x%lx\n",
           (unsigned long)status->dwCurrentState, (unsigned long)status->dwProcessId,
           (unsigned long)status->dwWin32ExitCode, (unsigned long)status->dwServiceSpecificExitCode,
           (unsigned long)status->dwCheckPoint, (unsigned long)status->dwWaitHint,
           (unsigned long)status->dwControlsAccepted);
    if (outcome->factsShown) {
        printFacts(outcome);
    } else {
        printf("    facts: %s\n", outcome->factsProblem);
    }
}

// --- as JSON -------------------------------------------------------------------

static void jsonNumberOrNull(json_writer* writer, const char* name, bool has, ULONGLONG number)
{
    if (has) {
        jsonNumber(writer, name, number);
    } else {
        jsonNull(writer, name);
    }
}

static void jsonTextOrNull(json_writer* writer, const char* name, const char* text)
{
    jsonText(writer, name, text[0] != '\0' ? text : NULL);
}

static void jsonFacts(json_writer* writer, const query_outcome* outcome)
{
    bool shown = outcome->factsShown;
    const service_facts* facts = &outcome->facts;
    jsonBool(writer, "factsAvailable", shown);
    jsonText(writer, "factsProblem", shown ? NULL : outcome->factsProblem);
    jsonNumberOrNull(writer, "controllerProcessId", shown, facts->controllerProcessId);
    jsonTime(writer, "controllerStartedAt", shown ? facts->controllerStarted : 0);
    jsonNumberOrNull(writer, "serverProcessId", shown && facts->serverProcessId != 0, facts->serverProcessId);
    jsonTime(writer, "serverStartedAt", shown && facts->serverProcessId != 0 ? facts->serverStarted : 0);
    jsonNumberOrNull(writer, "launches", shown, facts->launches);
    jsonText(writer, "lastLaunchReason", shown && facts->launches != 0 ? facts->lastLaunchReason : NULL);
    jsonNumberOrNull(writer, "lastExitCode", shown && facts->lastExitTime != 0, facts->lastExitCode);
    jsonTime(writer, "lastExitAt", shown ? facts->lastExitTime : 0);
    jsonNumberOrNull(writer, "restartDelayMs", shown, facts->restartDelayMs);
    if (shown && facts->health[0] != '\0') {
        jsonBeginObject(writer, "health");
        jsonText(writer, "result", facts->health);
        jsonNumber(writer, "failuresInARow", facts->healthFailures);
        jsonTextOrNull(writer, "lastFailure", facts->healthDetail);
        jsonEndObject(writer);
    } else {
        jsonNull(writer, "health");
    }
    jsonBeginArray(writer, "logs");
    const char* streams[2] = {"stdout", "stderr"};
    const char* paths[2] = {facts->stdoutLog, facts->stderrLog};
    ULONGLONG lost[2] = {facts->stdoutLost, facts->stderrLost};
    for (int i = 0; shown && i < 2; i++) {
        jsonBeginObject(writer, NULL);
        jsonText(writer, "stream", streams[i]);
        jsonTextOrNull(writer, "path", paths[i]);
        jsonNumberOrNull(writer, "size", outcome->logSizes[i] >= 0, (ULONGLONG)outcome->logSizes[i]);
        jsonNumber(writer, "bytesLost", lost[i]);
        jsonEndObject(writer);
    }
    jsonEndArray(writer);
    if (shown && facts->threadDumpTime != 0) {
        jsonBeginObject(writer, "lastThreadDump");
        jsonTime(writer, "at", facts->threadDumpTime);
        jsonText(writer, "reason", facts->threadDumpReason);
        jsonBool(writer, "asked", facts->threadDumpProblem[0] == '\0');
        jsonTextOrNull(writer, "problem", facts->threadDumpProblem);
        jsonEndObject(writer);
    } else {
        jsonNull(writer, "lastThreadDump");
    }
    jsonNumberOrNull(writer, "plannedRestarts", shown, facts->plannedRestarts);
    if (shown && facts->plannedRestartTime != 0) {
        jsonBeginObject(writer, "lastPlannedRestart");
        jsonTime(writer, "at", facts->plannedRestartTime);
        jsonText(writer, "reason", facts->plannedRestartReason);
        jsonEndObject(writer);
    } else {
        jsonNull(writer, "lastPlannedRestart");
    }
    jsonTime(writer, "plannedRestartsHeldUntil", shown ? heldUntil(facts) : 0);
}

static void jsonOutcome(const query_outcome* outcome, const char* typedName)
{
    json_writer writer;
    beginJson(&writer, stdout);
    jsonBeginObject(&writer, NULL);
    bool asked = outcome->asked;
    const SERVICE_STATUS_PROCESS* status = &outcome->status;
    const state_name* named = asked ? stateNamed(status->dwCurrentState) : NULL;
    jsonText(&writer, "service", outcome->installed ? serviceContext.serviceName : typedName);
    jsonText(&writer, "displayName", outcome->installed ? serviceContext.displayName : NULL);
    if (outcome->result == queryNotAsked && !outcome->installed) {
        jsonNull(&writer, "installed");
    } else {
        jsonBool(&writer, "installed", outcome->installed);
    }
    jsonText(&writer, "state", asked ? (named != NULL ? named->name : "UNKNOWN") : NULL);
    jsonNumber(&writer, "exitCode", (ULONGLONG)outcome->result);
    jsonText(&writer, "error", outcome->result == queryNotAsked ? outcome->problem : NULL);
    jsonNumberOrNull(&writer, "stateCode", asked, status->dwCurrentState);
    jsonNumberOrNull(&writer, "processId", asked && status->dwProcessId != 0, status->dwProcessId);
    jsonNumberOrNull(&writer, "win32ExitCode", asked, status->dwWin32ExitCode);
    jsonNumberOrNull(&writer, "serviceExitCode", asked, status->dwServiceSpecificExitCode);
    jsonNumberOrNull(&writer, "checkPoint", asked, status->dwCheckPoint);
    jsonNumberOrNull(&writer, "waitHintMs", asked, status->dwWaitHint);
    jsonNumberOrNull(&writer, "controlsAccepted", asked, status->dwControlsAccepted);
    jsonFacts(&writer, outcome);
    jsonEndObject(&writer);
    endJson(&writer);
}

int queryService(bool json)
{
    // The look-up may turn a display name into the key name; what cannot
    // be found is named as it was typed.
    char typedName[contextStringSize];
    copyText(typedName, sizeof(typedName), serviceContext.serviceName);
    query_outcome outcome;
    ZeroMemory(&outcome, sizeof(outcome));
    outcome.logSizes[0] = -1;
    outcome.logSizes[1] = -1;
    askManager(&outcome);
    if (outcome.asked) {
        readFacts(&outcome);
    } else {
        copyText(outcome.factsProblem, sizeof(outcome.factsProblem),
                 outcome.result == queryNotInstalled ? "the service is not installed"
                                                     : "the service's state could not be asked");
    }
    if (json) {
        jsonOutcome(&outcome, typedName);
    } else {
        printOutcome(&outcome, typedName);
    }
    fflush(stdout);
    return outcome.result;
}
