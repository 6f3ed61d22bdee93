#pragma once
// Rotated logs compressed to gzip (zlib), so that every archive tool and
// zcat read them, in steps that a crash or a power cut at any moment leaves
// readable once: the archive is written as name.gz.tmp and flushed, renamed
// to name.gz, and only then is the plain file deleted. What an interrupted
// compression leaves is finished or discarded at the next start
// (finishCompressions), so either the plain file or one whole .gz holds
// the bytes.

#include <windows.h>

#include <atomic>

// What a compression came to.
enum compression_outcome {
    compressionDone,     // name.gz holds the bytes; the plain file is gone
    compressionKept,     // nothing changed that matters: the plain file holds the bytes (failedCall, error)
    compressionStopped,  // the stop came first: the plain file holds the bytes
    compressionLeftBoth  // name.gz is whole, but the plain file could not be deleted (failedCall, error)
};

struct compression_result {
    compression_outcome outcome;
    const char* failedCall;
    DWORD error;
    ULONGLONG plainBytes;
    ULONGLONG compressedBytes;
};

// Compresses the rotated file path into path.gz. The plain file is held
// without delete sharing meanwhile, so no rotation or deletion takes it away
// half read. stop, when set, ends the work between two pieces.
void compressLogFile(const char* path, const std::atomic<bool>* stop, compression_result* result);

// At a start: for each rotated file of the log, a name.gz.tmp is deleted
// (its plain file still holds the bytes; without one it is kept, as the only
// copy, and reported), and a plain file beside a whole name.gz that holds
// the same bytes is deleted. Returns how many leftovers it finished.
int finishCompressions(const char* logPath);

// Whether the gzip file path is whole and holds exactly size bytes whose
// CRC-32 is crc (its trailer says so, and it decompresses to them).
bool gzipHolds(const char* path, ULONGLONG size, unsigned long crc);
