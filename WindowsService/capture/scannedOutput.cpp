#include "scannedOutput.h"

#include <string.h>

#include "logFiles.h"
#include "triggerMailbox.h"
#include "platform/eventLog.h"
#include "platform/textBuffers.h"
#include "settings/settingsTable.h"

// Where the stamped output's own space cannot be reserved.
static const DWORD stampedFallbackSize = 64 * 1024;
static char stampedFallback[2][stampedFallbackSize];

// The console takes every byte or fails; either way the bytes are done
// with: a console that cannot be written must not hold the server back,
// and there is nowhere left to tell it (under -console events go nowhere).
static DWORD writeToConsole(HANDLE console, const log_batch* batch)
{
    for (int piece = 0; piece < 2; piece++) {
        const char* data = batch->pieces[piece];
        DWORD left = batch->sizes[piece];
        DWORD written = 0;
        while (left > 0 && WriteFile(console, data, left, &written, NULL) && written > 0) {
            data += written;
            left -= written;
        }
    }
    return batchSize(batch);
}

// Where a writer's bytes go: its log, or the console.
static DWORD sendBatch(scanned_stream* scanned, const log_batch* batch)
{
    if (scanned->log == NULL) {
        return writeToConsole(scanned->console, batch);
    }
    return appendLogBatch(scanned->log, batch);
}

static void postMatch(void* context, int rule, const char* line, DWORD length)
{
    const scanned_stream* scanned = static_cast<const scanned_stream*>(context);
    postTriggerMatch(rule, scanned->scan.stream, line, length);
}

