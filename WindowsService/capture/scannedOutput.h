#pragma once
// A writer's batches on their way out, through the line scanner: stamped
// (LogTimestamp) and matched against the output triggers, into the log or,
// under -console, to the controller's own stream. With stamps a batch is
// stamped into room of the writer's own: enough for a whole durability
// window of 64-byte lines and their stamps, so that a stamped batch too is
// one append and one flush (the window counts the server's bytes; their
// stamps come on top). It is committed a step at a time as a batch needs
// it; what a burst committed past the first step is given back once the
// stream has been quiet for stampedOutputQuietMs. Where the space cannot
// be reserved a small buffer serves, a batch then going out in parts.

#include <windows.h>

#include "lineStamps.h"
#include "logCapture.h"
#include "logFiles.h"
#include "platform/steppedMemory.h"

const DWORD stampedOutputSize = 12 * 1024 * 1024;
const DWORD stampedOutputStep = 1024 * 1024;
const DWORD stampedOutputQuietMs = 1000;

// One writer's own: on its stack, for as long as it runs.
struct scanned_stream {
    log_stream_capture* capture;
    log_file* log;    // where the bytes go; NULL under -console:
    HANDLE console;   // there they go to the controller's own stream
    line_scan scan;
    stepped_memory output;  // stamped bytes on their way (stamps on only)
    char laterLineStamp[stampMostSize + 1];
    bool utf16Reported;
};

// Ready for a stream's batches into log (NULL: the console).
void startScan(scanned_stream* scanned, log_stream_capture* capture, log_file* log, log_stream stream);

// The one place where queued output passes to the log file: batch is the
// stream's next queued bytes (at most two pieces, oldest first), position
// the place of its first byte in the stream (for the times of its reads).
// Returns how many of the queued bytes are done with (written, or dropped
// and counted).
DWORD passBatchToLog(log_stream_capture* capture, scanned_stream* scanned, const log_batch* batch,
                     ULONGLONG position);

// How long the writer may wait for output before a burst's room is given
// back (INFINITE: there is nothing to give back), and the give-back once
// the stream has been quiet that long.
DWORD msUntilQuiet(const scanned_stream* scanned);
void giveBackWhenQuiet(scanned_stream* scanned, const queue_view* view);

// The end of the stream: its last line is matched, its room given back.
void endScan(scanned_stream* scanned);
// The stop gave the writer up: the room is given back, nothing more.
void leaveScan(scanned_stream* scanned);
