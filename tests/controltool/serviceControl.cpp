// servicecontrol.exe SERVICE CODE: sends the control code to the service
// through the service control manager and prints what came of it, one line:
//   ControlService SUCCESS: STATE <state>     exit status 0
//   ControlService FAILED <error>             exit status 1
// (2 and a usage line for bad arguments). The code is decimal: 1 stop,
// 4 interrogate, 128 to 255 the service's own controls.

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

// The access right each kind of control needs.
static DWORD accessFor(DWORD code)
{
    if (code >= 128 && code <= 255) {
        return SERVICE_USER_DEFINED_CONTROL;
    }
    switch (code) {
    case SERVICE_CONTROL_STOP:
        return SERVICE_STOP;
    case SERVICE_CONTROL_INTERROGATE:
        return SERVICE_INTERROGATE;
    default:
        return SERVICE_PAUSE_CONTINUE;
    }
}

int main(int argc, char** argv)
{
    char* end = NULL;
    unsigned long code = argc == 3 ? strtoul(argv[2], &end, 10) : 0;
    if (argc != 3 || end == argv[2] || *end != '\0') {
        printf("usage: servicecontrol SERVICE CODE\n");
        return 2;
    }
    DWORD error = ERROR_SUCCESS;
    SERVICE_STATUS status = {};
    SC_HANDLE service = NULL;
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    if (manager == NULL) {
        error = GetLastError();
        goto cleanup;
    }
    service = OpenServiceA(manager, argv[1], accessFor((DWORD)code));
    if (service == NULL) {
        error = GetLastError();
        goto cleanup;
    }
    if (!ControlService(service, (DWORD)code, &status)) {
        error = GetLastError();
    }

cleanup:
    if (service != NULL) {
        CloseServiceHandle(service);
    }
    if (manager != NULL) {
        CloseServiceHandle(manager);
    }
    if (error != ERROR_SUCCESS) {
        printf("ControlService FAILED %lu\n", (unsigned long)error);
        return 1;
    }
    printf("ControlService SUCCESS: STATE %lu\n", (unsigned long)status.dwCurrentState);
    return 0;
}
