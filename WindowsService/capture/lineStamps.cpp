#include "lineStamps.h"

#include <string.h>

#include "platform/textBuffers.h"

void startLineScan(line_scan* scan, stamp_mode mode, unsigned stream, const trigger_rules* rules,
                   trigger_sink sink, void* sinkContext)
{
    scan->mode = mode;
    scan->stream = stream;
    scan->rules = rules;
    scan->sink = sink;
    scan->sinkContext = sinkContext;
    scan->started = false;
    scan->utf16 = false;
    scan->atLineStart = true;
    scan->lineMatched = false;
    scan->lineLength = 0;
    scan->stampTime = 0;
    scan->stampLength = 0;
    scan->stampText[0] = '\0';
}

static bool matching(const line_scan* scan)
{
    return scan->rules != NULL && scan->rules->count > 0 && scan->sink != NULL;
}

bool lineScanActive(const line_scan* scan)
{
    return scan->mode != stampsOff || matching(scan);
}

DWORD formatStamp(stamp_mode mode, ULONGLONG time, char* text)
{
    FILETIME fileTime;
    fileTime.dwLowDateTime = (DWORD)time;
    fileTime.dwHighDateTime = (DWORD)(time >> 32);
    SYSTEMTIME utc;
    SYSTEMTIME shown;
    if (!FileTimeToSystemTime(&fileTime, &utc)) {
        ZeroMemory(&utc, sizeof(utc));
    }
    shown = utc;
    // The zone's rule at that moment, summer time included.
    if (mode == stampsLocal && !SystemTimeToTzSpecificLocalTime(NULL, &utc, &shown)) {
        shown = utc;
    }
    formatText(text, stampMostSize + 1, "%04u-%02u-%02u %02u:%02u:%02u.%03u%s ", (unsigned)shown.wYear,
               (unsigned)shown.wMonth, (unsigned)shown.wDay, (unsigned)shown.wHour, (unsigned)shown.wMinute,
               (unsigned)shown.wSecond, (unsigned)shown.wMilliseconds, mode == stampsUtc ? "Z" : "");
    return (DWORD)strlen(text);
}

// The stamp of a read: lines of one read share it, so it is made once.
static void stampFor(line_scan* scan, ULONGLONG readTime)
{
    // Made per millisecond: the stamp shows no more.
    ULONGLONG ms = readTime / 10000;
    if (scan->stampLength == 0 || scan->stampTime != ms) {
        scan->stampLength = formatStamp(scan->mode, readTime, scan->stampText);
        scan->stampTime = ms;
    }
}

// A line (its line end and a CR before it left off) against every rule of
// this stream.
static void matchText(line_scan* scan, const char* line, DWORD length)
{
    if (length > 0 && line[length - 1] == '\n') {
        length--;
    }
    if (length > 0 && line[length - 1] == '\r') {
        length--;
    }
    const trigger_rules* rules = scan->rules;
    DWORD found = triggersInLine(rules, scan->stream, line, length);
    for (int i = 0; found != 0 && i < rules->count; i++) {
        if ((found & (1u << i)) != 0) {
            found &= ~(1u << i);
            scan->sink(scan->sinkContext, i, line, length);
        }
    }
}

// Bytes of one line (the line end included, when it is there) into the
// line held for matching, which is matched once full or ended. A whole
// line that came in one piece is matched where it is.
static void holdLineBytes(line_scan* scan, const char* bytes, DWORD count, bool ended)
{
    if (ended && scan->lineLength == 0 && count <= lineMatchSize) {
        matchText(scan, bytes, count);
        scan->lineMatched = false;
        return;
    }
    if (!scan->lineMatched) {
        DWORD room = lineMatchSize - scan->lineLength;
        DWORD taken = count < room ? count : room;
        memcpy(scan->line + scan->lineLength, bytes, taken);
        scan->lineLength += taken;
        if (ended || scan->lineLength == lineMatchSize) {
            matchText(scan, scan->line, scan->lineLength);
            scan->lineMatched = true;
        }
    }
    if (ended) {
        scan->lineLength = 0;
        scan->lineMatched = false;
    }
}

// The first byte of a stream tells UTF-16: 0xFF or 0xFE begin its
// byte-order mark, and neither ever begins UTF-8 or ASCII text.
static bool beginsUtf16(const char* data)
{
    unsigned char first = (unsigned char)data[0];
    return first == 0xFF || first == 0xFE;
}

scan_result scanLines(line_scan* scan, const char* data, DWORD size, ULONGLONG readTime, char* out, DWORD room)
{
    scan_result result = {0, 0, false};
    if (size == 0) {
        return result;
    }
    if (!scan->started) {
        scan->started = true;
        if (beginsUtf16(data)) {
            scan->utf16 = true;
            result.utf16Found = scan->mode != stampsOff || matching(scan);
        }
    }
    bool stamping = scan->mode != stampsOff && !scan->utf16;
    bool matches = matching(scan) && !scan->utf16;
    if (out == NULL) {
        // Nothing written: taken whole, matched line by line.
        if (matches) {
            DWORD at = 0;
            while (at < size) {
                const char* end = (const char*)memchr(data + at, '\n', size - at);
                DWORD count = end != NULL ? (DWORD)(end - (data + at)) + 1 : size - at;
                holdLineBytes(scan, data + at, count, end != NULL);
                at += count;
            }
        }
        result.consumed = size;
        return result;
    }
    DWORD at = 0;
    DWORD written = 0;
    while (at < size) {
        if (stamping && scan->atLineStart) {
            stampFor(scan, readTime);
            // A stamp goes only with at least one byte of its line.
            if (room - written < scan->stampLength + 1) {
                break;
            }
            memcpy(out + written, scan->stampText, scan->stampLength);
            written += scan->stampLength;
            scan->atLineStart = false;
        }
        const char* end = (const char*)memchr(data + at, '\n', size - at);
        DWORD count = end != NULL ? (DWORD)(end - (data + at)) + 1 : size - at;
        bool ended = end != NULL;
        if (count > room - written) {
            count = room - written;
            ended = false;
        }
        if (count == 0) {
            break;
        }
        memcpy(out + written, data + at, count);
        written += count;
        if (matches) {
            holdLineBytes(scan, data + at, count, ended);
        }
        at += count;
        scan->atLineStart = ended;
    }
    result.consumed = at;
    result.produced = written;
    return result;
}

void endLineScan(line_scan* scan)
{
    if (matching(scan) && !scan->utf16 && scan->lineLength > 0 && !scan->lineMatched) {
        matchText(scan, scan->line, scan->lineLength);
    }
    scan->lineLength = 0;
    scan->lineMatched = false;
}
