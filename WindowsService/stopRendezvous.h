#pragma once
// Where stop requests meet the supervision loop. One lock orders a stop
// against the loop's launches, so that a stop never misses the server it
// must stop and no server is launched once a stop has begun. Below both the
// loop and the stop sequence: it starts the stop sequence's thread by the
// body the loop names, and knows neither of them otherwise.

#include <windows.h>

#include "serverLaunch.h"

// Starts the stop sequence on a thread of its own, once: at once while the
// loop watches, otherwise when it starts watching (so a Ctrl+C right after
// -console still stops the server). Reports SERVICE_STOP_PENDING first.
void requestStop();

// Returns once no stop sequence runs any more and the loop has finished
// its work.
void waitForStopSequence();

// The loop watches stopEvent from now on; stopSequence is the body of the
// stop thread that a stop request starts. A stop asked for before starts now.
void supervisionWatching(LPTHREAD_START_ROUTINE stopSequence);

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
// and fills server with the stop sequence's own handles of the current
// server and its job (none when there is no server).
void releaseSupervision(server_process* server);

// The stop sequence has finished.
void stopSequenceEnded();

// Test seam: puts the stop requests and the loop's meeting state back into
// their program-start state (one supervision run per test).
void resetStopRequests();
