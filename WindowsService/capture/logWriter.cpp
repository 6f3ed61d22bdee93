#include "logWriter.h"

#include <string.h>

#include <initializer_list>

#include "logArchive.h"
#include "logFiles.h"
#include "logPipeReader.h"
#include "logTimedRotation.h"
#include "scannedOutput.h"
#include "triggerMailbox.h"
#include "platform/eventLog.h"
#include "platform/handles.h"
#include "platform/textBuffers.h"
#include "platform/win32Calls.h"
#include "settings/settingsTable.h"

static const DWORD stopReportMarginMs = 2000;  // added to a slice for its wait hint
static const DWORD cancelAgainMs = 10;         // how soon a reader still in its read is cancelled again

// A window's batch of 64-byte lines, stamped, is one append.
static_assert(stampedOutputSize >= logWindowBytes + logWindowBytes / 2, "the stamped output holds a window");

// A line still open at the end of what is queued (the read caught a
// server's write half way, or the line is still being written) is kept back
// for its rest, so a log that two streams or two services share gets whole
// lines. It goes as it is when nothing more arrives within lineRestWaitMs of
// its last bytes (a prompt, a progress line), when it outgrows
// lineHoldLimit, or when the queue is full or ended.
struct open_line {
    DWORD queued;     // the queued bytes, the open line alone; 0: no line is kept back
    ULONGLONG since;  // when its last bytes arrived
};

static const open_line noOpenLine = {0, 0};

// How many of the queued bytes go to the log now: all of them, or the whole
// lines before an open line, or none while the queue holds only an open line
// young enough to wait, which *line then keeps back.
static DWORD bytesToWrite(const queue_view* view, open_line* line)
{
    *line = noOpenLine;
    DWORD total = batchSize(&view->batch);
    DWORD whole = wholeLinesLength(&view->batch);
    if (whole == total || view->ended || view->full) {
        return total;
    }
    if (whole > 0) {
        return whole;
    }
    if (total >= lineHoldLimit || GetTickCount64() >= view->lastArrival + lineRestWaitMs) {
        return total;
    }
    line->queued = total;
    line->since = view->lastArrival;
    return 0;
}

// Waits for more than the open line, until its rest is due; with no line
// kept back, for anything at all. Either way no longer than untilCheckMs,
// when the writer's timer wants a look.
static queue_view waitPastOpenLine(log_queue* queue, const open_line* line, DWORD untilCheckMs)
{
    if (line->queued == 0) {
        return waitForQueued(queue, 0, untilCheckMs);
    }
    ULONGLONG due = line->since + lineRestWaitMs;
    ULONGLONG now = GetTickCount64();
    DWORD restMs = now < due ? (DWORD)(due - now) : 0;
    return waitForQueued(queue, line->queued, restMs < untilCheckMs ? restMs : untilCheckMs);
}

// A stream in full flow: more than the open line was queued already when
// the writer came back for it.
static bool inFullFlow(const queue_view* view)
{
    return !view->waited;
}

// A stream in full flow gathers its batch while output keeps coming, up to
// the durability window; a fast server would otherwise get a batch, and a
// flush, for every read. A pause ends the gathering: what ends a burst is
// not held back for the rest of the window.
static queue_view gatherBatch(log_queue* queue, queue_view view)
{
    ULONGLONG windowEnd = GetTickCount64() + logWindowMs;
    for (;;) {
        DWORD size = batchSize(&view.batch);
        ULONGLONG now = GetTickCount64();
        if (size >= logWindowBytes || view.full || view.ended || view.abandoned || now >= windowEnd) {
            return view;
        }
        DWORD pauseMs = windowEnd - now < logGatherMs ? (DWORD)(windowEnd - now) : logGatherMs;
        queue_view more = waitForQueued(queue, size, pauseMs);
        if (batchSize(&more.batch) == size) {
            return more;  // a pause, the end, or other work (a rotation asked for)
        }
        view = more;
    }
}

// A batch is at most the window's bytes: cut at its last line end within
// them where there is one.
static DWORD withinWindow(const log_batch* batch, DWORD ready)
{
    if (ready <= logWindowBytes) {
        return ready;
    }
    log_batch window = batchPrefix(batch, logWindowBytes);
    DWORD whole = wholeLinesLength(&window);
    return whole > 0 ? whole : logWindowBytes;
}

