// svcbench.exe: measurements of a running orvasvc service, taken from inside
// Wine for scripts/bench-supervision.sh. Each command prints one number.
//
//   svcbench running <service>     signals <service>-StartEvent, waits for
//                                  SERVICE_RUNNING: milliseconds
//   svcbench relaunch <service>    terminates the service's current server
//                                  (a child of the service process) with
//                                  exit code 0, waits for the next child:
//                                  milliseconds
//   svcbench stop <service>        stop control, waits for SERVICE_STOPPED:
//                                  milliseconds
//   svcbench handles <service>     open handles of the service process,
//                                  counted by duplicating every handle value
//   svcbench server <service>      process id of the current server (0: none)
//
// Exit status 0 on success, 1 (with a message on standard error) otherwise.

#include <windows.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <string.h>

namespace {

const DWORD waitLimitMs = 120000;

double nowMs()
{
    static LARGE_INTEGER frequency = {};
    if (frequency.QuadPart == 0) {
        QueryPerformanceFrequency(&frequency);
    }
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return (double)now.QuadPart * 1000.0 / (double)frequency.QuadPart;
}

int fail(const char* what)
{
    fprintf(stderr, "svcbench: %s failed (error %lu)\n", what, (unsigned long)GetLastError());
    return 1;
}

SC_HANDLE openService(const char* name, DWORD access)
{
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    if (manager == NULL) {
        return NULL;
    }
    SC_HANDLE service = OpenServiceA(manager, name, access);
    CloseServiceHandle(manager);
    return service;
}

bool queryStatus(SC_HANDLE service, SERVICE_STATUS_PROCESS* status)
{
    DWORD needed = 0;
    return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, (LPBYTE)status, sizeof(*status), &needed) !=
           FALSE;
}

// Polls as fast as it can until the service is in state (false after the limit).
bool waitForState(SC_HANDLE service, DWORD state)
{
    double end = nowMs() + waitLimitMs;
    SERVICE_STATUS_PROCESS status;
    while (nowMs() < end) {
        if (queryStatus(service, &status) && status.dwCurrentState == state) {
            return true;
        }
        Sleep(0);
    }
    return false;
}

// The first child process of parent other than skip, or 0.
DWORD childOf(DWORD parent, DWORD skip)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof(entry);
    DWORD found = 0;
    for (BOOL more = Process32First(snapshot, &entry); more && found == 0;
         more = Process32Next(snapshot, &entry)) {
        if (entry.th32ParentProcessID == parent && entry.th32ProcessID != skip) {
            found = entry.th32ProcessID;
        }
    }
    CloseHandle(snapshot);
    return found;
}

DWORD servicePid(SC_HANDLE service)
{
    SERVICE_STATUS_PROCESS status;
    return queryStatus(service, &status) ? status.dwProcessId : 0;
}

int running(SC_HANDLE service, const char* name)
{
    char eventName[300];
    snprintf(eventName, sizeof(eventName), "%s-StartEvent", name);
    HANDLE startEvent = OpenEventA(EVENT_MODIFY_STATE, FALSE, eventName);
    if (startEvent == NULL) {
        return fail("OpenEvent");
    }
    double began = nowMs();
    SetEvent(startEvent);
    bool reached = waitForState(service, SERVICE_RUNNING);
    double took = nowMs() - began;
    CloseHandle(startEvent);
    if (!reached) {
        return fail("waiting for SERVICE_RUNNING");
    }
    printf("%.2f\n", took);
    return 0;
}

int relaunch(SC_HANDLE service)
{
    DWORD parent = servicePid(service);
    DWORD server = childOf(parent, 0);
    HANDLE process = server != 0 ? OpenProcess(PROCESS_TERMINATE, FALSE, server) : NULL;
    if (process == NULL) {
        return fail("opening the server");
    }
    double began = nowMs();
    TerminateProcess(process, 0);
    CloseHandle(process);
    double end = began + waitLimitMs;
    DWORD next = 0;
    while (next == 0 && nowMs() < end) {
        next = childOf(parent, server);
    }
    double took = nowMs() - began;
    if (next == 0) {
        return fail("waiting for the next launch");
    }
    printf("%.2f\n", took);
    return 0;
}

int stop(SC_HANDLE service)
{
    SERVICE_STATUS status;
    double began = nowMs();
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
        return fail("ControlService");
    }
    bool reached = waitForState(service, SERVICE_STOPPED);
    double took = nowMs() - began;
    if (!reached) {
        return fail("waiting for SERVICE_STOPPED");
    }
    printf("%.2f\n", took);
    return 0;
}

// GetProcessHandleCount gives 0 under Wine: duplicate every handle value
// instead; each one that duplicates is open in the target.
int handles(SC_HANDLE service)
{
    HANDLE target = OpenProcess(PROCESS_DUP_HANDLE, FALSE, servicePid(service));
    if (target == NULL) {
        return fail("OpenProcess");
    }
    unsigned long count = 0;
    for (ULONG_PTR value = 4; value < 0x40000; value += 4) {
        HANDLE copy = NULL;
        if (DuplicateHandle(target, (HANDLE)value, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
            count++;
            CloseHandle(copy);
        }
    }
    CloseHandle(target);
    printf("%lu\n", count);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: svcbench running|relaunch|stop|handles|server <service>\n");
        return 1;
    }
    const char* command = argv[1];
    SC_HANDLE service = openService(argv[2], SERVICE_QUERY_STATUS | SERVICE_STOP);
    if (service == NULL) {
        return fail("OpenService");
    }
    int result = 1;
    if (strcmp(command, "running") == 0) {
        result = running(service, argv[2]);
    } else if (strcmp(command, "relaunch") == 0) {
        result = relaunch(service);
    } else if (strcmp(command, "stop") == 0) {
        result = stop(service);
    } else if (strcmp(command, "handles") == 0) {
        result = handles(service);
    } else if (strcmp(command, "server") == 0) {
        printf("%lu\n", (unsigned long)childOf(servicePid(service), 0));
        result = 0;
    } else {
        fprintf(stderr, "svcbench: unknown command %s\n", command);
    }
    CloseServiceHandle(service);
    return result;
}
