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

// In dump_reason order.
static const char* const reasonNames[] = {"hang", "stop timeout", "request", "planned restart", "output trigger"};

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

// IsWow64Process2's and GetProcessInformation's words for a machine.
static const USHORT machineUnknown = 0;  // IMAGE_FILE_MACHINE_UNKNOWN: not a WOW64 process
static const USHORT machineX64 = 0x8664;
static const USHORT machineArm64 = 0xAA64;
#if defined(_M_ARM64) || defined(__aarch64__)
static const USHORT ownImageMachine = machineArm64;
#else
static const USHORT ownImageMachine = machineX64;
#endif
// GetProcessInformation's ProcessMachineTypeInfo, and what it fills.
static const int processMachineTypeInfo = 9;
struct process_machine_information {
    USHORT processMachine;
    USHORT reserved;
    ULONG machineAttributes;
};

static const char* machineName(USHORT machine)
{
    return machine == machineX64 ? "an x64" : machine == machineArm64 ? "an ARM64" : "another machine's";
}

// The machine a process runs as (Windows 11 on), with the last error when
// it cannot be told.
static bool processMachine(HANDLE process, USHORT* machine)
{
    process_machine_information information;
    ZeroMemory(&information, sizeof(information));
    if (!win32.GetProcessInformation(process, processMachineTypeInfo, &information, sizeof(information))) {
        return false;
    }
    *machine = information.processMachine;
    return true;
}

// Whether this process and the server run under WOW64 (as 32-bit
// processes), and the system's own machine. NO_ERROR, or the error with
// problem saying what failed.
static DWORD readWow64(HANDLE server, bool* ownWow64, bool* serverWow64, USHORT* native, char* problem, size_t size)
{
    USHORT own = machineUnknown;
    USHORT other = machineUnknown;
    if (win32.IsWow64Process2(GetCurrentProcess(), &own, native) && win32.IsWow64Process2(server, &other, NULL)) {
        *ownWow64 = own != machineUnknown;
        *serverWow64 = other != machineUnknown;
        return NO_ERROR;
    }
    DWORD error = GetLastError();
    if (error != ERROR_PROC_NOT_FOUND) {
        describeFailure(problem, size, "IsWow64Process2", error);
        return error;
    }
    // Before Windows 10 1709 no other machine is emulated, only WOW64 runs
    // 32-bit processes, which IsWow64Process tells.
    *native = ownImageMachine;
    BOOL ownFlag = FALSE;
    BOOL serverFlag = FALSE;
    if (!win32.IsWow64Process(GetCurrentProcess(), &ownFlag) || !win32.IsWow64Process(server, &serverFlag)) {
        error = GetLastError();
        describeFailure(problem, size, "IsWow64Process", error);
        return error;
    }
    *ownWow64 = ownFlag != FALSE;
    *serverWow64 = serverFlag != FALSE;
    return NO_ERROR;
}

// Whether the server runs as the machine the service runs as, so that the
// routine's address in our kernelbase is the routine in the server's, and
// a thread started there runs it rather than crashing the server: the same
// bitness, and on an ARM64 system (where this x64 program is emulated) the
// same machine. NO_ERROR, or the error with problem saying why not.
static DWORD checkSameMachine(HANDLE server, char* problem, size_t size)
{
    bool ownWow64 = false;
    bool serverWow64 = false;
    USHORT native = machineUnknown;
    DWORD error = readWow64(server, &ownWow64, &serverWow64, &native, problem, size);
    if (error != NO_ERROR) {
        return error;
    }
    if (ownWow64 != serverWow64) {
        // The routine's address below is that of our own kernelbase; in a
        // process of the other bitness it lies elsewhere.
        copyText(problem, size,
                 serverWow64 ? "the server is a 32-bit process and the service a 64-bit one."
                             : "the server is a 64-bit process and the service a 32-bit one.");
        return ERROR_NOT_SUPPORTED;
    }
    if (ownWow64 || native == ownImageMachine) {
        return NO_ERROR;
    }
    // This program is emulated (x64 on ARM64): IsWow64Process2 says "not
    // WOW64" of an emulated x64 process and of a native ARM64 one alike;
    // only each process's own machine tells them apart.
    USHORT ownMachine = machineUnknown;
    USHORT serverMachine = machineUnknown;
    if (!processMachine(GetCurrentProcess(), &ownMachine) || !processMachine(server, &serverMachine)) {
        error = GetLastError();
        describeFailure(problem, size, "GetProcessInformation", error);
        return error;
    }
    if (ownMachine != serverMachine) {
        formatText(problem, size, "the server is %s process and the service %s one (emulated).",
                   machineName(serverMachine), machineName(ownMachine));
        return ERROR_NOT_SUPPORTED;
    }
    return NO_ERROR;
}

// The system's console control routine: kernelbase exports it on current
// Windows (Windows 10's kernel32 no longer does), kernel32 on older ones.
// kernelbase and kernel32 lie at the same address in every process of one
// machine (chosen once per boot), so our address of the routine is the
// server's. Null, with the last error, when neither exports it.
static FARPROC consoleControlRoutine()
{
    static const char* const modules[] = {"kernelbase.dll", "kernel32.dll"};
    DWORD error = ERROR_PROC_NOT_FOUND;
    for (const char* name : modules) {
        HMODULE module = GetModuleHandleA(name);
        FARPROC routine = module != NULL ? win32.GetProcAddress(module, "CtrlRoutine") : NULL;
        if (routine != NULL) {
            return routine;
        }
        error = GetLastError();
    }
    SetLastError(error);
    return NULL;
}

DWORD askForThreadDump(const launcher_process* server, dump_reason reason)
{
    char problem[systemErrorTextSize + 64] = "";
    FARPROC routine = NULL;
    HANDLE thread = NULL;
    DWORD error = checkSameMachine(server->process, problem, sizeof(problem));
    if (error != NO_ERROR) {
        goto cleanup;
    }
    routine = consoleControlRoutine();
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
        supervisionChange(eventProgress, slice + waitHintMarginMs);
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
    return threadDumpOfRunningServer(dumpForRequest);
}

DWORD threadDumpOfRunningServer(dump_reason reason)
{
    // Off is off on request too: a server without a Ctrl+Break handler
    // ends on one, and ThreadDumpWait 0 is how such a server is kept safe.
    if (millisecondsSetting(settingThreadDumpWait) == 0) {
        return ERROR_INVALID_SERVICE_CONTROL;
    }
    launcher_process server;
    DWORD result = serverForDump(&server);
    if (result == NO_ERROR) {
        result = askForThreadDump(&server, reason);
    }
    closeLauncherProcess(&server);
    return result;
}
