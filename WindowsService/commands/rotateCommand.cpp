#include "rotateCommand.h"

#include <windows.h>
#include <stdio.h>

#include "serviceInstall.h"
#include "platform/consoleMessages.h"
#include "platform/serviceContext.h"

// The service's own control: the running service knows it as
// rotateLogsControl; a command reaches it only through the manager.
static const DWORD rotateLogsControlCode = 201;

int rotateServiceLogs()
{
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    if (manager == NULL) {
        printLastError("OpenSCManager");
        return 1;
    }
    int result = 1;
    SC_HANDLE service = openServiceByName(manager, serviceContext.serviceName);
    if (service == NULL) {
        printLastError("OpenService");
    } else {
        SERVICE_STATUS status;
        if (ControlService(service, rotateLogsControlCode, &status)) {
            printf("The logs of %s are rotated now.\n", serviceContext.serviceName);
            fflush(stdout);
            result = 0;
        } else {
            printLastError("ControlService");
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return result;
}
