#pragma once
// The bounded queue between the reader of a pipe and the writer of its log:
// the reader moves what arrives into it at pipe speed, the writer appends
// everything it holds as one batch. A ring over one fixed buffer, under one
// lock; the reader waits only when it is full, the writer only when it is
// empty (or holds nothing it may write yet).
//
// The buffer is reserved address space, committed as the reader's room
// reaches into it: a server that writes a line now and then keeps to the
// front (its reader starts over there whenever the writer has taken
// everything), and what a backlog committed beyond the front is given back
// once it has drained and the pipe is idle.

#include <windows.h>

#include "logBatch.h"
#include "platform/steppedMemory.h"

// When bytes were read: the first byte's place in the stream (bytes ever
// queued before it) and the read's time (a FILETIME, UTC). The stamps of
// lines take their time from here, not from when they are written.
struct read_time {
    ULONGLONG position;
    ULONGLONG time;
};
// Reads whose bytes are still queued, at most: past that, a read's bytes
// count as part of the read before (a backlog of very many small reads).
const DWORD readTimesMost = 256;

struct log_queue {
    // The ring's bytes: reserved address space committed as the reader's
    // room reaches into it (or a caller's buffer, all usable).
    stepped_memory memory;

    SRWLOCK lock;
    CONDITION_VARIABLE arrived;  // the writer's wait: bytes, the end, abandonment
    CONDITION_VARIABLE drained;  // the reader's wait: room, abandonment
    // Under lock.
    DWORD head;              // the first queued byte
    DWORD used;              // queued bytes, the batch being appended included
    DWORD tail;              // where the reader's next bytes go
    bool ended;              // the reader adds nothing more
    bool abandoned;          // the stop gave up on this stream: both sides leave
    bool nudged;             // the writer has something to do besides the bytes: its wait ends
    ULONGLONG lastArrival;   // GetTickCount64 when bytes last came in
    ULONGLONG fullWaits;     // times the reader found no room
    ULONGLONG fullWaitMs;    // and how long it waited in all
    ULONGLONG released;      // bytes ever released: the place of the first queued byte
    ULONGLONG queuedEver;    // bytes ever queued
    DWORD firstTime;         // the oldest of readTimes in use
    DWORD timeCount;         // readTimes in use; the first covers the first queued byte
    read_time readTimes[readTimesMost];
};

// What stays committed at the front of a reserved buffer: a whole read's
// room. Beyond it, memory is committed in steps of as much.
const DWORD queueKeptCommitted = 1024 * 1024;
// How long a reader whose pipe is idle waits at a time for the writer to
// take what is queued (settleQueue) before it looks at its pipe again.
const DWORD queueSettleMs = 10;

// What the writer finds queued.
struct queue_view {
    log_batch batch;         // every queued byte, oldest first
    bool full;
    bool ended;              // and nothing more will come
    bool abandoned;
    bool waited;             // nothing was there at first: the writer had to wait
    ULONGLONG lastArrival;
    ULONGLONG position;      // the batch's first byte in the stream
};

// An empty queue over capacity bytes of address space reserved for it for
// as long as the process lives; false (GetLastError) when it cannot be had.
bool initReservedLogQueue(log_queue* queue, DWORD capacity);
// An empty queue over buffer, all of it usable, for as long as it lives.
void initLogQueue(log_queue* queue, char* buffer, DWORD capacity);
// Empty again, over the same memory.
void resetLogQueue(log_queue* queue);

// The reader's side. Room for up to most further bytes at *at, waiting while
// there is none; 0 once the queue is abandoned. The room is the reader's
// until it commits: the writer never looks at it.
DWORD reserveQueueRoom(log_queue* queue, char** at, DWORD most);
// Count bytes of the room reserved last are queued now.
void commitQueued(log_queue* queue, DWORD count);
// Nothing more comes.
void endQueue(log_queue* queue);
// The reader's pipe is idle: waits at most waitMs for the writer to take
// everything queued; then the next room is at the front, and what is
// committed beyond queueKeptCommitted is given back. False while bytes are
// still queued.
bool settleQueue(log_queue* queue, DWORD waitMs);

// The writer's side. Waits until more than seen bytes are queued, the queue
// ends or is abandoned, or timeoutMs pass (INFINITE: no limit), and shows
// what it holds then.
queue_view waitForQueued(log_queue* queue, DWORD seen, DWORD timeoutMs);
// The first count queued bytes are done with (written or dropped).
void releaseQueued(log_queue* queue, DWORD count);

// Ends the writer's wait (once) without bytes: it has other work (a
// rotation asked for).
void nudgeQueueWriter(log_queue* queue);

// The stop gives up: every wait ends at once, and for good.
void abandonQueue(log_queue* queue);

// The reads of the queued bytes, oldest first, into times (at most most);
// their count.
DWORD queuedReadTimes(log_queue* queue, read_time* times, DWORD most);

// Bytes queued now, and how often and how long the reader waited for room.
DWORD queuedBytes(log_queue* queue);
void queueFullWaits(log_queue* queue, ULONGLONG* waits, ULONGLONG* waitedMs);
// How much of the queue's memory is committed now.
DWORD committedQueueBytes(log_queue* queue);
