#include "serverLaunch.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "inheritedHandles.h"
#include "capture/logSetup.h"
#include "platform/eventLog.h"
#include "platform/handles.h"
#include "platform/programLocation.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"
#include "platform/win32Calls.h"
#include "settings/serverEnvironment.h"
#include "settings/settingsTable.h"

void clearLauncherProcess(launcher_process* server)
{
    server->process = INVALID_HANDLE_VALUE;
    server->thread = INVALID_HANDLE_VALUE;
    server->processId = 0;
    server->threadId = 0;
    server->job = INVALID_HANDLE_VALUE;
}

void closeLauncherProcess(launcher_process* server)
{
    closeHandle(&server->process);
    closeHandle(&server->thread);
    closeHandle(&server->job);
    clearLauncherProcess(server);
}

static const DWORD jobEndPollMs = 50;

// True while the job still counts a running process, and when that cannot
// be told.
static bool jobHasProcesses(HANDLE job)
{
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting;
    ZeroMemory(&accounting, sizeof(accounting));
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof(accounting),
                                   NULL)) {
        return true;
    }
    return accounting.ActiveProcesses != 0;
}

bool endLauncherJob(const launcher_process* server, DWORD exitCode)
{
    if (!isOpenHandle(server->job)) {
        return false;
    }
    if (!TerminateJobObject(server->job, exitCode)) {
        return false;
    }
    // The processes end asynchronously; the next launch must not meet one
    // that still holds the server's ports or files.
    for (DWORD waited = 0; waited < jobEndWaitMs && jobHasProcesses(server->job); waited += jobEndPollMs) {
        Sleep(jobEndPollMs);
    }
    return true;
}

bool terminateServer(const launcher_process* server, DWORD exitCode)
{
    if (!isOpenHandle(server->process)) {
        return false;
    }
    DWORD current = 0;
    bool launcherEnded = GetExitCodeProcess(server->process, &current) && current != STILL_ACTIVE;
    // A launcher that has ended may have left the real server running.
    bool jobEnded = endLauncherJob(server, exitCode);
    if (launcherEnded) {
        return false;
    }
    if (!jobEnded && !TerminateProcess(server->process, exitCode)) {
        return false;
    }
    // Termination completes asynchronously; callers read the exit code next.
    WaitForSingleObject(server->process, processEndWaitMs);
    char idText[16];
    formatText(idText, sizeof(idText), "%lu", (unsigned long)server->processId);
    reportEvent(EVENTLOG_ERROR_TYPE, MSG_PROCESS_TERMINATED, 2, serviceContext.serviceName, idText);
    return true;
}

// Appends to both texts of the line; false when it does not fit.
static bool appendBoth(server_command_line* line, const char* text, const char* shown)
{
    return appendText(line->text, sizeof(line->text), text) &&
           appendText(line->shown, sizeof(line->shown), shown);
}

static bool appendToken(server_command_line* line, const char* token)
{
    return appendBoth(line, token, token) && appendBoth(line, " ", " ");
}

// One asterisk for each byte of the value, so nothing of it shows.
static void maskValue(char* masked, size_t size, const char* value)
{
    size_t length = strlen(value);
    if (length >= size) {
        length = size - 1;
    }
    memset(masked, '*', length);
    masked[length] = '\0';
}

// Copies the next TAB-separated token of *rest into token and moves *rest
// past it; false at the end of the text or when the token does not fit.
// Runs of TABs count as one separator, so no token is ever empty. A TAB is
// never the trail byte of a double-byte character: a byte search is enough.
static bool nextToken(const char** rest, char* token, size_t size)
{
    const char* start = *rest + strspn(*rest, "\t");
    size_t length = strcspn(start, "\t");
    if (length == 0 || length >= size) {
        return false;
    }
    memcpy(token, start, length);
    token[length] = '\0';
    *rest = start + length;
    return true;
}

static bool moreTokens(const char* rest)
{
    return rest[strspn(rest, "\t")] != '\0';
}

// The stop line's credential pairs, as the launcher gets them and as the
// console shows them (every byte of a password an asterisk).
struct credential_pairs {
    char text[credentialsTextSize];
    char shown[credentialsTextSize];
};

static bool appendCredential(credential_pairs* pairs, const char* word, const char* value)
{
    char masked[parametersTextSize];
    if (strcmp(word, "-password") == 0) {
        maskValue(masked, sizeof(masked), value);
    } else if (!copyText(masked, sizeof(masked), value)) {
        return false;
    }
    return appendText(pairs->text, sizeof(pairs->text), " ") && appendText(pairs->text, sizeof(pairs->text), word) &&
           appendText(pairs->text, sizeof(pairs->text), " ") && appendText(pairs->text, sizeof(pairs->text), value) &&
           appendText(pairs->shown, sizeof(pairs->shown), " ") &&
           appendText(pairs->shown, sizeof(pairs->shown), word) &&
           appendText(pairs->shown, sizeof(pairs->shown), " ") &&
           appendText(pairs->shown, sizeof(pairs->shown), masked);
}