// The stream's queue filled up: the server was held back meanwhile.
static void reportHeldOutput(log_stream_capture* capture)
{
    ULONGLONG waits = 0;
    ULONGLONG waitedMs = 0;
    queueFullWaits(&capture->queue, &waits, &waitedMs);
    if (waits == 0) {
        return;
    }
    char count[32];
    char ms[32];
    char mib[16];
    formatText(count, sizeof(count), "%llu", (unsigned long long)waits);
    formatText(ms, sizeof(ms), "%llu", (unsigned long long)waitedMs);
    // The queue this stream has: the small fallback one (0.0625) where the
    // large one's address space could not be reserved.
    formatText(mib, sizeof(mib), "%.4g", capture->queue.memory.size / 1048576.0);
    reportEvent(EVENTLOG_WARNING_TYPE, MSG_LOG_OUTPUT_HELD, 4, capture->logPath, count, ms, mib);
}

// What of the view goes now (whole lines, at most the window) passes on and
// leaves the queue; an open line young enough to wait is kept back in
// *line.
static void passReady(log_stream_capture* capture, scanned_stream* scanned, const queue_view* view, open_line* line)
{
    DWORD ready = bytesToWrite(view, line);
    if (ready == 0) {
        return;
    }
    log_batch batch = batchPrefix(&view->batch, withinWindow(&view->batch, ready));
    releaseQueued(&capture->queue, passBatchToLog(capture, scanned, &batch, view->position));
    capture->inFlight.store(0, std::memory_order_release);
}

DWORD WINAPI runLogWriter(LPVOID stream)
{
    log_stream_capture* capture = captureOf((log_stream)(INT_PTR)stream);
    log_queue* queue = &capture->queue;
    log_file log;
    openLogFile(&log, capture->logPath, capture->openFailedEvent);
    log.cancel = capture->cancel;
    announceLogFile(&log);
    log_rotation_timer timer;
    startRotationTimer(&timer, (log_stream)(INT_PTR)stream);
    open_line line = noOpenLine;
    bool abandoned = false;
    scanned_stream scanned;
    startScan(&scanned, capture, &log, (log_stream)(INT_PTR)stream);
    for (;;) {
        DWORD untilCheckMs = msUntilRotationCheck(&timer);
        DWORD untilQuietMs = msUntilQuiet(&scanned);
        queue_view view = waitPastOpenLine(queue, &line, untilQuietMs < untilCheckMs ? untilQuietMs : untilCheckMs);
        giveBackWhenQuiet(&scanned, &view);
        if (inFullFlow(&view)) {
            view = gatherBatch(queue, view);
        }
        if (view.abandoned) {
            abandoned = true;
            break;
        }
        // Between two batches, so a rotation never splits one.
        rotateWhenDue(&timer, &log);
        if (batchSize(&view.batch) == 0 && view.ended) {
            break;
        }
        passReady(capture, &scanned, &view, &line);
    }
    if (abandoned) {
        // The stop has reported what this writer leaves behind.
        leaveScan(&scanned);
        closeLogPathLock(&log.lock);
        return 0;
    }
    endScan(&scanned);
    endLogFile(&log);
    reportHeldOutput(capture);
    return 0;
}

// Under -console: the same scanning into the console (-console writes no
// log). Whole lines where it can, as into a log, so the two streams and
// the controller's own lines do not cut into each other there.
static DWORD WINAPI runConsoleWriter(LPVOID stream)
{
    log_stream_capture* capture = captureOf((log_stream)(INT_PTR)stream);
    log_queue* queue = &capture->queue;
    scanned_stream scanned;
    startScan(&scanned, capture, NULL, (log_stream)(INT_PTR)stream);
    open_line line = noOpenLine;
    for (;;) {
        queue_view view = waitPastOpenLine(queue, &line, msUntilQuiet(&scanned));
        giveBackWhenQuiet(&scanned, &view);
        if (view.abandoned || (batchSize(&view.batch) == 0 && view.ended)) {
            break;
        }
        passReady(capture, &scanned, &view, &line);
    }
    endScan(&scanned);
    return 0;
}

