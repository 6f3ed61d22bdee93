#pragma once
// A log path as the system names it, however it is spelled: the final path
// of its folder (links, short names, trailing dots and case as the file
// system resolves them) and the file's long name. And whether the folders
// of a log can be trusted with it: a link on the way must be an
// administrator's, the log's folder must still lead where it led when the
// writer began, and it must not be open to others' changes unless an
// administrator made it so.

#include <windows.h>

#include "platform/serviceContext.h"

enum folder_refusal {
    folderTrusted = 0,
    folderLinkNotAdministrators,  // a junction or symbolic link on the path that no administrator owns
    folderOpenToOthers,           // others may change it, and no administrator owns it
    folderLeadsElsewhere          // it leads to another folder than when the writer began
};

struct log_path_name {
    char folderPath[contextStringSize];  // the log's folder as its full path spells it
    WCHAR folder[contextStringSize];     // the same as the system names it, without \\?\ (UNC: \\server\share)
    WCHAR file[contextStringSize];       // the file's name, its long name when it exists
    ULONGLONG trustedFolderId;           // the folder whose security was last found sound; 0: none yet
};

// Resolves logPath into *name. A link on the folders that exist is refused
// unless SYSTEM or the Administrators own it (*refusal, the folder in
// refusedFolder, contextStringSize bytes). False with *refusal set, or with
// folderTrusted and the last error when the path has no full form.
bool resolveLogPathName(const char* logPath, log_path_name* name, folder_refusal* refusal, char* refusedFolder);

// Before each attempt: the log's folder still leads to name->folder, and is
// not open to others' changes (looked at again whenever the folder there is
// another one). False with the last error when the folder cannot be opened
// (ERROR_PATH_NOT_FOUND: it is missing); otherwise true with *refusal.
bool checkLogFolder(log_path_name* name, folder_refusal* refusal);

// Whether a folder's security leaves it to SYSTEM, the Administrators and
// the service's own account: they own it and no one else may change it, or
// SYSTEM or the Administrators own it (an administrator opened it on
// purpose).
bool folderSecurityTrusted(PSECURITY_DESCRIPTOR descriptor);

// Whether the file behind handle lies in folder (as resolveLogPathName gives
// it); true when the system cannot tell.
bool fileIsInFolder(HANDLE file, const WCHAR* folder);

// What a refused folder is, for events.
const char* folderRefusalText(folder_refusal refusal);
