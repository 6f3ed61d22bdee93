#include "logPipeReader.h"

#include "logCapture.h"
#include "platform/handles.h"

static const DWORD idlePassMs = 100;         // a reader without a pipe only polls the flag
static const DWORD failedReadPauseMs = 100;  // keeps a failing pipe from spinning

// After the stop is seen: queues what the pipe still holds, so nothing the
// server wrote before the stop is lost; got bytes of the read that returned
// with the stop come first. Someone who kept the write end (a grandchild of
// the server) could write for ever: at most what a full pipe and one read
// hold is taken. A cancel of the stop that lands on one of these reads only
// makes it go again.
static void drainAfterStop(log_stream_capture* capture, HANDLE pipe, DWORD got)
{
    log_queue* queue = &capture->queue;
    commitQueued(queue, got);
    DWORD drainBudget = logPipeSize + logReadSize;
    while (drainBudget > 0) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, NULL, 0, NULL, &available, NULL)) {
            if (GetLastError() == ERROR_OPERATION_ABORTED) {
                continue;
            }
            break;  // every write end closed and nothing left, or a broken pipe
        }
        if (available == 0) {
            break;
        }
        DWORD most = available < logReadSize ? available : logReadSize;
        char* at = NULL;
        DWORD room = reserveQueueRoom(queue, &at, most < drainBudget ? most : drainBudget);
        if (room == 0) {
            break;  // abandoned by the stop
        }
        DWORD count = 0;
        if (!ReadFile(pipe, at, room, &count, NULL)) {
            if (GetLastError() == ERROR_OPERATION_ABORTED) {
                continue;
            }
            break;
        }
        commitQueued(queue, count);
        drainBudget -= count;
    }
}

// While the pipe holds nothing (the server is quiet) and the writer has
// bytes still to take, the next read waits for it, looking at the pipe
// again every queueSettleMs: once the queue is empty, the read lands at its
// front and what a backlog committed is given back. Otherwise every read
// would land further on, and a steady trickle would touch the whole queue in
// time.
static void settleWhileIdle(log_queue* queue, HANDLE pipe)
{
    while (queuedBytes(queue) > 0 && isOpenHandle(pipe) && logCapture.stopping.load(std::memory_order_seq_cst) == 0) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, NULL, 0, NULL, &available, NULL) || available > 0 ||
            settleQueue(queue, queueSettleMs)) {
            return;
        }
    }
}

// A reader still running when stopLogWriters gave up on it closes its own
// read end; otherwise stopLogWriters does.
static void releaseReadEnd(log_stream_capture* capture, HANDLE pipe)
{
    if (capture->readEnd.exchange(readEndReleased, std::memory_order_acq_rel) == readEndAbandoned &&
        isOpenHandle(pipe)) {
        CloseHandle(pipe);
    }
}

DWORD WINAPI runPipeReader(LPVOID stream)
{
    log_stream_capture* capture = captureOf((log_stream)(INT_PTR)stream);
    log_queue* queue = &capture->queue;
    // Taken once: stopLogWriters closes the read end only after this reader
    // has ended, or leaves it to this reader.
    HANDLE pipe = capture->pipeRead;
    for (;;) {
        settleWhileIdle(queue, pipe);
        char* at = NULL;
        DWORD room = reserveQueueRoom(queue, &at, logReadSize);
        if (room == 0) {
            break;  // abandoned by the stop
        }
        // Sequentially consistent, paired with the stop: either this sees
        // the flag before it reads, or the stop sees inRead and cancels the
        // read (again, until it has returned).
        capture->inRead.store(1, std::memory_order_seq_cst);
        if (logCapture.stopping.load(std::memory_order_seq_cst) != 0) {
            capture->inRead.store(0, std::memory_order_release);
            if (isOpenHandle(pipe)) {
                drainAfterStop(capture, pipe, 0);
            }
            break;
        }
        if (!isOpenHandle(pipe)) {
            capture->inRead.store(0, std::memory_order_release);
            Sleep(idlePassMs);
            continue;
        }
        DWORD got = 0;
        BOOL read = ReadFile(pipe, at, room, &got, NULL);
        capture->inRead.store(0, std::memory_order_seq_cst);
        if (logCapture.stopping.load(std::memory_order_seq_cst) != 0) {
            drainAfterStop(capture, pipe, read ? got : 0);
            break;
        }
        if (!read) {
            Sleep(failedReadPauseMs);
            continue;
        }
        commitQueued(queue, got);
    }
    endQueue(queue);
    releaseReadEnd(capture, pipe);
    return 0;
}
