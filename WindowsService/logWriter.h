#pragma once
// The two log writer threads: each copies what arrives on its pipe into its
// log file (logFiles.h), one chunk at a time, and rotates the file once it
// outgrows LogFileSize; and the hand-shake that ends them.

#include <windows.h>

enum log_stream {
    stdoutStream = 0,
    stderrStream = 1
};

// A chunk is whatever one read finds in the pipe, up to this many bytes: the
// chunk grows with the server's pace, and the pipe holds as much meanwhile.
const DWORD logChunkSize = 1024 * 1024;
const DWORD logPipeSize = 1024 * 1024;

// The body of one writer; returns 0 once stopLogWriters has told it to end
// and everything the pipe held has been written.
DWORD logWriter(log_stream stream);

// Thread entry points for CreateThread (no argument).
DWORD WINAPI runStdoutWriter(LPVOID unused);
DWORD WINAPI runStderrWriter(LPVOID unused);

// Puts both writers' stop hand-shake into its start state. setupLogs calls
// it, with stopWriters clear, before it starts the threads.
void prepareLogWriters();

// How many slices stopLogWriters waits for the writers at most, and the
// slice the service's stops give it.
const DWORD logWritersStopSlices = 2;
const DWORD logWritersWaitSliceMs = 15000;

// Tells both writers to finish, waits for them at most two slices (reporting
// SERVICE_STOP_PENDING between them) and closes the four pipe handles and
// the server's input; a writer still running then closes its own read end
// when it ends.
void stopLogWriters(DWORD waitSliceMs);