static void reportNotStarted(bool reportFailures)
{
    if (reportFailures) {
        char code[16];
        formatText(code, sizeof(code), "%lu", (unsigned long)GetLastError());
        reportEvent(EVENTLOG_INFORMATION_TYPE, MSG_LOG_WRITER_NOT_STARTED, 1, code);
    }
}

// Each stream's writer (of writerBody) and reader.
static void startStreams(LPTHREAD_START_ROUTINE writerBody, bool reportFailures)
{
    for (int i = 0; i < 2; i++) {
        log_stream_capture* capture = captureOf((log_stream)i);
        LPVOID stream = (LPVOID)(INT_PTR)i;
        prepareStream(capture);
        // The writer first: a reader without one would fill the queue and
        // then hold the server for good.
        capture->writer = heldHandle(win32.CreateThread(NULL, 0, writerBody, stream, 0, NULL));
        if (!isOpenHandle(capture->writer)) {
            reportNotStarted(reportFailures);
            discardStream(capture);
            continue;
        }
        capture->reader = heldHandle(win32.CreateThread(NULL, 0, runPipeReader, stream, 0, NULL));
        if (!isOpenHandle(capture->reader)) {
            reportNotStarted(reportFailures);
            // Nothing will be queued: the writer ends at once.
            endQueue(&capture->queue);
            discardStream(capture);
        }
    }
}

void startLogWriters(bool reportFailures)
{
    prepareTimedRotations();
    loadOutputTriggers();
    startStreams(runLogWriter, reportFailures);
    // After the writers: their threads come first.
    startLogArchives();
}

bool startConsoleWriters(bool reportFailures)
{
    loadOutputTriggers();
    if ((stamp_mode)numberSetting(settingLogTimestamp) == stampsOff && outputTriggerRules()->count == 0) {
        return false;
    }
    startStreams(runConsoleWriter, reportFailures);
    return true;
}

static bool isRunning(HANDLE thread)
{
    return isOpenHandle(thread) && WaitForSingleObject(thread, 0) == WAIT_TIMEOUT;
}

// How much a stream the stop has given up on leaves unwritten: what is still
// queued, less a batch its writer is still appending (it may yet land), and
// what its pipe still holds once its reader has ended (while the reader
// runs, no one else may look into the pipe: a look would wait behind the
// read). Exact once both threads have ended; "at least" while either runs.
static void leftUnwritten(log_stream_capture* capture, char* text, size_t size)
{
    unsigned long long left = queuedBytes(&capture->queue);
    bool writerRunning = isRunning(capture->writer);
    bool readerRunning = isRunning(capture->reader);
    if (writerRunning) {
        unsigned long long inFlight = capture->inFlight.load(std::memory_order_acquire);
        left = left > inFlight ? left - inFlight : 0;
    }
    DWORD inPipe = 0;
    if (!readerRunning && isOpenHandle(capture->pipeRead) &&
        PeekNamedPipe(capture->pipeRead, NULL, 0, NULL, &inPipe, NULL)) {
        left += inPipe;
    }
    if (!writerRunning && !readerRunning) {
        formatText(text, size, "%llu", left);
    } else if (left > 0) {
        formatText(text, size, "at least %llu", left);
    } else {
        copyText(text, size, "unknown");
    }
}

// The stop gives a stream up: both its threads leave as soon as they can,
// and its writer tries nothing more (it leaves a lock wait or a retry pause
// at once; an attempt that holds the lock finishes first, whole or cut
// back), so no batch is left half written when the process ends.
static void cancelStream(log_stream_capture* capture)
{
    // The queue first: a writer that sees the cancel then finds it abandoned.
    abandonQueue(&capture->queue);
    if (capture->cancel != NULL) {
        SetEvent(capture->cancel);
    }
}

// Reports a stream given up on with what it leaves unwritten.
static void reportAbandoned(log_stream_capture* capture)
{
    char left[48];
    leftUnwritten(capture, left, sizeof(left));
    char dropped[32];
    formatText(dropped, sizeof(dropped), "%llu",
               (unsigned long long)capture->droppedInEpisode.load(std::memory_order_acquire));
    reportEvent(EVENTLOG_WARNING_TYPE, MSG_LOG_WRITER_ABANDONED, 3, capture->logPath, left, dropped);
}

// The supervision loop and the stop sequence may both end the writers: one
// at a time, so no handle is closed twice.
static SRWLOCK writersStopLock = SRWLOCK_INIT;

