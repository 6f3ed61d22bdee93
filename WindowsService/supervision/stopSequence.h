#pragma once
// Stopping the server: the orderly stop of the service on a thread of its
// own, and the stop of a hung server that the loop relaunches. Both run the
// launcher's stop command, wait within the stop timeout and terminate what
// is left, through one sliced wait.

#include <windows.h>

#include "serverLaunch.h"

// Stops the server's processes as a stop does: the stop command, a wait for
// it and the server in slices within StopTimeout (a new check-point of the
// current state after each slice), a thread dump of a server still running
// then (ThreadDumpWait on top of the budget), then termination of what is
// left.
// interrupt, when open, ends the wait early: a stop of the service has taken
// the server over, and only the stop command is ended here; then false.
// *commandError is the stop command's launch error, 0 when it ran.
bool stopServerProcesses(const launcher_process* server, HANDLE interrupt, DWORD* commandError);

// Thread body of the service's stop: stops the server it is given
// (takeServerForStop), ends the log writers and makes the final report.
DWORD WINAPI stopThread(LPVOID unused);

// The longest one stop can take with a stop timeout of stopTimeoutMs: the
// slices of the wait, the wait for a thread dump (ThreadDumpWait), both
// terminations, the log writers' wait and a margin.
ULONGLONG longestStopMs(DWORD stopTimeoutMs, ULONGLONG threadDumpWaitMs);
