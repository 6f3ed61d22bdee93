#pragma once
// The log files on disk: their numbered names, the directories they live in,
// rotation into numbered files and the overwrite ring, and the append of one
// chunk. Knows nothing of pipes or threads.

#include <windows.h>

// C:\srv\logs\main-out.log and 3 give C:\srv\logs\main-out3.log (the name is
// cut at the last dot of its file-name part). False, and out empty, when the
// name would not fit contextStringSize bytes.
bool makeNumberedLogName(const char* logPath, DWORD number, char* out);

// Renames the log to the first free numbered file, or, with every number up
// to the rotation limit taken, into the CurrentOverwriteLog slot of the ring.
// Always returns; leaves the log in place when no numbered file can take it,
// and then false with the reason as the last error. With retryRefused, a
// rename refused because another program holds the log is tried again for
// up to logRenameRetryMs.
bool rotateLog(const char* logPath, bool retryRefused);

// Deletes numbered file number and advances CurrentOverwriteLog.
void deleteOverwriteLog(const char* logPath, DWORD number);

// A log path the writer can work with: not empty, and its full form and its
// numbered names, up to the largest number, fit contextStringSize bytes.
bool logPathFits(const char* logPath);

// How much of a full path is its root, which no CreateDirectory can make:
// C:\ , \\server\share\ , \\?\C:\ , \\?\UNC\server\share\ .
size_t pathRootLength(const char* fullPath);

// Makes every missing directory on path; false after a failure, which is
// reported as MSG_LOG_DIRECTORY_NOT_CREATED.
bool createParentDirectories(const char* path);

// How long a write that keeps failing (a full disk, a lost share) is retried
// before its bytes are dropped. Meanwhile the writer reads nothing, so the
// pipe fills and holds the server back, as a slow disk would; past this
// bound the server writes on and what the log could not take is counted.
const DWORD logWriteRetryLimitMs = 30000;
const DWORD logRetryFirstPauseMs = 10;   // doubles after each failed attempt
const DWORD logRetryLongestPauseMs = 1000;
// How long a rename refused for sharing is tried again when a rotation is
// due: antivirus and indexers hold a freshly closed file for milliseconds.
const DWORD logRenameRetryMs = 150;

// What a log's writer knows of its file between chunks. A failure episode
// runs from the first failure until a chunk lands whole: each kind of
// failure is reported once in it, and its end says how much was dropped.
struct log_file {
    ULONGLONG bytes;         // the file's size after the last append
    bool sizeKnown;
    unsigned reported;       // log_failure bits raised in this episode
    ULONGLONG droppedBytes;  // bytes dropped in this episode
    bool lineOpen;           // a dropped chunk left a cut line at the end of the file
    bool rotationBlocked;    // the last rotation could not rename the log
};

enum log_failure {
    logOpenFailed = 1,       // path too long, no folder, no file
    logWriteFailed = 2,      // WriteFile or FlushFileBuffers
    logBytesDropped = 4
};

// A log_file before its first chunk.
void clearLogFile(log_file* log);

// Appends one chunk to the log at logPath, opened for appending only (every
// write lands at the end, whoever else appends) and only for the length of
// this call. A write that fails is retried within logWriteRetryLimitMs;
// bytes it cannot write then, and chunks for a log that cannot be opened,
// are dropped and counted. Reports: openFailedEvent or
// MSG_LOG_DIRECTORY_NOT_CREATED, MSG_LOG_WRITE_FAILED and
// MSG_LOG_OUTPUT_DROPPED once per episode, MSG_LOG_WRITTEN_AGAIN at its end.
// True when the chunk landed whole.
bool appendLogChunk(const char* logPath, DWORD openFailedEvent, const char* data, DWORD size, log_file* log);

// Rotates a log found over its limit, as rotateLog, and reports a rename that
// is refused once per episode (MSG_LOG_NOT_ROTATED), and the first rotation
// after it (MSG_LOG_ROTATED_AGAIN).
void rotateFullLog(const char* logPath, log_file* log);

// The writer of the log ends: if an episode is still open, MSG_LOG_CLOSED_FAILING
// tells how much it dropped.
void endLogFile(const char* logPath, log_file* log);
