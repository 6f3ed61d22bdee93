// servicequery.exe: answers, for each service name read from standard input
// (one per line), the service's status, one line each:
//   STATE <state> <win32 exit code> <service exit code> <check-point> <wait hint>
//   NONE <error>        when its status cannot be read (no such service: 1060)
// until standard input ends. One process answers a whole test's polls,
// where each `sc query` is a Wine process of its own. Two requests more, for
// a test's clean-up, carry out what `sc stop` and `sc delete` do:
//   stop<TAB><name>      DONE <error, 0 when the stop was sent>
//   delete<TAB><name>    DONE <error, 0 when the service is marked for deletion>

#include <windows.h>
#include <stdio.h>
#include <string.h>

static void answer(SC_HANDLE manager, const char* name)
{
    SC_HANDLE service = manager != NULL ? OpenServiceA(manager, name, SERVICE_QUERY_STATUS) : NULL;
    SERVICE_STATUS status = {};
    if (service == NULL || !QueryServiceStatus(service, &status)) {
        printf("NONE %lu\n", (unsigned long)GetLastError());
    } else {
        printf("STATE %lu %lu %lu %lu %lu\n", (unsigned long)status.dwCurrentState,
               (unsigned long)status.dwWin32ExitCode, (unsigned long)status.dwServiceSpecificExitCode,
               (unsigned long)status.dwCheckPoint, (unsigned long)status.dwWaitHint);
    }
    if (service != NULL) {
        CloseServiceHandle(service);
    }
    fflush(stdout);
}

// ControlService(SERVICE_CONTROL_STOP) or DeleteService, as sc does them.
static void carryOut(SC_HANDLE manager, const char* verb, const char* name)
{
    bool stop = strcmp(verb, "stop") == 0;
    SC_HANDLE service = manager != NULL ? OpenServiceA(manager, name, stop ? SERVICE_STOP : DELETE) : NULL;
    SERVICE_STATUS status = {};
    bool done = service != NULL && (stop ? ControlService(service, SERVICE_CONTROL_STOP, &status) != FALSE
                                         : DeleteService(service) != FALSE);
    printf("DONE %lu\n", done ? 0ul : (unsigned long)GetLastError());
    if (service != NULL) {
        CloseServiceHandle(service);
    }
    fflush(stdout);
}

int main()
{
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    char line[512];
    while (fgets(line, sizeof line, stdin) != NULL) {
        line[strcspn(line, "\r\n")] = '\0';
        char* tab = strchr(line, '\t');
        if (tab != NULL) {
            *tab = '\0';
            carryOut(manager, line, tab + 1);
        } else if (line[0] != '\0') {
            answer(manager, line);
        }
    }
    if (manager != NULL) {
        CloseServiceHandle(manager);
    }
    return 0;
}
