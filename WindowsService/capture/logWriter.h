#pragma once
// The writer of each stream: appends what its reader has queued to the log
// file (logFiles.h), everything queued as one batch, or under -console
// writes it to the console; keeps a cut line back for its rest; and the
// start and the stop of both streams' threads.

#include <windows.h>

#include "logCapture.h"

// How long a cut line waits for its rest once nothing more arrives, and how
// long a cut line may grow before it is written as it is.
const DWORD lineRestWaitMs = 20;
const DWORD lineHoldLimit = 64 * 1024;

// The durability window. A stream in full flow gathers its batch for as
// long as output keeps coming (a pause of logGatherMs ends it), up to
// logWindowBytes or logWindowMs from the start of the gathering, whichever
// comes first; a batch is at most logWindowBytes. Each batch is one append
// and one flush (every batch costs an open, a flush and a close, whatever
// its size), so no more than the window's output is ever unflushed, and a
// quiet stream's lines, or the batch that ends a burst, are flushed at once.
const DWORD logWindowBytes = 8 * 1024 * 1024;
const DWORD logWindowMs = 100;
const DWORD logGatherMs = 2;

// Thread body; the parameter is the log_stream. Returns 0 once its reader
// has ended and everything queued is written (or the stop gave up on it).
DWORD WINAPI runLogWriter(LPVOID stream);

// Starts each stream's writer and reader. A thread that cannot be created is
// reported (MSG_LOG_WRITER_NOT_STARTED, when reportFailures) and that stream
// is discarded (discardStream: the server writes to NUL); the other one is
// captured.
void startLogWriters(bool reportFailures);

// Under -console with LogTimestamp or OutputTriggers set (false, and
// nothing started, with neither): each stream's reader and a writer that
// stamps and matches its lines as into a log, into the controller's own
// standard output or error. Failures as for startLogWriters.
bool startConsoleWriters(bool reportFailures);

// How many slices stopLogWriters waits for the writers at most, and the
// slice the service's stops give it.
const DWORD logWritersStopSlices = 2;
const DWORD logWritersWaitSliceMs = 15000;
// How long before the end of its wait the stop gives up on the streams still
// running and cancels them (at most half a slice): their writers leave any
// lock wait or retry at once, and an attempt under way has this long to
// finish, whole or cut back, before the stop returns.
const DWORD logWriterCancelWaitMs = 2000;

// Told after each slice the writers outlast, with the wait hint the next one
// needs: what the service reports is the supervision's.
typedef void (*log_stop_progress)(DWORD waitHintMs);

// Tells every reader to finish, waits for both streams at most two slices
// (calling progress, when given, between them), gives up on a stream still
// running logWriterCancelWaitMs before the end (cancelStream) and reports
// it with what it leaves unwritten, and closes the pipe handles and the
// server's input; a reader still running then closes its own read end when
// it ends.
void stopLogWriters(DWORD waitSliceMs, log_stop_progress progress = NULL);