// The stored value (Credentials key) that takes the place of a word of
// Parameters; null when none is stored.
static const char* storedCredential(const server_command_inputs* inputs, const char* word)
{
    return strcmp(word, "-password") == 0 ? inputs->storedPassword : inputs->storedUserName;
}

bool buildServerCommandLine(const server_command_inputs* inputs, server_command_line* line)
{
    line->text[0] = '\0';
    line->shown[0] = '\0';
    // Credentials go to the stop line only; the start line is visible to
    // anyone who lists processes for as long as the server runs.
    credential_pairs credentials = {"", ""};
    bool fits = appendToken(line, inputs->programName);

    const char* rest = inputs->parameters != NULL ? inputs->parameters : "";
    char token[parametersTextSize];
    char value[parametersTextSize];
    while (fits && moreTokens(rest)) {
        fits = nextToken(&rest, token, sizeof(token));
        if (!fits) {
            break;
        }
        if ((strcmp(token, "-password") == 0 || strcmp(token, "-username") == 0) && moreTokens(rest)) {
            fits = nextToken(&rest, value, sizeof(value));
            // A word the protected key holds comes from there alone.
            if (fits && storedCredential(inputs, token) == NULL) {
                fits = appendCredential(&credentials, token, value);
            }
        } else {
            fits = appendToken(line, token);
        }
    }
    static const char* const storedWords[] = {"-username", "-password"};
    for (const char* word : storedWords) {
        const char* stored = storedCredential(inputs, word);
        if (fits && stored != NULL) {
            fits = appendCredential(&credentials, word, stored);
        }
    }

    for (int i = 0; fits && i < inputs->extraCount; i++) {
        fits = appendToken(line, inputs->extraArgs[i]);
    }
    fits = fits && appendToken(line, "-nohup");
    if (inputs->variant == startInstance) {
        fits = fits && appendBoth(line, "-ntservice \"", "-ntservice \"") &&
               appendBoth(line, inputs->startEventName, inputs->startEventName) &&
               appendBoth(line, "\" -startByNTService ", "\" -startByNTService ");
    } else {
        fits = fits && appendToken(line, "-stop") && appendBoth(line, credentials.text, credentials.shown);
    }
    // Working copies of a password go as soon as the line holds it.
    SecureZeroMemory(value, sizeof(value));
    SecureZeroMemory(&credentials, sizeof(credentials));
    if (!fits) {
        line->text[0] = '\0';
        line->shown[0] = '\0';
    }
    return fits;
}

static void printLaunchFailed(DWORD error)
{
    if (serviceContext.consoleMode) {
        printf("CreateProcess error is %d\n", (int)error);
        fflush(stdout);
    }
}

bool refuseLaunch(DWORD error)
{
    printLaunchFailed(error);
    SetLastError(error);
    return false;
}

// A launch that cannot be made is reported like a failed CreateProcess;
// without a call name the caller has raised its own event.
static bool launchFailed(DWORD error, launcher_process* launched, const char* callName = "CreateProcess")
{
    if (callName != NULL) {
        reportError(EVENTLOG_ERROR_TYPE, callName, error);
    }
    clearLauncherProcess(launched);
    return refuseLaunch(error);
}

// Once in the program's life is enough: what fails for one launch fails for
// every restart, and the server runs all the same.
static LONG jobFailureReported = 0;

static void jobFailed(const char* callName, DWORD error)
{
    if (InterlockedExchange(&jobFailureReported, 1) == 0) {
        reportError(EVENTLOG_WARNING_TYPE, callName, error);
    }
}

// A job that ends whatever it holds once its last handle is closed; none
// when none can be made (reported).
static HANDLE createServerJob()
{
    HANDLE job = win32.CreateJobObjectA(NULL, NULL);
    if (job == NULL) {
        jobFailed("CreateJobObject", GetLastError());
        return INVALID_HANDLE_VALUE;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    ZeroMemory(&limits, sizeof(limits));
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
        DWORD error = GetLastError();
        CloseHandle(job);
        jobFailed("SetInformationJobObject", error);
        return INVALID_HANDLE_VALUE;
    }
    return job;
}

bool reportSettingTooLong(setting_id setting, DWORD capacity)
{
    if (GetLastError() != ERROR_MORE_DATA) {
        return false;
    }
    char limit[16];
    formatText(limit, sizeof(limit), "%lu", (unsigned long)(capacity - 1));
    reportEvent(EVENTLOG_ERROR_TYPE, MSG_SETTING_TOO_LONG, 3, settingRule(setting)->name, serviceContext.serviceName,
                limit);
    return true;
}

