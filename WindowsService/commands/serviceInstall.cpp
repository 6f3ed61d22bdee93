#include "serviceInstall.h"

#include <string.h>

#include "platform/consoleMessages.h"
#include "platform/programLocation.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"
#include "settings/settings.h"

static const char eventSourcesKey[] = "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application";
static const DWORD supportedEventTypes =
    EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

typedef BOOL(WINAPI* change_service_config2)(SC_HANDLE service, DWORD infoLevel, LPVOID info);

SC_HANDLE openServiceByName(SC_HANDLE manager, const char* name)
{
    return openServiceByNameWithAccess(manager, name, SERVICE_ALL_ACCESS);
}

SC_HANDLE openServiceByNameWithAccess(SC_HANDLE manager, const char* name, DWORD access)
{
    SC_HANDLE service = OpenServiceA(manager, name, access);
    if (service != NULL) {
        // Every caller passes serviceName itself; copy only a foreign name.
        if (name != serviceContext.serviceName) {
            copyText(serviceContext.serviceName, contextStringSize, name);
        }
        serviceContext.displayName[0] = '\0';
        DWORD size = contextStringSize;
        if (!GetServiceDisplayNameA(manager, serviceContext.serviceName, serviceContext.displayName,
                                    &size)) {
            serviceContext.displayName[0] = '\0';
        }
        return service;
    }
    if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
        return NULL;
    }

    // Not a key name: try it as a display name. The typed text is kept in
    // displayName, which is what the messages print.
    if (name != serviceContext.displayName) {
        copyText(serviceContext.displayName, contextStringSize, name);
    }
    DWORD size = contextStringSize;
    if (!GetServiceKeyNameA(manager, serviceContext.displayName, serviceContext.serviceName, &size)) {
        DWORD error = GetLastError();
        // Leave a terminated name behind, whatever the call wrote.
        copyText(serviceContext.serviceName, contextStringSize, serviceContext.displayName);
        SetLastError(error);
        return NULL;
    }
    return OpenServiceA(manager, serviceContext.serviceName, access);
}

void setServiceDescription(SC_HANDLE service, const char* description)
{
    OSVERSIONINFOA version;
    memset(&version, 0, sizeof(version));
    version.dwOSVersionInfoSize = sizeof(version);
#if defined(_MSC_VER)
#pragma warning(suppress : 4996)  // deprecated, but it is the test we need
#endif
    BOOL known = GetVersionExA(&version);
    if (!known || version.dwPlatformId != VER_PLATFORM_WIN32_NT || version.dwMajorVersion < 5) {
        return;
    }
    // Looked up at run time: older systems have no ChangeServiceConfig2A.
    HMODULE advapi = LoadLibraryA("Advapi32.dll");
    if (advapi == NULL) {
        return;
    }
    change_service_config2 changeConfig =
        (change_service_config2)(void (*)())GetProcAddress(advapi, "ChangeServiceConfig2A");
    if (changeConfig != NULL) {
        SERVICE_DESCRIPTIONA info;
        info.lpDescription = (LPSTR)description;
        changeConfig(service, SERVICE_CONFIG_DESCRIPTION, &info);
    }
    FreeLibrary(advapi);
}

static bool reportRegistryFailure(LONG result, const char* callName)
{
    SetLastError((DWORD)result);
    printLastError(callName);
    return false;
}

bool registerEventSource(const char* name)
{
    char keyPath[contextStringSize];
    if (!formatText(keyPath, sizeof(keyPath), "%s\\%s", eventSourcesKey, name)) {
        // A cut path would register another source.
        return reportRegistryFailure(ERROR_FILENAME_EXCED_RANGE, "RegCreateKeyEx");
    }
    HKEY key;
    DWORD disposition = 0;
    LONG result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, (LPSTR) "", REG_OPTION_NON_VOLATILE,
                                  KEY_WRITE, NULL, &key, &disposition);
    if (result != ERROR_SUCCESS) {
        return reportRegistryFailure(result, "RegCreateKeyEx");
    }

    // Values of an existing source are overwritten like new ones.
    path_parts parts;
    splitPath(serviceContext.modulePath, &parts);
    char messageFileName[contextStringSize];
    getMessageFilePath(messageFileName);
    char messageFile[contextStringSize];
    bool written;
    if (messageFileName[0] == '\0' ||
        !formatText(messageFile, sizeof(messageFile), "%s%s%s", parts.drive, parts.directory,
                    messageFileName)) {
        written = reportRegistryFailure(ERROR_FILENAME_EXCED_RANGE, "RegSetValueEx");
    } else {
        result = RegSetValueExA(key, "EventMessageFile", 0, REG_SZ, (const BYTE*)messageFile,
                                (DWORD)strlen(messageFile) + 1);
        written = result == ERROR_SUCCESS || reportRegistryFailure(result, "RegSetValueEx");
    }
    if (written) {
        DWORD types = supportedEventTypes;
        result = RegSetValueExA(key, "TypesSupported", 0, REG_DWORD, (const BYTE*)&types,
                                sizeof(types));
        written = result == ERROR_SUCCESS || reportRegistryFailure(result, "RegSetValueEx");
    }
    RegCloseKey(key);
    return written;
}

int installService()
{
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (manager == NULL) {
        printLastError("OpenSCManager");
        return 1;
    }
    // The service runs this program without arguments, which makes it the
    // service. A path too long to quote is refused, not cut.
    char imagePath[contextStringSize];
    if (!formatText(imagePath, sizeof(imagePath), "\"%s\"", serviceContext.modulePath)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        printLastError("CreateService");
        CloseServiceHandle(manager);
        return 1;
    }
    SC_HANDLE service = CreateServiceA(manager, serviceContext.serviceName, serviceContext.displayName,
                                       SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, imagePath, NULL,
                                       NULL, NULL, NULL, NULL);
    if (service == NULL) {
        printLastError("CreateService");
        CloseServiceHandle(manager);
        return 1;
    }
    setServiceDescription(service, serviceContext.serviceDescription);
    CloseServiceHandle(service);
    // The stop command's credentials go into a key that only SYSTEM and the
    // Administrators can read, made now so that values added later by hand
    // land in it guarded. A failure is printed and undoes nothing.
    const char* failedCall = NULL;
    if (!protectCredentialsKey(true, &failedCall)) {
        printLastError(failedCall);
    }
    // The entry exists now; a failed source registration has been printed
    // and does not undo it.
    registerEventSource(serviceContext.serviceName);
    CloseServiceHandle(manager);
    return 0;
}
