#pragma once
// The files of a log are touched only as what they seem: an open never
// follows a link at the file's name, and a file that is a reparse point (a
// symbolic link, a junction) or has more than one name (a hard link) is
// neither written to, renamed nor deleted. Planted in a folder that others
// can write to, such a file could stand for any file of the machine. A
// rename or deletion held to the log's folder is refused as well when the
// file it opened lies elsewhere: a folder on the way was swapped for a link
// since the folder was looked at.

#include <windows.h>

enum file_refusal {
    refusalNone = 0,
    refusalReparsePoint,
    refusalHardLinks,
    refusalOutsideFolder  // not in the folder it was held to
};

// Opens path with access and every sharing mode, not inheritable, without
// following a reparse point at it; disposition as CreateFile takes it.
// INVALID_HANDLE_VALUE on failure with the error as the last error; a file
// refused is closed again, *refusal says why and the last error is
// ERROR_CANT_ACCESS_FILE.
HANDLE openUnlinkedFile(const char* path, DWORD access, DWORD disposition, file_refusal* refusal);

// The same with the sharing modes given: a file held without delete sharing
// is neither renamed nor deleted by anyone while the handle is open.
HANDLE openUnlinkedFileSharing(const char* path, DWORD access, DWORD share, DWORD disposition, file_refusal* refusal);

// Renames the file from to to, never over an existing file (then false with
// ERROR_ALREADY_EXISTS). False with the last error, *refusal as above. With
// folder (the log's folder as the system names it, logPathNames.h), a file
// that the open found in another folder is refused too (refusalOutsideFolder).
bool renameUnlinkedFile(const char* from, const char* to, file_refusal* refusal, const WCHAR* folder = NULL);

// Deletes the file. False with the last error, *refusal and folder as above.
bool deleteUnlinkedFile(const char* path, file_refusal* refusal, const WCHAR* folder = NULL);

// What a refused file is, for events: "a reparse point (...)".
const char* refusalText(file_refusal refusal);