// Cancels the read of each reader that is in one: it then sees the stop.
// A cancel that comes just before the read begins misses it, so this is
// done again until the reader has left its read. True while one is in it.
static bool cancelReads()
{
    bool inRead = false;
    for (int i = 0; i < 2; i++) {
        log_stream_capture* capture = captureOf((log_stream)i);
        if (isRunning(capture->reader) && capture->inRead.load(std::memory_order_seq_cst) != 0) {
            // Nothing pending (the read has just returned) is no failure.
            CancelSynchronousIo(capture->reader);
            inRead = true;
        }
    }
    return inRead;
}

static void stopLogWritersAlone(DWORD waitSliceMs, log_stop_progress progress)
{
    // Sequentially consistent, paired with the reader's inRead: either the
    // reader sees the flag before it reads, or this sees it in its read.
    logCapture.stopping.store(1, std::memory_order_seq_cst);

    HANDLE running[4];
    DWORD runningCount = 0;
    bool started[2];
    for (int i = 0; i < 2; i++) {
        log_stream_capture* capture = captureOf((log_stream)i);
        started[i] = isOpenHandle(capture->reader);
        for (HANDLE thread : {capture->reader, capture->writer}) {
            if (isRunning(thread)) {
                running[runningCount++] = thread;
            }
        }
    }

    // Bounded: the stop sequence reports SERVICE_STOPPED only after this
    // returns. Streams still running near the end of the last slice are
    // given up and cancelled then, so what they leave is known, and their
    // writers have left, before the wait ends.
    DWORD cancelWindowMs = waitSliceMs / 2 < logWriterCancelWaitMs ? waitSliceMs / 2 : logWriterCancelWaitMs;
    bool givenUp[2] = {false, false};
    bool cancelled = false;
    ULONGLONG now = GetTickCount64();
    ULONGLONG sliceEnd = now + waitSliceMs;
    DWORD slice = 1;
    while (runningCount > 0) {
        bool lastSlice = slice == logWritersStopSlices;
        if (lastSlice && !cancelled && now + cancelWindowMs >= sliceEnd) {
            cancelled = true;
            for (int i = 0; i < 2; i++) {
                log_stream_capture* capture = captureOf((log_stream)i);
                givenUp[i] = isRunning(capture->reader) || isRunning(capture->writer);
                if (givenUp[i]) {
                    cancelStream(capture);
                }
            }
        }
        ULONGLONG until = lastSlice && !cancelled ? sliceEnd - cancelWindowMs : sliceEnd;
        DWORD waitMs = until > now ? (DWORD)(until - now) : 0;
        if (cancelReads() && waitMs > cancelAgainMs) {
            waitMs = cancelAgainMs;
        }
        if (WaitForMultipleObjects(runningCount, running, TRUE, waitMs) != WAIT_TIMEOUT) {
            break;
        }
        now = GetTickCount64();
        if (now >= sliceEnd) {
            if (lastSlice) {
                break;
            }
            slice++;
            if (progress != NULL) {
                progress(waitSliceMs + stopReportMarginMs);
            }
            sliceEnd = now + waitSliceMs;
        }
    }

    for (int i = 0; i < 2; i++) {
        log_stream_capture* capture = captureOf((log_stream)i);
        if (givenUp[i] || isRunning(capture->reader) || isRunning(capture->writer)) {
            reportAbandoned(capture);
            cancelStream(capture);
        }
        // The readers and writers never touch the write ends.
        closeHandle(&capture->pipeWrite);
        if (!started[i] || capture->readEnd.exchange(readEndAbandoned, std::memory_order_acq_rel) == readEndReleased) {
            closeHandle(&capture->pipeRead);
        } else {
            // Still running: the read end is the reader's to close now.
            capture->pipeRead = INVALID_HANDLE_VALUE;
        }
    }
    // The server's standard input goes with its output: both were handed to
    // the server launches of this run, and the run is over.
    closeHandle(&logCapture.serverInput);
    stopLogArchives();
}

void stopLogWriters(DWORD waitSliceMs, log_stop_progress progress)
{
    AcquireSRWLockExclusive(&writersStopLock);
    stopLogWritersAlone(waitSliceMs, progress);
    ReleaseSRWLockExclusive(&writersStopLock);
}
