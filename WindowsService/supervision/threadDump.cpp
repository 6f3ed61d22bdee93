#include "threadDump.h"

#include <stdio.h>

#include "supervisionState.h"
#include "facts/serviceFacts.h"
#include "platform/eventLog.h"
#include "platform/handles.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"
#include "platform/win32Calls.h"
#include "settings/settingsTable.h"

// The manager hears from the service at least this often during the wait.
static const DWORD dumpSliceMs = 15000;
// Added to a wait hint for the work around the wait it covers.
static const DWORD dumpHintMarginMs = 2000;

// In dump_reason order.
static const char* const reasonNames[] = {"hang", "stop timeout", "request"};

// "<what> failed: <the system's text>", for the failure's event.
static void describeFailure(char* problem, size_t size, const char* what, DWORD error)
{
    char text[systemErrorTextSize];
    systemErrorText(error, text, sizeof(text));
    formatText(problem, size, "%s failed: %s", what, text);
}

static void reportDump(const launcher_process* server, dump_reason reason, const char* problem)
{
    char idText[16];
    formatText(idText, sizeof(idText), "%lu", (unsigned long)server->processId);
    if (problem == NULL) {
        reportEvent(EVENTLOG_INFORMATION_TYPE, MSG_THREAD_DUMP_ASKED, 4, serviceContext.serverName,
                    serviceContext.serviceName, idText, reasonNames[reason]);
    } else {
        reportEvent(EVENTLOG_WARNING_TYPE, MSG_THREAD_DUMP_FAILED, 5, serviceContext.serverName,
                    serviceContext.serviceName, idText, reasonNames[reason], problem);
    }
    factThreadDump(reasonNames[reason], problem);
    // Under -console the dump itself shows on the console; this says why.
    if (serviceContext.consoleMode) {
        if (problem == NULL) {
            printf("Thread dump of process %s asked (%s).\n", idText, reasonNames[reason]);
        } else {
            printf("Thread dump of process %s not asked (%s): %s\n", idText, reasonNames[reason], problem);
        }
        fflush(stdout);
    }
}

DWORD askForThreadDump(const launcher_process* server, dump_reason reason)
{
    char problem[systemErrorTextSize + 64] = "";
    DWORD error = NO_ERROR;
    BOOL ownWow64 = FALSE;
    BOOL serverWow64 = FALSE;
    HMODULE kernel = NULL;
    FARPROC routine = NULL;
    HANDLE thread = NULL;

    if (!win32.IsWow64Process(GetCurrentProcess(), &ownWow64) ||
        !win32.IsWow64Process(server->process, &serverWow64)) {
        error = GetLastError();
        describeFailure(problem, sizeof(problem), "IsWow64Process", error);
        goto cleanup;
    }
    if (ownWow64 != serverWow64) {
        // The routine's address below is that of our own kernel32; in a
        // process of the other bitness it lies elsewhere, and a thread
        // started there would crash the server.
        error = ERROR_NOT_SUPPORTED;
        copyText(problem, sizeof(problem),
                 serverWow64 ? "the server is a 32-bit process and the service a 64-bit one."
                             : "the server is a 64-bit process and the service a 32-bit one.");
        goto cleanup;
    }
    // kernel32 lies at the same address in every process of one bitness
    // (chosen once per boot), so our address of the routine is the server's.
    kernel = GetModuleHandleA("kernel32.dll");
    routine = kernel != NULL ? win32.GetProcAddress(kernel, "CtrlRoutine") : NULL;
    if (routine == NULL) {
        error = GetLastError();
        describeFailure(problem, sizeof(problem), "GetProcAddress for CtrlRoutine", error);
        goto cleanup;
    }
    // Through void (*)(void), the one function type that casts to any other
    // without a word: FARPROC names no parameters.
    thread = win32.CreateRemoteThread(server->process, NULL, 0,
                                      (LPTHREAD_START_ROUTINE)(void (*)(void))routine,
                                      (LPVOID)(ULONG_PTR)CTRL_BREAK_EVENT, 0, NULL);
    if (thread == NULL) {
        error = GetLastError();
        describeFailure(problem, sizeof(problem), "CreateRemoteThread", error);
        goto cleanup;
    }
    // Never waited for: the server's handlers take what time they take, and
    // whoever waits for the dump bounds that wait itself.
    CloseHandle(thread);

cleanup:
    reportDump(server, reason, error == NO_ERROR ? NULL : problem);
    return error;
}

// Waits up to waitMs for the dump, in slices with a new check-point before
// each, until the time is up or the launcher has ended (nothing more comes
// from it) or the wait fails, unless the interrupt (when open) comes first.
static end_wait waitForDump(HANDLE process, ULONGLONG waitMs, HANDLE interrupt)
{
    ULONGLONG until = GetTickCount64() + waitMs;
    // The interrupt first: it wins over an end at the same moment.
    HANDLE waitSet[2] = {interrupt, process};
    bool interruptible = isOpenHandle(interrupt);
    DWORD first = interruptible ? 0 : 1;
    for (;;) {
        ULONGLONG now = GetTickCount64();
        if (now >= until) {
            return endWaitOver;
        }
        DWORD slice = until - now < dumpSliceMs ? (DWORD)(until - now) : dumpSliceMs;
        supervisionChange(eventProgress, slice + dumpHintMarginMs);
        DWORD result = WaitForMultipleObjects(2 - first, waitSet + first, FALSE, slice);
        if (interruptible && result == WAIT_OBJECT_0) {
            return endWaitTakenOver;
        }
        if (result != WAIT_TIMEOUT) {
            return endWaitOver;
        }
    }
}

end_wait dumpBeforeEnding(const launcher_process* server, dump_reason reason, HANDLE interrupt)
{
    ULONGLONG waitMs = millisecondsSetting(settingThreadDumpWait);
    DWORD exitCode = 0;
    // A launcher that has ended takes no dump, whatever its job still runs;
    // one whose state cannot be read is left alone too.
    if (waitMs == 0 || !isOpenHandle(server->process) || !GetExitCodeProcess(server->process, &exitCode) ||
        exitCode != STILL_ACTIVE) {
        return endWaitOver;
    }
    if (askForThreadDump(server, reason) != NO_ERROR) {
        // Reported; the end goes on as without dumps.
        return endWaitOver;
    }
    return waitForDump(server->process, waitMs, interrupt);
}

DWORD threadDumpOnRequest()
{
    // Off is off on request too: a server without a Ctrl+Break handler
    // ends on one, and ThreadDumpWait 0 is how such a server is kept safe.
    if (millisecondsSetting(settingThreadDumpWait) == 0) {
        return ERROR_INVALID_SERVICE_CONTROL;
    }
    launcher_process server;
    DWORD result = serverForDump(&server);
    if (result == NO_ERROR) {
        result = askForThreadDump(&server, dumpForRequest);
    }
    closeLauncherProcess(&server);
    return result;
}
