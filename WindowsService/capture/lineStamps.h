#pragma once
// The line scanner of a stream's output, between its queue and its log: a
// time stamp before the first byte of each line (LogTimestamp), and each
// line matched against the output triggers. It keeps a small state per
// stream across batches (whether the next byte starts a line, the line
// reassembled for matching, a UTF-16 stream seen), never blocks and never
// allocates: what it writes goes into the caller's buffer, as much as fits.

#include <windows.h>

#include "settings/outputTriggers.h"

// LogTimestamp's values.
enum stamp_mode {
    stampsOff = 0,
    stampsLocal = 1,  // "YYYY-MM-DD HH:MM:SS.mmm "
    stampsUtc = 2     // "YYYY-MM-DD HH:MM:SS.mmmZ "
};

// The longest stamp, and how much of a line is kept for matching: a
// longer line matches on its first part.
const DWORD stampMostSize = 25;
const DWORD lineMatchSize = 8192;

// Told of a line (its first lineMatchSize bytes, without its line end)
// that holds a rule's text.
typedef void (*trigger_sink)(void* context, int rule, const char* line, DWORD length);

struct line_scan {
    stamp_mode mode;
    unsigned stream;              // triggerStreamOut or triggerStreamErr
    const trigger_rules* rules;   // null or none: no matching
    trigger_sink sink;
    void* sinkContext;

    bool started;       // a byte has been seen
    bool utf16;         // the stream began with a UTF-16 byte-order mark: no stamps, no matching
    bool atLineStart;   // the next byte starts a line
    bool lineMatched;   // the line's first part was matched already
    DWORD lineLength;   // bytes of the current line in line
    ULONGLONG stampTime;            // the read time stampText was made for
    DWORD stampLength;
    char stampText[stampMostSize + 1];
    char line[lineMatchSize];
};

// A scanner at the start of a stream.
void startLineScan(line_scan* scan, stamp_mode mode, unsigned stream, const trigger_rules* rules,
                   trigger_sink sink, void* sinkContext);

// Whether the scanner has anything to do at all: stamps or rules.
bool lineScanActive(const line_scan* scan);

struct scan_result {
    DWORD consumed;     // bytes of the input taken
    DWORD produced;     // bytes written to the output
    bool utf16Found;    // the stream was found to be UTF-16 in this call (tell it once)
};

// Scans size bytes read at readTime (a FILETIME, UTC) into out (room
// bytes), stamped (a UTF-16 stream and stamps off: as they are), as much as
// fits: the caller comes back with the rest. With out null nothing is
// written and everything is taken, for the matching alone.
scan_result scanLines(line_scan* scan, const char* data, DWORD size, ULONGLONG readTime, char* out, DWORD room);

// The stamp of a time (a FILETIME, UTC) in a mode, into text (at least
// stampMostSize + 1 bytes); its length.
DWORD formatStamp(stamp_mode mode, ULONGLONG time, char* text);

// The end of the stream: a last line without a line end is matched now.
void endLineScan(line_scan* scan);
