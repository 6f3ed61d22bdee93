#include "logSetup.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "logCapture.h"
#include "logRotation.h"
#include "logWriter.h"
#include "properties.h"
#include "facts/serviceFacts.h"
#include "platform/eventLog.h"
#include "platform/handles.h"
#include "platform/programLocation.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"
#include "platform/win32Calls.h"
#include "settings/settingsTable.h"

// One stream's pipe: inheritable write end, non-inheritable read end. A pipe
// that cannot be made is reported with the call that failed, and the stream
// is discarded (NUL in its place), so the server is never handed a dead
// handle or a pipe no one reads.
static void createLogPipe(log_stream_capture* capture)
{
    SECURITY_ATTRIBUTES security = {sizeof(security), NULL, TRUE};
    HANDLE inheritableRead = INVALID_HANDLE_VALUE;
    capture->pipeRead = INVALID_HANDLE_VALUE;
    capture->pipeWrite = INVALID_HANDLE_VALUE;
    // Bigger than the default, so a server writing at full speed is held up
    // less while a writer appends its last chunk.
    if (!win32.CreatePipe(&inheritableRead, &capture->pipeWrite, &security, logPipeSize)) {
        reportError(EVENTLOG_ERROR_TYPE, "CreatePipe", GetLastError());
        capture->pipeWrite = INVALID_HANDLE_VALUE;
        discardStream(capture);
        return;
    }
    HANDLE self = GetCurrentProcess();
    if (!win32.DuplicateHandle(self, inheritableRead, self, &capture->pipeRead, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        reportError(EVENTLOG_ERROR_TYPE, "DuplicateHandle", GetLastError());
        capture->pipeRead = INVALID_HANDLE_VALUE;
        CloseHandle(inheritableRead);
        discardStream(capture);
        return;
    }
    CloseHandle(inheritableRead);
}

void createLogPipes()
{
    for (int i = 0; i < 2; i++) {
        createLogPipe(captureOf((log_stream)i));
    }
}

// The server's standard input in service mode: the NUL device, so a read
// ends at once instead of failing on a handle that is not there.
static HANDLE nulInput()
{
    SECURITY_ATTRIBUTES security = {sizeof(security), NULL, TRUE};
    return heldHandle(CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &security, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, NULL));
}

// Under -console with its output captured, the server still reads the
// console's input, as it would without the capture: an inheritable copy
// (the process's own handle need not be inheritable), or NUL without one.
static HANDLE consoleInputCopy()
{
    HANDLE copy = inheritableCopy(GetStdHandle(STD_INPUT_HANDLE));
    return isOpenHandle(copy) ? copy : nulInput();
}

// A log path setting as read from the registry.
enum log_setting { settingAbsent, settingPresent, settingTooLong };

// One of the two logs: its registry value and its property.
struct log_path_choice {
    setting_id setting;        // SystemOut
    const char* propertyName;  // "orva.systemout"
    log_stream stream;
};

static log_setting readLogSetting(propertyTable* overrides, setting_id setting, const char* propertyName)
{
    char value[contextStringSize];
    if (textSetting(setting, value, sizeof(value))) {
        setProperty(overrides, propertyName, value);
        return settingPresent;
    }
    return GetLastError() == ERROR_MORE_DATA ? settingTooLong : settingAbsent;
}

// A path named by itself: from a drive (C:...), a share or device (\\...),
// or the current drive's root (\...).
static bool isAnchoredPath(const char* path)
{
    return path[0] == '\\' || (isalpha((unsigned char)path[0]) && path[1] == ':');
}

// The path the writer uses for an expanded one, in field: a relative path is
// taken below the installation root, not below the service's current
// directory (C:\Windows\System32). False, and field empty, when there is no
// path or it does not fit with its numbered names.
static bool resolveLogPath(const char* expanded, const char* rootDirectory, char* field)
{
    field[0] = '\0';
    if (expanded == NULL || expanded[0] == '\0') {
        return false;
    }
    bool copied = isAnchoredPath(expanded) ? copyText(field, contextStringSize, expanded)
                                           : formatText(field, contextStringSize, "%s\\%s", rootDirectory, expanded);
    if (!copied || !logPathFits(field)) {
        field[0] = '\0';
        return false;
    }
    return true;
}

