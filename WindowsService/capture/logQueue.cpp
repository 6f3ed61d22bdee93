#include "logQueue.h"

void resetLogQueue(log_queue* queue)
{
    InitializeSRWLock(&queue->lock);
    InitializeConditionVariable(&queue->arrived);
    InitializeConditionVariable(&queue->drained);
    queue->head = 0;
    queue->used = 0;
    queue->tail = 0;
    queue->ended = false;
    queue->abandoned = false;
    queue->nudged = false;
    queue->lastArrival = 0;
    queue->fullWaits = 0;
    queue->fullWaitMs = 0;
    queue->released = 0;
    queue->queuedEver = 0;
    queue->firstTime = 0;
    queue->timeCount = 0;
}

void initLogQueue(log_queue* queue, char* buffer, DWORD capacity)
{
    useOwnMemory(&queue->memory, buffer, capacity);
    resetLogQueue(queue);
}

bool initReservedLogQueue(log_queue* queue, DWORD capacity)
{
    if (!reserveSteppedMemory(&queue->memory, capacity, queueKeptCommitted)) {
        return false;
    }
    resetLogQueue(queue);
    return true;
}

// How soon a reader that found no memory for its room looks again.
static const DWORD failedCommitPauseMs = 100;

// Waits on a condition of the queue's lock, held by the caller.
static void waitOn(log_queue* queue, CONDITION_VARIABLE* condition, DWORD timeoutMs)
{
    // A wait that ends early (or fails) only makes the caller look again.
    SleepConditionVariableSRW(condition, &queue->lock, timeoutMs, 0);
}

// The reader's room, under the lock: up to most bytes at the tail, as far as
// memory can be committed for them; 0 when there is none now.
static DWORD roomAtTail(log_queue* queue, char** at, DWORD most)
{
    if (queue->used == queue->memory.size) {
        return 0;
    }
    // An empty queue starts over at the front, so a writer that keeps up
    // touches only the front of the buffer.
    if (queue->used == 0) {
        queue->head = 0;
        queue->tail = 0;
    }
    if (queue->tail == queue->memory.size) {
        queue->tail = 0;
    }
    DWORD end = queue->tail < queue->head ? queue->head : queue->memory.size;
    DWORD room = end - queue->tail;
    if (room > queue->memory.size - queue->used) {
        room = queue->memory.size - queue->used;
    }
    room = room < most ? room : most;
    if (!commitSteppedMemory(&queue->memory, queue->tail + room)) {
        // No memory for all of it now: what is committed serves (the front
        // always is), else the reader waits for the writer as on a full
        // queue, and tries again.
        room = queue->memory.committed > queue->tail ? queue->memory.committed - queue->tail : 0;
        room = room < most ? room : most;
    }
    *at = queue->memory.base + queue->tail;
    return room;
}

DWORD reserveQueueRoom(log_queue* queue, char** at, DWORD most)
{
    AcquireSRWLockExclusive(&queue->lock);
    DWORD room = queue->abandoned ? 0 : roomAtTail(queue, at, most);
    if (room == 0 && !queue->abandoned) {
        // The server waits meanwhile, as it would on a full pipe.
        ULONGLONG began = GetTickCount64();
        queue->fullWaits++;
        while (room == 0 && !queue->abandoned) {
            bool full = queue->used == queue->memory.size;
            waitOn(queue, &queue->drained, full ? INFINITE : failedCommitPauseMs);
            room = queue->abandoned ? 0 : roomAtTail(queue, at, most);
        }
        queue->fullWaitMs += GetTickCount64() - began;
    }
    ReleaseSRWLockExclusive(&queue->lock);
    return room;
}

bool settleQueue(log_queue* queue, DWORD waitMs)
{
    AcquireSRWLockExclusive(&queue->lock);
    ULONGLONG deadline = GetTickCount64() + waitMs;
    for (;;) {
        ULONGLONG now = GetTickCount64();
        if (queue->used == 0 || queue->abandoned || now >= deadline) {
            break;
        }
        waitOn(queue, &queue->drained, (DWORD)(deadline - now));
    }
    if (queue->used == 0) {
        queue->head = 0;
        queue->tail = 0;
        // Neither side holds any of it now: the reader has no room reserved,
        // the writer has taken everything.
        trimSteppedMemory(&queue->memory);
        // A decommit that fails keeps the memory committed: it serves the
        // next backlog, and the next idle pipe tries again.
    }
    bool settled = queue->used == 0 || queue->abandoned;
    ReleaseSRWLockExclusive(&queue->lock);
    return settled;
}

