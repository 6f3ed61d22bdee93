#pragma once
// The folders a log path runs through: which part of a path is its root, and
// making the folders below it that are missing.

#include <windows.h>

// How much of a full path is its root, which no CreateDirectory can make:
// C:\ , \\server\share\ , \\?\C:\ , \\?\UNC\server\share\ .
size_t pathRootLength(const char* fullPath);

// Makes every missing folder on path; false after a failure, with the
// folder that failed (or the whole path, when it has no full form) in
// failed, which holds contextStringSize bytes. The folders it makes carry
// their own security: full control for SYSTEM, Administrators and the
// service's own account (when it is not SYSTEM), read for Users, inherited
// by the logs made in them; nothing is inherited from the folder above,
// which others may be allowed to write to.
bool makeParentDirectories(const char* path, char* failed);

// The same, reporting a failure as MSG_LOG_DIRECTORY_NOT_CREATED.
bool createParentDirectories(const char* path);
