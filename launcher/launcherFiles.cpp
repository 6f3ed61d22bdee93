#include "launcher.h"

#include <string.h>

bool appendRecord(const char* path, const launcher_options* options)
{
    bool stopInstance = options->stop;
    char directory[1024];
    DWORD length = GetCurrentDirectoryA(sizeof directory, directory);
    if (length == 0 || length >= sizeof directory) {
        reportFailure("GetCurrentDirectoryA", path, length == 0 ? GetLastError() : ERROR_BUFFER_OVERFLOW);
        return false;
    }
    // The command line is at most 32767 characters, so the line always fits.
    static char line[40 * 1024];
    if (!formatText(line, sizeof line, "%s %lu %s %s\n", stopInstance ? "stop" : "start",
                       (unsigned long)GetCurrentProcessId(), directory, GetCommandLineA())) {
        reportFailure("appending the record", path, ERROR_BUFFER_OVERFLOW);
        return false;
    }
    for (int i = 0; i < options->recordedVariableCount; i++) {
        const char* name = options->recordedVariables[i];
        static char value[32768];
        DWORD valueLength = GetEnvironmentVariableA(name, value, sizeof value);
        if (valueLength == 0 || valueLength >= sizeof value) {
            copyText(value, sizeof value, "<unset>");
        }
        char entry[sizeof value + 128];
        if (!formatText(entry, sizeof entry, "env %lu %s %s\n", (unsigned long)GetCurrentProcessId(), name, value) ||
            !appendText(line, sizeof line, entry)) {
            reportFailure("appending the record", path, ERROR_BUFFER_OVERFLOW);
            return false;
        }
    }
    return appendRecordText(path, line);
}

bool appendRecordText(const char* path, const char* line)
{
    // Append-only access puts each write at the end of the file, so the start
    // and stop instances cannot overwrite each other's lines.
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        reportFailure("CreateFileA", path, GetLastError());
        return false;
    }
    DWORD size = (DWORD)strlen(line);
    DWORD written = 0;
    bool ok = WriteFile(file, line, size, &written, NULL) && written == size;
    if (!ok) {
        reportFailure("WriteFile", path, GetLastError());
    } else if (!FlushFileBuffers(file)) {
        reportFailure("FlushFileBuffers", path, GetLastError());
        ok = false;
    }
    CloseHandle(file);
    return ok;
}

bool claimMisbehaviour(const char* onceMarker)
{
    if (onceMarker == NULL) {
        return true;
    }
    HANDLE file = CreateFileA(onceMarker, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            // Without a marker every restart would misbehave again: behave instead.
            reportFailure("CreateFileA", onceMarker, error);
        }
        return false;
    }
    CloseHandle(file);
    return true;
}