void commitQueued(log_queue* queue, DWORD count)
{
    if (count == 0) {
        return;
    }
    // The time the read returned, before the lock.
    FILETIME readAt;
    GetSystemTimeAsFileTime(&readAt);
    AcquireSRWLockExclusive(&queue->lock);
    if (queue->timeCount < readTimesMost) {
        read_time* time = &queue->readTimes[(queue->firstTime + queue->timeCount) % readTimesMost];
        time->position = queue->queuedEver;
        time->time = ((ULONGLONG)readAt.dwHighDateTime << 32) | readAt.dwLowDateTime;
        queue->timeCount++;
    }
    queue->queuedEver += count;
    queue->tail += count;
    queue->used += count;
    queue->lastArrival = GetTickCount64();
    ReleaseSRWLockExclusive(&queue->lock);
    WakeConditionVariable(&queue->arrived);
}

void endQueue(log_queue* queue)
{
    AcquireSRWLockExclusive(&queue->lock);
    queue->ended = true;
    ReleaseSRWLockExclusive(&queue->lock);
    WakeConditionVariable(&queue->arrived);
}

queue_view waitForQueued(log_queue* queue, DWORD seen, DWORD timeoutMs)
{
    AcquireSRWLockExclusive(&queue->lock);
    ULONGLONG deadline = GetTickCount64() + timeoutMs;
    bool waited = false;
    while (queue->used <= seen && !queue->ended && !queue->abandoned && !queue->nudged) {
        waited = true;
        ULONGLONG now = GetTickCount64();
        if (timeoutMs != INFINITE && now >= deadline) {
            break;
        }
        waitOn(queue, &queue->arrived, timeoutMs == INFINITE ? INFINITE : (DWORD)(deadline - now));
    }
    queue->nudged = false;
    queue_view view;
    DWORD first = queue->memory.size - queue->head;
    first = first < queue->used ? first : queue->used;
    view.batch.pieces[0] = queue->memory.base + queue->head;
    view.batch.sizes[0] = first;
    view.batch.pieces[1] = queue->memory.base;
    view.batch.sizes[1] = queue->used - first;
    view.full = queue->used == queue->memory.size;
    view.ended = queue->ended;
    view.abandoned = queue->abandoned;
    view.waited = waited;
    view.lastArrival = queue->lastArrival;
    view.position = queue->released;
    ReleaseSRWLockExclusive(&queue->lock);
    return view;
}

void releaseQueued(log_queue* queue, DWORD count)
{
    if (count == 0) {
        return;
    }
    AcquireSRWLockExclusive(&queue->lock);
    queue->head = (queue->head + count) % queue->memory.size;
    queue->used -= count;
    queue->released += count;
    // A read whose bytes are all released is forgotten; the first one left
    // covers the first queued byte.
    while (queue->timeCount > 1 &&
           queue->readTimes[(queue->firstTime + 1) % readTimesMost].position <= queue->released) {
        queue->firstTime = (queue->firstTime + 1) % readTimesMost;
        queue->timeCount--;
    }
    if (queue->used == 0) {
        queue->timeCount = 0;
    }
    ReleaseSRWLockExclusive(&queue->lock);
    WakeConditionVariable(&queue->drained);
}

void nudgeQueueWriter(log_queue* queue)
{
    AcquireSRWLockExclusive(&queue->lock);
    queue->nudged = true;
    ReleaseSRWLockExclusive(&queue->lock);
    WakeConditionVariable(&queue->arrived);
}

void abandonQueue(log_queue* queue)
{
    AcquireSRWLockExclusive(&queue->lock);
    queue->abandoned = true;
    ReleaseSRWLockExclusive(&queue->lock);
    WakeAllConditionVariable(&queue->arrived);
    WakeAllConditionVariable(&queue->drained);
}

DWORD queuedReadTimes(log_queue* queue, read_time* times, DWORD most)
{
    AcquireSRWLockShared(&queue->lock);
    DWORD count = queue->timeCount < most ? queue->timeCount : most;
    for (DWORD i = 0; i < count; i++) {
        times[i] = queue->readTimes[(queue->firstTime + i) % readTimesMost];
    }
    ReleaseSRWLockShared(&queue->lock);
    return count;
}

DWORD queuedBytes(log_queue* queue)
{
    AcquireSRWLockShared(&queue->lock);
    DWORD used = queue->used;
    ReleaseSRWLockShared(&queue->lock);
    return used;
}

void queueFullWaits(log_queue* queue, ULONGLONG* waits, ULONGLONG* waitedMs)
{
    AcquireSRWLockShared(&queue->lock);
    *waits = queue->fullWaits;
    *waitedMs = queue->fullWaitMs;
    ReleaseSRWLockShared(&queue->lock);
}

DWORD committedQueueBytes(log_queue* queue)
{
    AcquireSRWLockShared(&queue->lock);
    DWORD committed = queue->memory.committed;
    ReleaseSRWLockShared(&queue->lock);
    return committed;
}
