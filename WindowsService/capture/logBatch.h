#pragma once
// A stretch of queued output as the writer hands it to its log: at most two
// pieces, since the queue is a ring and the stretch may wrap at its end; and
// where the lines in it end.

#include <windows.h>

struct log_batch {
    const char* pieces[2];
    DWORD sizes[2];
};

// A batch of one piece.
log_batch singleBatch(const char* data, DWORD size);

DWORD batchSize(const log_batch* batch);

// The first size bytes of batch (size at most its size).
log_batch batchPrefix(const log_batch* batch, DWORD size);

// How many bytes of batch end with its last line end: 0 when it holds none.
DWORD wholeLinesLength(const log_batch* batch);

// How many bytes of batch end with the first line end at an offset from
// from up to (not including) to: 0 when there is none there.
DWORD lineEndWithin(const log_batch* batch, DWORD from, DWORD to);

// Whether the last byte of a non-empty batch is a line end.
bool endsWithLineEnd(const log_batch* batch);