// Decides one log's path, the settings of both logs in overrides. A setting
// that gives no usable path (empty, too long, or too long once expanded or
// numbered) is reported once, naming the setting, and the built-in template
// is used instead; when even that does not fit, the path stays empty and
// the writer drops what arrives.
static void chooseLogPath(const log_path_choice* choice, log_setting setting, const propertyTable* overrides,
                          const propertyTable* defaults, const char* rootDirectory)
{
    log_stream_capture* capture = captureOf(choice->stream);
    char* field = capture->logPath;
    char* expanded = getProperty(overrides, defaults, choice->propertyName);
    if (!(setting != settingTooLong && resolveLogPath(expanded, rootDirectory, field)) && setting != settingAbsent) {
        propertyTable* none = readProperties("");
        char* builtIn = getProperty(none, defaults, choice->propertyName);
        freePropertyTable(none);
        bool usable = resolveLogPath(builtIn, rootDirectory, field);
        reportEvent(EVENTLOG_WARNING_TYPE, MSG_LOG_PATH_REFUSED, 3, settingRule(choice->setting)->name,
                    setting == settingTooLong ? "longer than 259 characters" : expanded, usable ? field : builtIn);
        defaultFree(NULL, expanded);
        expanded = builtIn;
    }
    if (field[0] == '\0') {
        reportEvent(EVENTLOG_INFORMATION_TYPE, capture->openFailedEvent, 3, serviceContext.serverName,
                    serviceContext.serviceName, expanded);
    }
    defaultFree(NULL, expanded);
}

void setupLogs(bool reportFailures)
{
    logCapture.stopping.store(0, std::memory_order_release);
    for (int i = 0; i < 2; i++) {
        captureOf((log_stream)i)->logPath[0] = '\0';
    }

    char rootDirectory[contextStringSize];
    getRootDirectory(rootDirectory);

    propertyTable* defaults = readProperties("");
    setProperty(defaults, "orva.rootdir", rootDirectory);
    setProperty(defaults, "orva.server.name", serviceContext.serverName);
    setProperty(defaults, "orva.systemout", settingRule(settingSystemOut)->defaultText);
    setProperty(defaults, "orva.systemerr", settingRule(settingSystemErr)->defaultText);

    createLogPipes();

    // One override table holds both settings, so either may name the other
    // ({orva.systemout} in SystemErr).
    const log_path_choice logs[] = {
        {settingSystemOut, "orva.systemout", stdoutStream},
        {settingSystemErr, "orva.systemerr", stderrStream},
    };
    propertyTable* overrides = readProperties("");
    log_setting settings[2];
    for (int i = 0; i < 2; i++) {
        settings[i] = readLogSetting(overrides, logs[i].setting, logs[i].propertyName);
    }
    for (int i = 0; i < 2; i++) {
        chooseLogPath(&logs[i], settings[i], overrides, defaults, rootDirectory);
    }
    freePropertyTable(overrides);
    freePropertyTable(defaults);
    factLogPaths(captureOf(stdoutStream)->logPath, captureOf(stderrStream)->logPath);

    closeHandle(&logCapture.serverInput);
    logCapture.toConsole = false;
    if (serviceContext.consoleMode) {
        // The server keeps the console unless its lines are to be stamped
        // or matched on their way there.
        if (startConsoleWriters(reportFailures)) {
            logCapture.toConsole = true;
            logCapture.serverInput = consoleInputCopy();
        }
        return;
    }

    logCapture.serverInput = nulInput();
    startLogWriters(reportFailures);
}

void fillServerStartupInfo(STARTUPINFOA* startupInfo)
{
    if (serviceContext.consoleMode && !logCapture.toConsole) {
        return;
    }
    startupInfo->dwFlags |= STARTF_USESTDHANDLES;
    startupInfo->hStdInput = logCapture.serverInput;
    startupInfo->hStdOutput = captureOf(stdoutStream)->pipeWrite;
    startupInfo->hStdError = captureOf(stderrStream)->pipeWrite;
}
