#pragma once
// Rotation of a full log into numbered files: their names, the first free
// number, and the ring of numbers reused once all up to the rotation limit
// are taken.

#include <windows.h>

#include "logFileGuards.h"
#include "platform/serviceContext.h"

// C:\srv\logs\main-out.log and 3 give C:\srv\logs\main-out3.log (the name is
// cut at the last dot of its file-name part). False, and out empty, when the
// name would not fit contextStringSize bytes.
bool makeNumberedLogName(const char* logPath, DWORD number, char* out);

// A log path the writer can work with: not empty, and its full form and its
// numbered names, up to the largest number, fit contextStringSize bytes.
bool logPathFits(const char* logPath);

// Which numbered file a full ring replaces.
enum log_ring {
    ringAtOverwritePosition,  // the one at CurrentOverwriteLog (a log one service owns)
    ringOldestFirst           // the one written longest ago (a log services share)
};

// A file the rotation would not touch (logFileGuards.h): the log itself, or
// a numbered file of the ring, which it then passed over.
struct refused_file {
    char path[contextStringSize];
    file_refusal refusal;  // refusalNone: there was none
};

// Renames the log to the first free numbered file, or, with every number up
// to the rotation limit taken, into the slot of the ring that ring chooses;
// CurrentOverwriteLog then names the slot after it. With LogRotateAt set,
// the log gets the name of the day its output began instead (outputBegan,
// FILETIME UTC, 0 when unknown: the log's creation time), and a full ring
// gives up the oldest rotated files of either kind. A numbered or dated
// name taken by a compressed file (.gz) is taken. Always returns; leaves
// the log in place when no name can take it, and then false with the
// reason as the last error. With retryRefused, a rename refused because
// another program holds the log is tried again for up to logRenameRetryMs.
// Neither the log nor a rotated file is renamed or deleted when it is a
// link (*refused names the first such file), nor when the open finds it
// outside folder (the log's folder as the system names it, logPathNames.h:
// a folder on the way was swapped since it was looked at; NULL: held to
// none); the rotation then stops (refusalOutsideFolder). A slot of the ring
// is emptied before the log moves into it: a move that then fails has cost
// that file, once while the failure lasts (the next listing finds the slot
// free). The rotated file is handed over to the logs' archives
// (logArchive.h).
bool rotateLog(const char* logPath, const WCHAR* folder, bool retryRefused, log_ring ring, refused_file* refused,
               ULONGLONG outputBegan = 0);

// The first bytes go into the open, empty log file: the time its output
// began goes into *outputBegan (the path's shared record) and into the
// file's creation time (which needs FILE_WRITE_ATTRIBUTES).
void noteOutputBegins(HANDLE file, ULONGLONG* outputBegan);

// How long a rename refused for sharing is tried again when a rotation is
// due: antivirus and indexers hold a freshly closed file for milliseconds.
const DWORD logRenameRetryMs = 150;
const DWORD logRenameFirstPauseMs = 10;  // doubles after each refusal
