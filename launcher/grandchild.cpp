#include "launcher.h"

#include <string.h>

// Writes the number through a temporary file renamed into place, so a reader
// never sees an empty or half-written pid file.
static bool writePidFile(const char* path, DWORD pid)
{
    char temporary[1024];
    if (!formatText(temporary, sizeof temporary, "%s.tmp", path)) {
        reportFailure("naming the temporary pid file", path, ERROR_BUFFER_OVERFLOW);
        return false;
    }
    char text[16];
    formatText(text, sizeof text, "%lu", (unsigned long)pid);
    HANDLE file = CreateFileA(temporary, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        reportFailure("CreateFileA", temporary, GetLastError());
        return false;
    }
    DWORD size = (DWORD)strlen(text);
    DWORD written = 0;
    bool ok = WriteFile(file, text, size, &written, NULL) && written == size;
    if (!ok) {
        reportFailure("WriteFile", temporary, GetLastError());
    }
    CloseHandle(file);
    if (ok && !MoveFileExA(temporary, path, MOVEFILE_REPLACE_EXISTING)) {
        reportFailure("MoveFileExA", path, GetLastError());
        ok = false;
    }
    if (!ok) {
        DeleteFileA(temporary);
    }
    return ok;
}

bool startGrandchild(const char* pidFile)
{
    char program[1024];
    DWORD length = GetModuleFileNameA(NULL, program, sizeof program);
    if (length == 0 || length >= sizeof program) {
        reportFailure("GetModuleFileNameA", "orva", length == 0 ? GetLastError() : ERROR_BUFFER_OVERFLOW);
        return false;
    }
    const char* name = program;
    for (const char* p = program; *p != '\0'; p++) {
        if (*p == '\\' || *p == '/') {
            name = p + 1;
        }
    }
    char commandLine[1100];
    if (!formatText(commandLine, sizeof commandLine, "%s -sleepforever", name)) {
        reportFailure("building the grandchild's command line", program, ERROR_BUFFER_OVERFLOW);
        return false;
    }
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    memset(&process, 0, sizeof process);
    // It inherits nothing: it must not hold the launcher's pipes or events.
    if (!CreateProcessA(program, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
        reportFailure("CreateProcessA", commandLine, GetLastError());
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return writePidFile(pidFile, process.dwProcessId);
}
