#include "logSetup.h"

#include <stdio.h>
#include <string.h>

#include "eventLog.h"
#include "handles.h"
#include "logWriter.h"
#include "programLocation.h"
#include "properties.h"
#include "serviceContext.h"
#include "settings.h"
#include "textBuffers.h"
#include "win32Calls.h"

// One pipe: inheritable write end, non-inheritable read end. Both fields stay
// invalid when the pipe cannot be made.
static void createLogPipe(HANDLE* readEnd, HANDLE* writeEnd)
{
    SECURITY_ATTRIBUTES security = {sizeof(security), NULL, TRUE};
    HANDLE inheritableRead = INVALID_HANDLE_VALUE;
    *readEnd = INVALID_HANDLE_VALUE;
    *writeEnd = INVALID_HANDLE_VALUE;
    // Bigger than the default, so a server writing at full speed is held up
    // less while a writer appends its last chunk.
    if (!win32.CreatePipe(&inheritableRead, writeEnd, &security, logPipeSize)) {
        reportError(EVENTLOG_ERROR_TYPE, "SetStdHandle", GetLastError());
        *writeEnd = INVALID_HANDLE_VALUE;
        return;
    }
    HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, inheritableRead, self, readEnd, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        CloseHandle(inheritableRead);
        CloseHandle(*writeEnd);
        *readEnd = INVALID_HANDLE_VALUE;
        *writeEnd = INVALID_HANDLE_VALUE;
        return;
    }
    CloseHandle(inheritableRead);
}

void createLogPipes()
{
    createLogPipe(&serviceContext.stdoutPipeRead, &serviceContext.stdoutPipeWrite);
    createLogPipe(&serviceContext.stderrPipeRead, &serviceContext.stderrPipeWrite);
}

// Stores a resolved path in its field and releases it. A path too long for
// the field is refused: the field stays empty (its writer then drops what
// arrives) and the event names the whole path once.
static void takeLogPath(char* resolved, char* field, DWORD openFailedEvent)
{
    if (resolved == NULL) {
        return;
    }
    if (!copyText(field, contextStringSize, resolved)) {
        reportEvent(EVENTLOG_INFORMATION_TYPE, openFailedEvent, 3, serviceContext.serverName,
                    serviceContext.serviceName, resolved);
    }
    defaultFree(NULL, resolved);
}

static void setOverride(propertyTable* overrides, const char* valueName, const char* propertyName)
{
    char value[contextStringSize];
    DWORD size = sizeof(value);
    if (getStringSetting(valueName, value, &size)) {
        setProperty(overrides, propertyName, value);
    }
}

static HANDLE startWriter(LPTHREAD_START_ROUTINE writer, bool reportFailures)
{
    HANDLE thread = win32.CreateThread(NULL, 0, writer, NULL, 0, NULL);
    if (thread == NULL && reportFailures) {
        char code[16];
        formatText(code, sizeof(code), "%lu", (unsigned long)GetLastError());
        reportEvent(EVENTLOG_INFORMATION_TYPE, MSG_LOG_WRITER_NOT_STARTED, 1, code);
    }
    return heldHandle(thread);
}

void setupLogs(bool reportFailures)
{
    serviceContext.stopWriters.store(0, std::memory_order_release);
    serviceContext.stdoutLogPath[0] = '\0';
    serviceContext.stderrLogPath[0] = '\0';

    char rootDirectory[contextStringSize];
    getRootDirectory(rootDirectory);

    propertyTable* defaults = readProperties("");
    propertyTable* overrides = readProperties("");
    setProperty(defaults, "orva.rootdir", rootDirectory);
    setProperty(defaults, "orva.server.name", serviceContext.serverName);
    setProperty(defaults, "orva.systemout", "{orva.rootdir}\\logs\\{orva.server.name}-out.log");
    setProperty(defaults, "orva.systemerr", "{orva.rootdir}\\logs\\{orva.server.name}-err.log");
    setOverride(overrides, "SystemOut", "orva.systemout");
    setOverride(overrides, "SystemErr", "orva.systemerr");

    char* stdoutPath = getProperty(overrides, defaults, "orva.systemout");
    char* stderrPath = getProperty(overrides, defaults, "orva.systemerr");
    freePropertyTable(defaults);
    freePropertyTable(overrides);

    createLogPipes();

    takeLogPath(stdoutPath, serviceContext.stdoutLogPath, MSG_STDOUT_LOG_NOT_OPENED);
    takeLogPath(stderrPath, serviceContext.stderrLogPath, MSG_STDERR_LOG_NOT_OPENED);

    if (serviceContext.consoleMode) {
        return;
    }

    // The server's standard input: the NUL device, so a read ends at once
    // instead of failing on a handle that is not there.
    closeHandle(&serviceContext.serverInput);
    SECURITY_ATTRIBUTES security = {sizeof(security), NULL, TRUE};
    serviceContext.serverInput = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &security, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);

    prepareLogWriters();
    serviceContext.stdoutWriterThread = startWriter(runStdoutWriter, reportFailures);
    serviceContext.stderrWriterThread = startWriter(runStderrWriter, reportFailures);
}

void fillServerStartupInfo(STARTUPINFOA* startupInfo)
{
    if (serviceContext.consoleMode) {
        return;
    }
    startupInfo->dwFlags |= STARTF_USESTDHANDLES;
    startupInfo->hStdInput = serviceContext.serverInput;
    startupInfo->hStdOutput = serviceContext.stdoutPipeWrite;
    startupInfo->hStdError = serviceContext.stderrPipeWrite;
}