bool readServerName()
{
    if (serviceContext.serverName[0] != '\0') {
        return true;
    }
    return textSetting(settingOrvaServer, serviceContext.serverName, contextStringSize) ||
           !reportSettingTooLong(settingOrvaServer, contextStringSize);
}

// The launcher's full path in applicationPath and the folder it runs in,
// both contextStringSize bytes. False when the path does not fit.
static bool launcherPath(char* directory, char* programName, char* applicationPath)
{
    getProgramDirectory(directory);
    getServerProgramName(programName);
    return formatText(applicationPath, contextStringSize, "%s\\%s", directory, programName);
}

// After a failed textSetting of a credential: whether it is refused, and
// then reported with the error as the last error. One that does not fit is
// refused like Parameters (ERROR_FILENAME_EXCED_RANGE). A Credentials key
// that exists but cannot be read (an account its access list leaves out)
// is refused too: a stop command without its credentials is refused by the
// server, which would then be ended only at the stop timeout, with nothing
// to say why. Absent is not refused.
static bool credentialRefused(setting_id setting)
{
    DWORD error = GetLastError();
    if (reportSettingTooLong(setting, MAX_PATH)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return true;
    }
    if (error == ERROR_FILE_NOT_FOUND) {
        return false;
    }
    char text[systemErrorTextSize];
    systemErrorText(error, text, sizeof(text));
    reportEvent(EVENTLOG_ERROR_TYPE, MSG_CREDENTIALS_UNREADABLE, 2, serviceContext.serviceName, text);
    SetLastError(error);
    return true;
}

// The stop command's credentials from the protected key, into userName and
// password (MAX_PATH bytes each), for the stop line only: a word the key
// holds is put in inputs. False, reported, with the error as the last
// error, when one is refused (credentialRefused).
static bool readStopCredentials(server_command_inputs* inputs, char* userName, char* password)
{
    if (textSetting(settingStopUserName, userName, MAX_PATH)) {
        inputs->storedUserName = userName;
    } else if (credentialRefused(settingStopUserName)) {
        return false;
    }
    if (textSetting(settingStopPassword, password, MAX_PATH)) {
        inputs->storedPassword = password;
    } else if (credentialRefused(settingStopPassword)) {
        return false;
    }
    return true;
}

// The command line of one launch from the settings. False, with the error
// as the last error and in *failedCall the call its event names (null: the
// event is raised already), when a setting or the line does not fit.
static bool buildLaunchLine(launch_variant variant, const char* programName, int extraCount, char** extraArgs,
                            const char* startEventName, server_command_line* line, const char** failedCall)
{
    *failedCall = NULL;
    char parameters[parametersTextSize];
    bool haveParameters = textSetting(settingParameters, parameters, sizeof(parameters));
    // Running the server without its parameters (its stop credentials among
    // them) would be a different command than the one configured.
    if (!haveParameters && reportSettingTooLong(settingParameters, sizeof(parameters))) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    server_command_inputs inputs = {variant,   programName, haveParameters ? parameters : NULL,
                                    extraCount, extraArgs,  startEventName};
    char userName[MAX_PATH];
    char password[MAX_PATH] = "";
    if (variant == stopInstance && !readStopCredentials(&inputs, userName, password)) {
        DWORD error = GetLastError();
        SecureZeroMemory(password, sizeof(password));
        SetLastError(error);
        return false;
    }
    bool built = buildServerCommandLine(&inputs, line);
    SecureZeroMemory(password, sizeof(password));
    if (!built) {
        // Over-long lines and credentials are refused whole: a cut line would
        // run the server with arguments nobody gave it.
        *failedCall = "CreateProcess";
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
    }
    return built;
}

