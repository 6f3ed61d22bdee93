#pragma once
// The capture's own record: for each of the two streams its log path, its
// pipe, its reader and writer threads, the queue between them and the stop's
// hand-shake with the reader; and the server's standard input. setupLogs
// fills it and starts the threads, stopLogWriters ends them and closes the
// handles; everyone else asks here.

#include <windows.h>

#include <atomic>

#include "logQueue.h"
#include "platform/serviceContext.h"

enum log_stream {
    stdoutStream = 0,
    stderrStream = 1
};

// The pipes hold this much; a read takes at most logReadSize of it; the
// queue behind each pipe holds logQueueSize, so a short stall of the log
// file (a lock, a sharing violation, a full disk for seconds) costs the
// server nothing.
const DWORD logPipeSize = 1024 * 1024;
const DWORD logReadSize = 1024 * 1024;
const DWORD logQueueSize = 16 * 1024 * 1024;

// Who closes a stream's read end: stopLogWriters, or the reader itself when
// it is still running once stopLogWriters has stopped waiting for it.
enum read_end_state {
    readEndInUse = 0,
    readEndAbandoned = 1,  // stopLogWriters gave up waiting: the reader closes it
    readEndReleased = 2    // the reader has ended: stopLogWriters closes it
};

struct log_stream_capture {
    // Written by setupLogs before the threads start; read-only while they
    // run, except the handles that stopLogWriters closes once they are done.
    char logPath[contextStringSize];
    DWORD openFailedEvent;
    HANDLE pipeRead;
    HANDLE pipeWrite;
    HANDLE reader;   // thread: the pipe into the queue
    HANDLE writer;   // thread: the queue into the log
    log_queue queue;

    // The stop's hand-shake with the reader.
    std::atomic<int> readEnd;
    std::atomic<int> inRead;  // set from just before the flag test that precedes a read until it returns

    // Written by the writer after each batch, for the stop's report of a
    // writer it gives up on.
    std::atomic<unsigned long long> droppedInEpisode;
    // The queued bytes of the batch the writer is appending; 0 between
    // batches.
    std::atomic<DWORD> inFlight;
    // What the writer has committed for stamped output (0 with stamps off),
    // for those who watch its memory.
    std::atomic<DWORD> stampedCommitted;
    // Set by the stop when it gives the stream up: the writer tries nothing
    // more. Made once for the process and only reset, never closed, so a
    // writer still running can always wait on it.
    HANDLE cancel;
};

struct log_capture {
    log_stream_capture streams[2];
    // The server's standard input: the NUL device in service mode, the
    // console's own under -console while its output is captured.
    HANDLE serverInput;
    // Under -console with time stamps or output triggers: the output is
    // captured and goes to the console through the line scanner. Set by
    // setupLogs; otherwise the server writes to the console itself.
    bool toConsole;
    std::atomic<unsigned char> stopping;   // tells the readers to finish
};

extern log_capture logCapture;

log_stream_capture* captureOf(log_stream stream);

// Puts a stream's queue and hand-shake into their start state, before its
// threads start.
void prepareStream(log_stream_capture* capture);

// A stream that cannot be captured (its pipe or one of its threads could not
// be made): its pipe is closed, and the server is handed the NUL device in
// its place, which takes every write at once. A pipe no one reads would hold
// the server in its first write past the pipe's size, for good. Under
// -console the server is handed the controller's own standard output or
// error instead: there the stream is written as it comes, unstamped.
void discardStream(log_stream_capture* capture);

// Puts the record into its program-start state: empty paths, every handle
// "none", empty queues. Tests call it between cases; never while threads run.
void resetLogCapture();
