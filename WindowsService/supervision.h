#pragma once
// The supervision loop: launches the server, watches its start and its end,
// restarts it when it ends unexpectedly.

#include <windows.h>

#include "serverLaunch.h"

// Exit code of a server that was stopped: given to processes we terminate,
// and a running server that ends with it is not restarted.
const DWORD serverStoppedExitCode = 727727;

// Supervises one run of the service; the extra arguments go onto the
// server's command line. Returns when the supervision is over, except after
// an unexpected end with NoRestart set, which ends the process with status 1.
void runServer(int extraCount, char** extraArgs);

// Terminates the server of a launch that still runs, with exitCode, and
// raises MSG_PROCESS_TERMINATED. False when there was nothing to terminate.
// Whatever still runs in the launch's job is ended with it, also when the
// launcher itself has already ended.
bool terminateServer(const server_process* server, DWORD exitCode);
