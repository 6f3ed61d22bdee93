#pragma once
// The two log writer threads: each copies what arrives on its pipe into its
// log file, one chunk at a time (open, seek to the end, write, flush, close),
// and rotates the file into numbered files once it outgrows LogFileSize.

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

// C:\srv\logs\main-out.log and 3 give C:\srv\logs\main-out3.log (the name is
// cut at the last dot of its file-name part). False, and out empty, when the
// name would not fit contextStringSize bytes.
bool makeNumberedLogName(const char* logPath, DWORD number, char* out);

// Renames the log to the first free numbered file, or, with every number up
// to the rotation limit taken, into the CurrentOverwriteLog slot of the ring.
// Always returns; leaves the log in place when no numbered file can take it.
void rotateLog(const char* logPath);

// Deletes numbered file number and advances CurrentOverwriteLog.
void deleteOverwriteLog(const char* logPath, DWORD number);

// Makes every missing directory on path; false after a failure, which is
// reported as MSG_LOG_DIRECTORY_NOT_CREATED.
bool createParentDirectories(const char* path);

// Tells both writers to finish, waits for them at most two slices (reporting
// SERVICE_STOP_PENDING between them) and closes the four pipe handles; a
// writer still running then closes its own read end when it ends.
void stopLogWriters(DWORD waitSliceMs);
