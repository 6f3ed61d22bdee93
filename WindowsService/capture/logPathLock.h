#pragma once
// One lock for everything that touches a log file, shared by every writer of
// every service on this machine: a named mutex, named from the file as the
// system names it (logPathNames.h: one name however the path is spelt)
// under a per-machine secret that only SYSTEM, the Administrators and
// services may read, in a private namespace that only a process at the
// service's integrity level can make (in Global\ where the system has no
// private namespaces: there the secret alone keeps the name from others).
// SYSTEM, the Administrators and services may open it. Beside it, under the
// same name, a small record of the path that those writers share.

#include <windows.h>

#include "logPathNames.h"
#include "platform/serviceContext.h"

// What the writers of one path know of it together. Read and written only
// while the path's lock is held.
struct log_path_shared {
    DWORD layout;                           // logPathSharedLayout once set up
    LONG servicesSharing;                   // nonzero once a second service has written here
    char firstService[contextStringSize];   // the service that wrote here first
    ULONGLONG lineWriter;                   // the writer whose cut line ends the file; 0: none
    ULONGLONG lineFileSize;                 // the file's size when lineWriter was set
    ULONGLONG outputBegan;                  // when the log's first bytes went in (FILETIME UTC); 0: unknown
    ULONGLONG rotatedAt;                    // the last rotation by the clock, a request or the start; 0: none
};

// The size lineFileSize holds when nothing is known of the file's end.
const ULONGLONG unknownLineFileSize = ~0ULL;

struct log_path_lock {
    HANDLE mutex;
    HANDLE section;
    log_path_shared* shared;  // the record, mapped
    bool registered;          // this writer's service is in the record
    log_path_name name;       // the file the lock is for
    folder_refusal refusal;   // why the last open refused the path's folders
    char refusedFolder[contextStringSize];
};

// A lock that holds nothing yet.
void clearLogPathLock(log_path_lock* lock);

// The names of a path's mutex and record, as openLogPathLock names them;
// false when the path has no full form.
bool makeLogPathLockName(const char* logPath, bool record, char* name, size_t size);

// Opens, or creates, the path's mutex and record. False with the failed
// call's name in *failedCall and its error as the last error; or, when a
// folder on the path is refused (lock->refusal, lock->refusedFolder), with
// ERROR_CANT_ACCESS_FILE.
bool openLogPathLock(log_path_lock* lock, const char* logPath, const char** failedCall);

// Takes the lock within timeoutMs and enters serviceName in the record.
// False with WAIT_TIMEOUT (or the wait's error) as the last error, or with
// ERROR_OPERATION_ABORTED once cancel (an event; NULL: none) is set.
bool takeLogPathLock(log_path_lock* lock, DWORD timeoutMs, const char* serviceName, HANDLE cancel = NULL);
void releaseLogPathLock(log_path_lock* lock);

// Closes what the lock holds; it holds nothing after.
void closeLogPathLock(log_path_lock* lock);

// Forgets the process's private namespace (tests, between cases); the
// next lock opens or makes it again.
void resetLogLockNamespace();
