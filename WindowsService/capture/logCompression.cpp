#include "logCompression.h"

#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "logFileGuards.h"
#include "logNames.h"
#include "platform/eventLog.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"
#include "platform/win32Calls.h"

// Pieces read and written at a time: large enough that the calls cost
// nothing beside the compression, small enough for a stop to be seen soon.
static const DWORD pieceSize = 256 * 1024;
// gzip framing for deflateInit2 and inflateInit2: 15 bits of window, +16
// for the gzip header and trailer.
static const int gzipWindowBits = 15 + 16;
static const int gzipMemLevel = 8;

static void fail(compression_result* result, compression_outcome outcome, const char* callName, DWORD error)
{
    result->outcome = outcome;
    result->failedCall = callName;
    result->error = error;
}

static bool writeAll(HANDLE file, const unsigned char* data, DWORD size)
{
    DWORD written = 0;
    if (!win32.WriteFile(file, data, size, &written, NULL)) {
        return false;
    }
    if (written != size) {
        SetLastError(ERROR_DISK_FULL);
        return false;
    }
    return true;
}

// Deflates everything of plain into archive. False with the failed call in
// result (or compressionStopped when the stop came first).
static bool deflateInto(HANDLE plain, HANDLE archive, const std::atomic<bool>* stop, unsigned char* in,
                        unsigned char* out, compression_result* result)
{
    z_stream stream;
    ZeroMemory(&stream, sizeof(stream));
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzipWindowBits, gzipMemLevel, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        fail(result, compressionKept, "deflateInit2", ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    bool done = false;
    bool ok = true;
    while (ok && !done) {
        if (stop != NULL && stop->load(std::memory_order_acquire)) {
            fail(result, compressionStopped, NULL, ERROR_SUCCESS);
            ok = false;
            break;
        }
        DWORD got = 0;
        if (!ReadFile(plain, in, pieceSize, &got, NULL)) {
            fail(result, compressionKept, "ReadFile", GetLastError());
            ok = false;
            break;
        }
        result->plainBytes += got;
        stream.next_in = in;
        stream.avail_in = got;
        int flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = out;
            stream.avail_out = pieceSize;
            int status = deflate(&stream, flush);
            if (status == Z_STREAM_ERROR) {
                fail(result, compressionKept, "deflate", ERROR_INVALID_DATA);
                ok = false;
                break;
            }
            DWORD produced = pieceSize - stream.avail_out;
            if (!writeAll(archive, out, produced)) {
                fail(result, compressionKept, "WriteFile", GetLastError());
                ok = false;
                break;
            }
            result->compressedBytes += produced;
            done = status == Z_STREAM_END;
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return ok;
}

// Deletes a file of ours; a failure is left for the next start to find.
static void discard(const char* path)
{
    file_refusal refusal = refusalNone;
    deleteUnlinkedFile(path, &refusal);
}

void compressLogFile(const char* path, const std::atomic<bool>* stop, compression_result* result)
{
    ZeroMemory(result, sizeof(*result));
    result->outcome = compressionKept;
    char archivePath[contextStringSize];
    char tempPath[contextStringSize];
    if (!formatText(archivePath, sizeof(archivePath), "%s.gz", path) ||
        !formatText(tempPath, sizeof(tempPath), "%s.gz.tmp", path)) {
        fail(result, compressionKept, "GetFullPathName", ERROR_FILENAME_EXCED_RANGE);
        return;
    }
    file_refusal refusal = refusalNone;
    // Held without delete sharing: a rotation's ring or a deletion passes it
    // over until it is done.
    HANDLE plain = openUnlinkedFileSharing(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, &refusal);
    if (plain == INVALID_HANDLE_VALUE) {
        fail(result, compressionKept, "CreateFile", GetLastError());
        return;
    }
    // A temporary file left by an earlier attempt goes first; one that is a
    // link is not opened over.
    discard(tempPath);
    HANDLE archive = openUnlinkedFileSharing(tempPath, GENERIC_WRITE, 0, CREATE_NEW, &refusal);
    if (archive == INVALID_HANDLE_VALUE) {
        fail(result, compressionKept, "CreateFile", GetLastError());
        CloseHandle(plain);
        return;
    }
    unsigned char* buffers = (unsigned char*)malloc(2 * (size_t)pieceSize);
    bool written = false;
    if (buffers == NULL) {
        fail(result, compressionKept, "malloc", ERROR_NOT_ENOUGH_MEMORY);
    } else {
        written = deflateInto(plain, archive, stop, buffers, buffers + pieceSize, result);
        free(buffers);
    }
    if (written && !win32.FlushFileBuffers(archive)) {
        fail(result, compressionKept, "FlushFileBuffers", GetLastError());
        written = false;
    }
    CloseHandle(archive);
    if (!written) {
        discard(tempPath);
        CloseHandle(plain);
        return;
    }
    // The archive takes its final name only once it is whole and on disk.
    if (!renameUnlinkedFile(tempPath, archivePath, &refusal)) {
        fail(result, compressionKept, "SetFileInformationByHandle", GetLastError());
        discard(tempPath);
        CloseHandle(plain);
        return;
    }
    CloseHandle(plain);
    if (!deleteUnlinkedFile(path, &refusal)) {
        fail(result, compressionLeftBoth, "DeleteFile", refusal != refusalNone ? ERROR_CANT_ACCESS_FILE : GetLastError());
        return;
    }
    result->outcome = compressionDone;
}

// Inflates the gzip file at path whole: true when it ends in a trailer that
// matches what it held (zlib checks the CRC-32 and the length), with the
// size and CRC-32 of what it held.
static bool inflateWhole(const char* path, ULONGLONG* size, unsigned long* crc)
{
    file_refusal refusal = refusalNone;
    HANDLE file = openUnlinkedFileSharing(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, &refusal);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    unsigned char* buffers = (unsigned char*)malloc(2 * (size_t)pieceSize);
    z_stream stream;
    ZeroMemory(&stream, sizeof(stream));
    bool whole = false;
    if (buffers != NULL && inflateInit2(&stream, gzipWindowBits) == Z_OK) {
        unsigned char* in = buffers;
        unsigned char* out = buffers + pieceSize;
        *size = 0;
        *crc = crc32(0L, Z_NULL, 0);
        int status = Z_OK;
        while (status == Z_OK) {
            DWORD got = 0;
            if (!ReadFile(file, in, pieceSize, &got, NULL) || got == 0) {
                break;
            }
            stream.next_in = in;
            stream.avail_in = got;
            while (stream.avail_in > 0 && status == Z_OK) {
                stream.next_out = out;
                stream.avail_out = pieceSize;
                status = inflate(&stream, Z_NO_FLUSH);
                DWORD produced = pieceSize - stream.avail_out;
                *size += produced;
                *crc = crc32(*crc, out, produced);
                if (status == Z_BUF_ERROR) {
                    status = Z_OK;  // the output filled up: more to come
                }
            }
        }
        // One stream, and nothing after it.
        whole = status == Z_STREAM_END && stream.avail_in == 0;
        inflateEnd(&stream);
    }
    free(buffers);
    CloseHandle(file);
    return whole;
}

bool gzipHolds(const char* path, ULONGLONG size, unsigned long crc)
{
    ULONGLONG heldSize = 0;
    unsigned long heldCrc = 0;
    return inflateWhole(path, &heldSize, &heldCrc) && heldSize == size && heldCrc == crc;
}

// The size and CRC-32 of a plain file; false when it cannot be read whole.
static bool plainChecksum(const char* path, ULONGLONG* size, unsigned long* crc)
{
    file_refusal refusal = refusalNone;
    HANDLE file = openUnlinkedFileSharing(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, &refusal);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    unsigned char* buffer = (unsigned char*)malloc(pieceSize);
    bool read = buffer != NULL;
    *size = 0;
    *crc = crc32(0L, Z_NULL, 0);
    while (read) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, pieceSize, &got, NULL)) {
            read = false;
        } else if (got == 0) {
            break;
        } else {
            *size += got;
            *crc = crc32(*crc, buffer, got);
        }
    }
    free(buffer);
    CloseHandle(file);
    return read;
}

