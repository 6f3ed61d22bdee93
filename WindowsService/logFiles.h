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
// Always returns; leaves the log in place when no numbered file can take it.
void rotateLog(const char* logPath);

// Deletes numbered file number and advances CurrentOverwriteLog.
void deleteOverwriteLog(const char* logPath, DWORD number);

// Makes every missing directory on path; false after a failure, which is
// reported as MSG_LOG_DIRECTORY_NOT_CREATED.
bool createParentDirectories(const char* path);

// What the log's writer knows of its file after the last append.
struct log_file_size {
    ULONGLONG bytes;
    bool known;
};

// Appends one chunk to the log at logPath: the file is open only for the
// length of this call. A log that cannot be opened is reported as
// openFailedEvent and the chunk is dropped.
void appendLogChunk(const char* logPath, DWORD openFailedEvent, const char* data, DWORD size,
                    log_file_size* logSize);
