#pragma once
// Stopping the server: the orderly stop of the service on a thread of its
// own, and the stop of a server that the loop relaunches (hung, or due
// for a planned restart). Both run the
// launcher's stop command (the service's stop only while a server runs),
// wait within the stop timeout and terminate what is left, through one
// sliced wait.

#include <windows.h>

#include "serverLaunch.h"
#include "threadDump.h"

// The stop of a server the loop relaunches (a hung one, a planned
// restart): a thread dump first (its reason), then the stop command, a
// wait for it and the server in slices within StopTimeout (a new
// check-point of the current state after each slice), a second dump of a
// server still running then (stop timeout, ThreadDumpWait on top of the
// budget), and the termination of what is left. stopEvent interrupts every
// wait: a stop of the service has then taken the server over and ends it
// itself; only the stop command is ended here.
enum restart_stop {
    restartStopDone,      // stopped or terminated: the loop handles its end
    restartStopTakenOver  // a stop of the service has the server: the loop leaves
};
// dumpFirst false: no dump before the stop command (an output trigger's
// restart whose rule lists none); the dump of a stop timeout is asked for
// all the same.
restart_stop stopServerToRestart(const launcher_process* server, HANDLE stopEvent, dump_reason reason,
                                 bool dumpFirst = true);

// Thread body of the service's stop: stops the server it is given
// (takeServerForStop; with none, no stop command runs), ends the log
// writers and makes the final report.
DWORD WINAPI stopThread(LPVOID unused);

// The longest one stop can take with a stop timeout of stopTimeoutMs: the
// slices of the wait, the wait for a thread dump (ThreadDumpWait), both
// terminations, the log writers' wait and a margin.
ULONGLONG longestStopMs(DWORD stopTimeoutMs, ULONGLONG threadDumpWaitMs);