void startScan(scanned_stream* scanned, log_stream_capture* capture, log_file* log, log_stream stream)
{
    scanned->capture = capture;
    scanned->log = log;
    scanned->console = GetStdHandle(stream == stdoutStream ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    scanned->utf16Reported = false;
    scanned->laterLineStamp[0] = '\0';
    startLineScan(&scanned->scan, (stamp_mode)numberSetting(settingLogTimestamp),
                  stream == stdoutStream ? triggerStreamOut : triggerStreamErr, outputTriggerRules(), postMatch,
                  scanned);
    // Stamps off: no room at all.
    useOwnMemory(&scanned->output, NULL, 0);
    if (scanned->scan.mode != stampsOff &&
        !reserveSteppedMemory(&scanned->output, stampedOutputSize, stampedOutputStep)) {
        useOwnMemory(&scanned->output, stampedFallback[stream], stampedFallbackSize);
    }
    capture->stampedCommitted.store(scanned->output.committed, std::memory_order_release);
}

// Quiet: its last bytes came that long ago.
void giveBackWhenQuiet(scanned_stream* scanned, const queue_view* view)
{
    if (scanned->output.committed > stampedOutputStep &&
        GetTickCount64() >= view->lastArrival + stampedOutputQuietMs) {
        trimSteppedMemory(&scanned->output);
        scanned->capture->stampedCommitted.store(scanned->output.committed, std::memory_order_release);
    }
}

DWORD msUntilQuiet(const scanned_stream* scanned)
{
    return scanned->output.committed > stampedOutputStep ? stampedOutputQuietMs : INFINITE;
}

void leaveScan(scanned_stream* scanned)
{
    releaseSteppedMemory(&scanned->output);
    scanned->capture->stampedCommitted.store(0, std::memory_order_release);
}

void endScan(scanned_stream* scanned)
{
    endLineScan(&scanned->scan);
    leaveScan(scanned);
}

static void noteScan(scanned_stream* scanned, const scan_result* result)
{
    if (result->utf16Found && !scanned->utf16Reported) {
        scanned->utf16Reported = true;
        reportEvent(EVENTLOG_WARNING_TYPE, MSG_LOG_NOT_STAMPED, 1, scanned->capture->logPath);
    }
}

// The read time of the byte at position: that of the last read that began
// at or before it; the reads come oldest first. *until: where the next read
// begins (or never).
static ULONGLONG readTimeAt(const read_time* times, DWORD count, ULONGLONG position, ULONGLONG* until)
{
    *until = ~0ULL;
    if (count == 0) {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        return ((ULONGLONG)now.dwHighDateTime << 32) | now.dwLowDateTime;
    }
    DWORD found = 0;
    for (DWORD i = 1; i < count && times[i].position <= position; i++) {
        found = i;
    }
    if (found + 1 < count) {
        *until = times[found + 1].position;
    }
    return times[found].time;
}

// The stamp of the line that the byte at offset of the stamped output goes
// on with (stamps of stampLength bytes): none at a line start; the stamp
// after the line end before it; or, with no line end before it in the
// output, the stamp of the line the output began in.
static const char* stampOfLineAt(scanned_stream* scanned, DWORD offset, const char* openLineStamp)
{
    const char* out = scanned->output.base;
    DWORD stampLength = scanned->scan.stampLength;
    if (out[offset - 1] == '\n') {
        return "";
    }
    for (DWORD at = offset - 1; at > 0; at--) {
        if (out[at - 1] == '\n' && offset - at >= stampLength) {
            memcpy(scanned->laterLineStamp, out + at, stampLength);
            scanned->laterLineStamp[stampLength] = '\0';
            return scanned->laterLineStamp;
        }
    }
    return openLineStamp;
}

// Appends the stamped output in the writer's buffer, however many appends
// that takes (a rotation takes part of it); false once the stop has given
// up on the writer.
static bool sendStamped(scanned_stream* scanned, DWORD produced, const char* openLineStamp)
{
    DWORD sent = 0;
    while (sent < produced) {
        log_batch part = singleBatch(scanned->output.base + sent, produced - sent);
        if (scanned->log == NULL) {
            sent += writeToConsole(scanned->console, &part);
            continue;
        }
        scanned->log->lineStamp = sent == 0 ? openLineStamp : stampOfLineAt(scanned, sent, openLineStamp);
        DWORD done = appendLogBatch(scanned->log, &part);
        scanned->log->lineStamp = NULL;
        if (done == 0) {
            return false;
        }
        sent += done;
    }
    return true;
}

// Appends the batch that starts at position in the stream, its lines
// stamped and matched as the settings ask. Returns how many of its bytes
// are done with, as appendLogBatch does.
static DWORD appendScanned(scanned_stream* scanned, const log_batch* batch, ULONGLONG position)
{
    line_scan* scan = &scanned->scan;
    if (!lineScanActive(scan) || scan->utf16) {
        return sendBatch(scanned, batch);
    }
    if (scan->mode == stampsOff) {
        // The bytes go as they are; the lines are matched once they landed
        // (or were dropped: they were written all the same).
        DWORD done = sendBatch(scanned, batch);
        log_batch landed = batchPrefix(batch, done);
        for (int piece = 0; piece < 2; piece++) {
            scan_result result = scanLines(scan, landed.pieces[piece], landed.sizes[piece], 0, NULL, 0);
            noteScan(scanned, &result);
        }
        return done;
    }
    static read_time times[2][readTimesMost];
    read_time* streamTimes = times[scan->stream == triggerStreamOut ? 0 : 1];
    DWORD timeCount = queuedReadTimes(&scanned->capture->queue, streamTimes, readTimesMost);
    DWORD total = batchSize(batch);
    DWORD consumed = 0;  // taken into the output buffer
    DWORD landed = 0;    // and its output appended
    DWORD produced = 0;  // bytes in the output buffer
    char openLineStamp[stampMostSize + 1] = "";
    // Scanned into the buffer read by read, appended once it is full or the
    // batch is done: one append (and one flush) per batch, as without stamps.
    while (consumed < total) {
        int piece = consumed < batch->sizes[0] ? 0 : 1;
        DWORD offset = piece == 0 ? consumed : consumed - batch->sizes[0];
        DWORD size = batch->sizes[piece] - offset;
        ULONGLONG until = 0;
        ULONGLONG readTime = readTimeAt(streamTimes, timeCount, position + consumed, &until);
        if (until - (position + consumed) < size) {
            size = (DWORD)(until - (position + consumed));
        }
        // The stamp of a line the output goes on with, for a cut-line
        // marker the append may have to put before it.
        if (produced == 0) {
            bool midLine = !scan->atLineStart && scan->mode != stampsOff && !scan->utf16;
            copyText(openLineStamp, sizeof(openLineStamp), midLine ? scan->stampText : "");
        }
        stepped_memory* output = &scanned->output;
        scan_result result = scanLines(scan, batch->pieces[piece] + offset, size, readTime, output->base + produced,
                                       output->committed - produced);
        noteScan(scanned, &result);
        produced += result.produced;
        consumed += result.consumed;
        if (result.consumed < size && commitSteppedMemory(output, output->committed + 1)) {
            scanned->capture->stampedCommitted.store(output->committed, std::memory_order_release);
            continue;  // room for more of the batch
        }
        if (result.consumed < size) {
            // The output buffer is full: out it goes.
            if (!sendStamped(scanned, produced, openLineStamp)) {
                return landed;
            }
            landed = consumed;
            produced = 0;
        }
    }
    if (produced > 0 && !sendStamped(scanned, produced, openLineStamp)) {
        return landed;
    }
    return consumed;
}

// The line scanner stamps and matches the lines on the way.
DWORD passBatchToLog(log_stream_capture* capture, scanned_stream* scanned, const log_batch* batch,
                     ULONGLONG position)
{
    capture->inFlight.store(batchSize(batch), std::memory_order_release);
    DWORD done = appendScanned(scanned, batch, position);
    if (scanned->log != NULL) {
        capture->droppedInEpisode.store(scanned->log->droppedBytes, std::memory_order_release);
    }
    return done;
}
