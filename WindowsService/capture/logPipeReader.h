#pragma once
// The reader of one stream: moves what arrives on the pipe into the stream's
// queue at pipe speed, whatever the log file is doing. At a stop, the stop
// cancels the read it is blocked in; it then queues what the pipe still
// holds and ends.

#include <windows.h>

// Thread body; the parameter is the log_stream. Returns 0 once the stop has
// told it to end and it has queued what the pipe held.
DWORD WINAPI runPipeReader(LPVOID stream);
