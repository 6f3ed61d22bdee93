#pragma once
// The names of a log's rotated files, and only those: numbered
// (main-out3.log), dated (main-out.2024-03-10.log, and main-out.2024-03-10.1.log
// when that name was taken), each also compressed (the same name and .gz).
// A rotated name is the log path cut at the last dot of its file name, then
// its number or date; any other name in the folder (main-out1.log.bak,
// main-out12x.log, the log itself) is no file of the log's.

#include <windows.h>

#include <stddef.h>

// How long the part of logPath is that every rotated name starts with: the
// path up to the last dot of its file-name part (all of it without one). A
// dot in a folder name never counts, nor does the trail byte of a
// double-byte character.
size_t rotatedStemLength(const char* logPath);

enum rotated_kind {
    rotatedNumbered,
    rotatedDated
};

// What a rotated file's name says.
struct rotated_name {
    rotated_kind kind;
    DWORD number;      // numbered: from 1
    WORD year;         // dated: the day its output began
    WORD month;
    WORD day;
    DWORD sequence;    // dated: 0 for the first of the day, then 1, 2, ...
    bool compressed;   // .gz after the name
};

// Whether fileName (without its folder) is a rotated name of the log whose
// stem's file-name part is stemName (stemLength bytes), and what it says.
bool readRotatedName(const char* fileName, const char* stemName, size_t stemLength, rotated_name* name);

// C:\logs\main-out.log, 2024-03-10 and 0 give C:\logs\main-out.2024-03-10.log;
// sequence 2 gives C:\logs\main-out.2024-03-10.2.log. False, and out empty,
// when it would not fit contextStringSize bytes.
bool makeDatedLogName(const char* logPath, const SYSTEMTIME* date, DWORD sequence, char* out);

// One rotated file found in the log's folder.
struct rotated_file {
    char fileName[MAX_PATH];
    rotated_name what;
    ULONGLONG written;  // last write time (FILETIME, UTC)
    ULONGLONG size;
    bool folder;        // a folder by that name: it takes the name, but holds no output
};

// The rotated files of the log, both kinds, plain and compressed, in
// *found (to be released with free), in the folder's order: their count,
// or -1 when the folder cannot be listed.
int listRotatedFiles(const char* logPath, rotated_file** found);

// The full name of a file of the log's folder into out (contextStringSize
// bytes); false when it does not fit.
bool pathInLogFolder(const char* logPath, const char* fileName, char* out);

// Orders rotated_files oldest first (by last write; equal times by name),
// folders last.
int compareOldestFirst(const void* left, const void* right);