static bool fileExists(const char* path)
{
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// One rotated plain name: its temporary archive and, beside a whole
// archive, the plain file itself.
static int finishOne(const char* plainPath)
{
    char archivePath[contextStringSize];
    char tempPath[contextStringSize];
    if (!formatText(archivePath, sizeof(archivePath), "%s.gz", plainPath) ||
        !formatText(tempPath, sizeof(tempPath), "%s.gz.tmp", plainPath)) {
        return 0;
    }
    bool plainThere = fileExists(plainPath);
    int finished = 0;
    if (fileExists(tempPath)) {
        ULONGLONG size = 0;
        unsigned long crc = 0;
        file_refusal refusal = refusalNone;
        if (plainThere) {
            // Cut short: the plain file still holds every byte.
            discard(tempPath);
            finished++;
        } else if (!fileExists(archivePath) && inflateWhole(tempPath, &size, &crc) &&
                   renameUnlinkedFile(tempPath, archivePath, &refusal)) {
            // The plain file went some other way; the archive is whole, and
            // the only copy.
            finished++;
        } else {
            reportEvent(EVENTLOG_WARNING_TYPE, MSG_LOG_COMPRESS_FAILED, 4, tempPath, "finishing a compression",
                        "the archive is not whole, or its name is taken",
                        "It is kept as it is: it may be the only copy of that output.");
        }
    }
    if (plainThere && fileExists(archivePath)) {
        ULONGLONG size = 0;
        unsigned long crc = 0;
        // Deleted only when the archive holds exactly its bytes.
        if (plainChecksum(plainPath, &size, &crc) && gzipHolds(archivePath, size, crc)) {
            discard(plainPath);
            finished++;
        }
    }
    return finished;
}

int finishCompressions(const char* logPath)
{
    // The temporary archives are no rotated names: look for them by the
    // plain names they come from.
    char pattern[contextStringSize];
    size_t stem = rotatedStemLength(logPath);
    if (!formatText(pattern, sizeof(pattern), "%.*s*.log.gz*", (int)stem, logPath)) {
        return 0;
    }
    const char* stemName = strrchr(pattern, '\\');
    stemName = stemName != NULL ? stemName + 1 : pattern;
    size_t stemNameLength = strlen(stemName) - strlen("*.log.gz*");
    WIN32_FIND_DATAA data;
    HANDLE search = FindFirstFileA(pattern, &data);
    if (search == INVALID_HANDLE_VALUE) {
        return 0;
    }
    // Names first, then the work: finishing renames and deletes in the
    // folder being listed.
    int count = 0;
    char (*plainNames)[MAX_PATH] = NULL;
    do {
        size_t length = strlen(data.cFileName);
        size_t cut = 0;
        if (length > 7 && _stricmp(data.cFileName + length - 7, ".gz.tmp") == 0) {
            cut = 7;
        } else if (length > 3 && _stricmp(data.cFileName + length - 3, ".gz") == 0) {
            cut = 3;
        } else {
            continue;
        }
        char plainName[MAX_PATH];
        formatText(plainName, sizeof(plainName), "%.*s", (int)(length - cut), data.cFileName);
        rotated_name what;
        if (!readRotatedName(plainName, stemName, stemNameLength, &what) || what.compressed) {
            continue;
        }
        char (*grown)[MAX_PATH] = (char (*)[MAX_PATH])realloc(plainNames, (size_t)(count + 1) * MAX_PATH);
        if (grown == NULL) {
            break;
        }
        plainNames = grown;
        copyText(plainNames[count++], MAX_PATH, plainName);
    } while (FindNextFileA(search, &data));
    FindClose(search);
    int finished = 0;
    for (int i = 0; i < count; i++) {
        char plainPath[contextStringSize];
        if (pathInLogFolder(logPath, plainNames[i], plainPath)) {
            finished += finishOne(plainPath);
        }
    }
    free(plainNames);
    return finished;
}
