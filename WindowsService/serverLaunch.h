#pragma once
// Starting the server launcher: the start instance that runs the server, and
// the stop instance that asks it to end.

#include <windows.h>

const int parametersTextSize = 4196;         // the Parameters value, terminator included
const int serverCommandLineSize = 4196 + 1;  // 4196 characters and the terminator
const int credentialsTextSize = MAX_PATH;    // the -username/-password pairs
const int startEventNameSize = 270 + 1;      // "<serviceName>-StartEvent"

// One launch of the server launcher. Whoever launched it owns every handle
// in it and gives them back with closeServerProcess; a record that holds no
// process has the invalid handle value as its process handle.
struct server_process {
    HANDLE process;
    HANDLE thread;
    DWORD processId;
    DWORD threadId;
    // The job that holds the launcher and everything it starts, so nothing
    // it started outlives it; null when the launch runs without one. The job
    // kills what it holds once its last handle is closed, which also happens
    // when this program dies.
    HANDLE job = NULL;
};

// Puts a record into its empty state without closing anything.
void clearServerProcess(server_process* server);

// Closes what the record holds and empties it. Closing the job handle ends
// whatever runs in it unless another handle of the job is still open.
void closeServerProcess(server_process* server);

// Ends everything that still runs in the launch's job with exitCode and
// waits a little for it to be gone; nothing without a job. False when the
// job could not be terminated.
bool endServerJob(const server_process* server, DWORD exitCode);

// The command line of one launch, and the copy shown on the console, in
// which every value after -password is masked.
struct server_command_line {
    char text[serverCommandLineSize];
    char shown[serverCommandLineSize];
};

// Builds the launcher's command line: the program name, the TAB-separated
// tokens of parameters (may be null) without the -username/-password pairs,
// the extra arguments, "-nohup ", and then either the quoted start event
// name (start variant) or "-stop " and the pairs (stop variant). Returns
// false, with empty texts, when the line or the pairs do not fit.
bool buildServerCommandLine(bool start, const char* serverProgramName, const char* parameters,
                            int extraCount, char** extraArgs, const char* startEventName,
                            server_command_line* line);

// Launches the server launcher from the program directory with the
// Parameters setting. On failure (reported to the console, the event log and
// the service control manager) returns false with an empty record. Unless
// the KillProcessTree setting is 0, the launcher runs in a job of its own
// from its first instruction on; a job that cannot be made is reported once
// and the launch goes on without it.
bool launchServer(bool start, int extraCount, char** extraArgs, const char* startEventName,
                  server_process* server);
