#include "preShutdown.h"

#include "eventLog.h"
#include "serviceContext.h"
#include "settings.h"

// The manager's timeout for this service. The failed call is named in the
// event; the service runs on with the manager's default timeout.
static void setPreShutdownTimeout(DWORD timeoutMs)
{
    const char* failedCall = NULL;
    DWORD error = ERROR_SUCCESS;
    SC_HANDLE service = NULL;
    SERVICE_PRESHUTDOWN_INFO info;
    info.dwPreshutdownTimeout = timeoutMs;
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    if (manager == NULL) {
        failedCall = "OpenSCManager";
        error = GetLastError();
        goto cleanup;
    }
    service = OpenServiceA(manager, serviceContext.serviceName, SERVICE_CHANGE_CONFIG);
    if (service == NULL) {
        failedCall = "OpenService";
        error = GetLastError();
        goto cleanup;
    }
    if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &info)) {
        failedCall = "ChangeServiceConfig2";
        error = GetLastError();
    }

cleanup:
    if (service != NULL) {
        CloseServiceHandle(service);
    }
    if (manager != NULL) {
        CloseServiceHandle(manager);
    }
    if (failedCall != NULL) {
        reportError(EVENTLOG_WARNING_TYPE, failedCall, error);
    }
}

void configurePreShutdown()
{
    DWORD setting = 1;
    getDwordSetting("PreShutdown", &setting);
    serviceContext.preShutdownAccepted = setting != 0;
    if (!serviceContext.preShutdownAccepted) {
        return;
    }
    // A StopTimeout near 2^32 ms would wrap: the longest timeout stands then.
    DWORD stopMs = getStopTimeoutMs();
    DWORD timeoutMs = stopMs <= MAXDWORD - preShutdownMarginMs ? stopMs + preShutdownMarginMs : MAXDWORD;
    setPreShutdownTimeout(timeoutMs);
}
