#include "preShutdown.h"

#include "serviceStatus.h"
#include "stopSequence.h"
#include "platform/eventLog.h"
#include "platform/serviceContext.h"
#include "settings/settingsTable.h"

// Raises the manager's pre-shutdown timeout for this service to timeoutMs
// unless it is longer already. The failed call is named in the event; the
// service runs on with the timeout it had.
static void raisePreShutdownTimeout(DWORD timeoutMs)
{
    const char* failedCall = NULL;
    DWORD error = ERROR_SUCCESS;
    SC_HANDLE service = NULL;
    SERVICE_PRESHUTDOWN_INFO info;
    DWORD needed = 0;
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    if (manager == NULL) {
        failedCall = "OpenSCManager";
        error = GetLastError();
        goto cleanup;
    }
    service = OpenServiceA(manager, serviceContext.serviceName, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG);
    if (service == NULL) {
        failedCall = "OpenService";
        error = GetLastError();
        goto cleanup;
    }
    if (!QueryServiceConfig2A(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, (LPBYTE)&info, sizeof(info), &needed)) {
        failedCall = "QueryServiceConfig2";
        error = GetLastError();
        goto cleanup;
    }
    if (info.dwPreshutdownTimeout >= timeoutMs) {
        goto cleanup;
    }
    info.dwPreshutdownTimeout = timeoutMs;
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
    bool accepted = flagSetting(settingPreShutdown);
    acceptPreShutdown(accepted);
    if (!accepted) {
        return;
    }
    // A StopTimeout near 2^32 ms would not fit: the longest timeout stands then.
    ULONGLONG longest = longestStopMs(getStopTimeoutMs(), millisecondsSetting(settingThreadDumpWait));
    raisePreShutdownTimeout(longest < MAXDWORD ? (DWORD)longest : MAXDWORD);
}
