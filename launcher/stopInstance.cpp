#include "launcher.h"

#include <string.h>

bool makeStopEventName(const char* instance, char* name, size_t size)
{
    char directory[1024];
    if (instance == NULL) {
        DWORD length = GetCurrentDirectoryA(sizeof directory, directory);
        if (length == 0 || length >= sizeof directory) {
            reportFailure("GetCurrentDirectoryA", "instance name",
                          length == 0 ? GetLastError() : ERROR_BUFFER_OVERFLOW);
            return false;
        }
        instance = directory;
    }
    // Object names may not hold backslashes; colons and forward slashes go
    // too, so a directory becomes one plain word.
    if (!formatText(name, size, "OrvaSample-Stop-%s", instance) || strlen(name) >= MAX_PATH) {
        reportFailure("naming the stop event", instance, ERROR_BUFFER_OVERFLOW);
        return false;
    }
    for (char* p = name; *p != '\0'; p++) {
        if (*p == '\\' || *p == ':' || *p == '/') {
            *p = '_';
        }
    }
    return true;
}

int runStopInstance(const launcher_options* options)
{
    int exitCode = 0;
    char name[MAX_PATH];
    if (!makeStopEventName(options->instance, name, sizeof name)) {
        exitCode = 1;
    } else {
        HANDLE stopEvent = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
        if (stopEvent == NULL) {
            // No start instance of that name is running.
            reportFailure("OpenEventA", name, GetLastError());
            exitCode = 1;
        } else {
            if (!SetEvent(stopEvent)) {
                reportFailure("SetEvent", name, GetLastError());
                exitCode = 1;
            }
            CloseHandle(stopEvent);
        }
    }
    if (options->stopLingerMs > 0) {
        Sleep(options->stopLingerMs);
    }
    return exitCode;
}
