#pragma once
// Starting the server launcher: the start instance that runs the server, and
// the stop instance that asks it to end.

#include <windows.h>

#include "settings/settingsTable.h"

const int parametersTextSize = 4196;         // the Parameters value, terminator included
const int serverCommandLineSize = 4196 + 1;  // 4196 characters and the terminator
const int credentialsTextSize = MAX_PATH;    // the -username/-password pairs
const int startEventNameSize = 270 + 1;      // "<serviceName>-StartEvent"

// The launcher contract, as far as the service reads the launcher's exit
// codes: a launch that ends with this code was stopped (we give it to every
// process we terminate), and a running server that ends with it is not
// restarted. The codes of a failed start are the loop's (supervision.cpp).
const DWORD serverStoppedExitCode = 727727;

// terminateServer waits up to jobEndWaitMs for the job's processes to go and
// then up to processEndWaitMs for the launcher itself.
const DWORD jobEndWaitMs = 5000;
const DWORD processEndWaitMs = 5000;
const DWORD terminateServerLongestMs = jobEndWaitMs + processEndWaitMs;

// Which instance of the launcher a launch runs: the start instance, which
// runs the server, or the stop command, which asks it to stop.
enum launch_variant {
    startInstance,
    stopInstance
};

// One launch of the server launcher: the server (its start instance) or the
// stop command. Whoever launched it owns every handle in it and gives them
// back with closeLauncherProcess; a handle the record does not hold is
// INVALID_HANDLE_VALUE.
struct launcher_process {
    HANDLE process;
    HANDLE thread;
    DWORD processId;
    DWORD threadId;
    // The job that holds the launcher and everything it starts, so nothing
    // it started outlives it; none when the launch runs without one. The job
    // kills what it holds once its last handle is closed, which also happens
    // when this program dies.
    HANDLE job = INVALID_HANDLE_VALUE;
};

// Puts a record into its empty state without closing anything.
void clearLauncherProcess(launcher_process* server);

// Closes what the record holds and empties it. Closing the job handle ends
// whatever runs in it unless another handle of the job is still open.
void closeLauncherProcess(launcher_process* server);

// Ends everything that still runs in the launch's job with exitCode and
// waits a little for it to be gone; nothing without a job. False when the
// job could not be terminated.
bool endLauncherJob(const launcher_process* server, DWORD exitCode);

// Terminates the server of a launch that still runs, with exitCode, and
// raises MSG_PROCESS_TERMINATED. False when there was nothing to terminate.
// Whatever still runs in the launch's job is ended with it, also when the
// launcher itself has already ended.
bool terminateServer(const launcher_process* server, DWORD exitCode);

// The command line of one launch, and the copy shown on the console, in
// which every value after -password is masked.
struct server_command_line {
    char text[serverCommandLineSize];
    char shown[serverCommandLineSize];
};

// What one launcher command line is made of.
struct server_command_inputs {
    launch_variant variant;
    const char* programName;     // the launcher's bare file name
    const char* parameters;      // the Parameters setting; null when absent
    int extraCount;              // the service's start parameters
    char** extraArgs;
    const char* startEventName;  // start instance only
    // The stop command's credentials from the protected Credentials key,
    // null when it holds none; each takes the place of the same word in
    // parameters.
    const char* storedUserName = NULL;
    const char* storedPassword = NULL;
};

// Builds the launcher's command line: the program name, the TAB-separated
// tokens of parameters without the -username/-password pairs, the extra
// arguments, "-nohup ", and then either the quoted start event name (start
// instance) or "-stop " and the pairs, those of the Credentials key last
// (stop instance). Returns false, with empty texts, when the line or the
// pairs do not fit.
bool buildServerCommandLine(const server_command_inputs* inputs, server_command_line* line);

// After a failed textSetting into capacity bytes: when the value was too
// long, raises MSG_SETTING_TOO_LONG and returns true.
bool reportSettingTooLong(setting_id setting, DWORD capacity);

// A launch refused before any call was made (a setting that does not fit):
// "CreateProcess error is <error>" under -console. Returns false.
bool refuseLaunch(DWORD error);

// Reads OrvaServer into serviceContext.serverName unless it holds a name.
// False, reported, when the value does not fit: a cut or empty name would
// give the server another name (and the logs of another server).
bool readServerName();

// Launches the server launcher from the program directory with the
// Parameters setting. On failure (reported to the console and the event log;
// what the service reports is its caller's) returns false with an empty
// record and the error as the last error. Unless
// the KillProcessTree setting is 0, the launcher runs in a job of its own
// from its first instruction on; a job that cannot be made is reported once
// and the launch goes on without it.
bool launchServer(launch_variant variant, int extraCount, char** extraArgs, const char* startEventName,
                  launcher_process* server);