// The Environment setting's block for start and stop command alike, in
// *environment (the caller frees it); its text is passed on only when
// *ownEnvironment. False, as buildLaunchLine says it, when the block cannot
// be had: a launch with half of it would run a server configured otherwise
// than the administrator said.
static bool makeLaunchEnvironment(environment_block** environment, bool* ownEnvironment, const char** failedCall)
{
    *environment = (environment_block*)malloc(sizeof(environment_block));
    *ownEnvironment = false;
    if (*environment == NULL) {
        *failedCall = "malloc";
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    bool refused = false;
    *ownEnvironment = makeServerEnvironment(*environment, &refused);
    if (refused) {
        // Reported by the setting's reader.
        *failedCall = NULL;
        SetLastError(ERROR_BAD_ENVIRONMENT);
        return false;
    }
    return true;
}

// Puts a launcher created suspended into its job (the launch goes on
// without the job when it cannot be put there, reported once) and lets it
// run. False, with the last error, when it cannot be resumed: it is
// terminated then, as a launcher that never runs must not be taken for a
// server.
static bool resumeInJob(HANDLE* job, const PROCESS_INFORMATION* info)
{
    if (!win32.AssignProcessToJobObject(*job, info->hProcess)) {
        // The server runs all the same, only without the job's guarantee.
        jobFailed("AssignProcessToJobObject", GetLastError());
        closeHandle(job);
    }
    if (win32.ResumeThread(info->hThread) == (DWORD)-1) {
        DWORD error = GetLastError();
        TerminateProcess(info->hProcess, serverStoppedExitCode);
        SetLastError(error);
        return false;
    }
    return true;
}

// Creates the launcher process of a launch with only its listed handles
// and, unless KillProcessTree is 0, in a job of its own from its first
// instruction on. False, with the error as the last error and the failed
// call in *failedCall, leaving launched empty.
static bool createLauncher(launch_variant variant, const char* applicationPath, const char* directory,
                           server_command_line* line, LPVOID environment, const char* startEventName,
                           launcher_process* launched, const char** failedCall)
{
    STARTUPINFOEXA startupInfo;
    ZeroMemory(&startupInfo, sizeof(startupInfo));
    startupInfo.StartupInfo.cb = sizeof(startupInfo);
    fillServerStartupInfo(&startupInfo.StartupInfo);
    inherited_handles inherited;
    DWORD error = 0;
    HANDLE job = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION info;
    ZeroMemory(&info, sizeof(info));
    *failedCall = NULL;
    if (!listInheritedHandles(&startupInfo, variant == startInstance ? startEventName : NULL, &inherited,
                              failedCall)) {
        error = GetLastError();
        goto cleanup;
    }

    if (serviceContext.consoleMode) {
        printf("CreateProcess: \"%s\" \"%s\"\n", applicationPath, line->shown);
        fflush(stdout);
    }
    // Suspended until it is in its job, so that nothing it starts can be
    // outside the job. Only the listed handles are handed on.
    job = flagSetting(settingKillProcessTree) ? createServerJob() : INVALID_HANDLE_VALUE;
    if (!win32.CreateProcessA(applicationPath, line->text, NULL, NULL, inherited.count > 0,
                              (isOpenHandle(job) ? CREATE_SUSPENDED : 0) |
                                  (inherited.count > 0 ? EXTENDED_STARTUPINFO_PRESENT : 0),
                              environment, directory, &startupInfo.StartupInfo, &info)) {
        *failedCall = "CreateProcess";
        error = GetLastError();
        goto cleanup;
    }
    launched->process = info.hProcess;
    launched->thread = info.hThread;
    launched->processId = info.dwProcessId;
    launched->threadId = info.dwThreadId;
    if (isOpenHandle(job) && !resumeInJob(&job, &info)) {
        *failedCall = "ResumeThread";
        error = GetLastError();
        goto cleanup;
    }
    launched->job = job;
    job = INVALID_HANDLE_VALUE;
    if (serviceContext.consoleMode) {
        printf("Orva process id is %d\n", (int)info.dwProcessId);
        fflush(stdout);
    }

cleanup:
    closeHandle(&job);
    releaseInheritedHandles(&inherited);
    if (*failedCall != NULL) {
        closeLauncherProcess(launched);
        SetLastError(error);
        return false;
    }
    return true;
}

bool launchServer(launch_variant variant, int extraCount, char** extraArgs, const char* startEventName,
                  launcher_process* launched)
{
    clearLauncherProcess(launched);
    if (!readServerName()) {
        return launchFailed(ERROR_FILENAME_EXCED_RANGE, launched, NULL);
    }
    char directory[contextStringSize];
    char programName[contextStringSize];
    char applicationPath[contextStringSize];
    if (!launcherPath(directory, programName, applicationPath)) {
        return launchFailed(ERROR_FILENAME_EXCED_RANGE, launched);
    }
    server_command_line line;
    const char* failedCall = NULL;
    if (!buildLaunchLine(variant, programName, extraCount, extraArgs, startEventName, &line, &failedCall)) {
        return launchFailed(GetLastError(), launched, failedCall);
    }
    environment_block* environment = NULL;
    bool ownEnvironment = false;
    bool created = makeLaunchEnvironment(&environment, &ownEnvironment, &failedCall) &&
                   createLauncher(variant, applicationPath, directory, &line,
                                  ownEnvironment ? environment->text : NULL, startEventName, launched, &failedCall);
    DWORD error = created ? 0 : GetLastError();
    free(environment);
    // The stop line may hold a password: no copy of it outlives the launch.
    SecureZeroMemory(&line, sizeof(line));
    if (!created) {
        return launchFailed(error, launched, failedCall);
    }
    return true;
}
