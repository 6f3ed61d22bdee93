#pragma once
// The service's face to the service control manager and, under -console,
// to the console.

#include <windows.h>

#include "serverLaunch.h"

void WINAPI serviceMain(DWORD argc, LPSTR* argv);
void runConsole(int argc, char** argv);
void WINAPI serviceCtrlHandler(DWORD control);
BOOL WINAPI consoleCtrlHandler(DWORD event);
void requestStop();

// Returns once no stop sequence runs any more and the loop has finished
// its work.
void waitForStopSequence();

// Where stop requests meet the supervision loop. One lock orders a stop
// against the loop's launches, so that a stop never misses the server it
// must stop and no server is launched once a stop has begun.

// The loop watches stopEvent from now on; a stop asked for before starts now.
void supervisionWatching();

// Takes the launch lock and returns true, or returns false (lock not taken)
// once a stop has begun: the loop then launches nothing more. After true,
// the loop launches and calls endLaunch with the new server, or with null
// when the launch failed.
bool beginLaunch();
void endLaunch(const server_process* launched);

// Whether a stop has begun (checked before a restart is announced; the
// launch itself is decided by beginLaunch).
bool stopHasBegun();

// The loop is about to close the current server's handles: from now on the
// stop sequence finds no server to take over.
void withdrawServer();

// The loop stops watching stopEvent; later stop requests find nothing to
// stop. Returns true when no stop sequence was started, so the loop itself
// must finish the log writers.
bool supervisionLeaving();

// The loop has finished its work (see waitForStopSequence).
void supervisionEnded();

// The stop sequence's first step: sets stopEvent while the loop watches it
// and fills server with the stop sequence's own handle of the current
// server (its process handle invalid when there is none).
void releaseSupervision(server_process* server);

// The stop sequence has finished.
void stopSequenceEnded();

// Test seam: puts the stop requests and the loop's meeting state back into
// their program-start state (one supervision run per test).
void resetStopRequests();
