#pragma once
// The logs' archives: one background worker, at the lowest priority, that
// compresses each rotated file (LogCompress) and prunes the rotated files
// of both logs (LogRetentionDays, LogRetentionMB) after each rotation, at
// the start and once a day. A writer that rotates hands the rotated file's
// name over and goes on at once: nothing of this is on its path.

#include <windows.h>

// How often a pruning round runs without a rotation.
const DWORD logArchivesRoundMs = 24 * 60 * 60 * 1000;
// How long the stop waits for the worker to leave a compression.
const DWORD logArchivesStopWaitMs = 5000;

// Starts the worker for the capture's two log paths, which are set: it
// first finishes what an interrupted compression left, compresses what is
// still plain (with LogCompress) and runs a pruning round. A worker that
// cannot be started is reported; the rotated files then stay as they are.
void startLogArchives();

// A rotation of logPath made rotatedPath: compress it, then prune. Nothing
// when no worker runs for that log.
void handOverRotatedFile(const char* logPath, const char* rotatedPath);

// Ends the worker (a compression under way is left for the next start to
// finish) and waits for it up to logArchivesStopWaitMs.
void stopLogArchives();

// Test seam: true once the worker has nothing queued and is waiting, or
// after timeoutMs (false).
bool waitForLogArchivesIdle(DWORD timeoutMs);
