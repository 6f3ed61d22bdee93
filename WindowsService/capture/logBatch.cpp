#include "logBatch.h"

#include <string.h>

log_batch singleBatch(const char* data, DWORD size)
{
    log_batch batch = {{data, NULL}, {size, 0}};
    return batch;
}

DWORD batchSize(const log_batch* batch)
{
    return batch->sizes[0] + batch->sizes[1];
}

log_batch batchPrefix(const log_batch* batch, DWORD size)
{
    log_batch prefix = *batch;
    if (size <= prefix.sizes[0]) {
        prefix.sizes[0] = size;
        prefix.sizes[1] = 0;
    } else {
        prefix.sizes[1] = size - prefix.sizes[0];
    }
    return prefix;
}

DWORD wholeLinesLength(const log_batch* batch)
{
    for (int piece = 1; piece >= 0; piece--) {
        const char* data = batch->pieces[piece];
        for (DWORD at = batch->sizes[piece]; at > 0; at--) {
            if (data[at - 1] == '\n') {
                return (piece == 1 ? batch->sizes[0] : 0) + at;
            }
        }
    }
    return 0;
}

DWORD lineEndWithin(const log_batch* batch, DWORD from, DWORD to)
{
    DWORD pieceStart = 0;
    for (int piece = 0; piece < 2; piece++) {
        DWORD size = batch->sizes[piece];
        DWORD begin = from > pieceStart ? from - pieceStart : 0;
        DWORD end = to > pieceStart ? to - pieceStart : 0;
        end = end < size ? end : size;
        if (begin < end) {
            const char* found = (const char*)memchr(batch->pieces[piece] + begin, '\n', end - begin);
            if (found != NULL) {
                return pieceStart + (DWORD)(found - batch->pieces[piece]) + 1;
            }
        }
        pieceStart += size;
    }
    return 0;
}

bool endsWithLineEnd(const log_batch* batch)
{
    int last = batch->sizes[1] > 0 ? 1 : 0;
    DWORD size = batch->sizes[last];
    return size > 0 && batch->pieces[last][size - 1] == '\n';
}
