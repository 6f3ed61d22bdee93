#include "logPathLock.h"

#include <sddl.h>
#include <string.h>

#include "platform/handles.h"
#include "platform/textBuffers.h"
#include "platform/win32Calls.h"

static const DWORD logPathSharedLayout = 0x4F4C5031;  // "OLP1"

// SYSTEM and Administrators only: no one else can open the lock, let alone
// hold it and stall the writers.
static const char lockSecurity[] = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";

void clearLogPathLock(log_path_lock* lock)
{
    lock->mutex = INVALID_HANDLE_VALUE;
    lock->section = INVALID_HANDLE_VALUE;
    lock->shared = NULL;
    lock->registered = false;
}

// FNV-1a over the UTF-16 units, from a given start.
static ULONGLONG hashUnits(const WCHAR* text, ULONGLONG hash)
{
    for (const WCHAR* p = text; *p != 0; p++) {
        hash = (hash ^ (ULONGLONG)(*p & 0xFF)) * 0x100000001B3ULL;
        hash = (hash ^ (ULONGLONG)(*p >> 8)) * 0x100000001B3ULL;
    }
    return hash;
}

// The path as Windows compares it: its full form, without a \\?\ prefix,
// upper-cased as the file system folds case. Two spellings of one path give
// one name; two paths to one file through a link or a mapped drive do not.
static bool foldedPath(const char* logPath, WCHAR* out, int size)
{
    char fullPath[contextStringSize];
    DWORD length = GetFullPathNameA(logPath, sizeof(fullPath), fullPath, NULL);
    if (length == 0 || length >= sizeof(fullPath)) {
        return false;
    }
    const char* start = fullPath;
    char unc[contextStringSize];
    if (_strnicmp(start, "\\\\?\\UNC\\", 8) == 0) {
        if (!formatText(unc, sizeof(unc), "\\\\%s", start + 8)) {
            return false;
        }
        start = unc;
    } else if (strncmp(start, "\\\\?\\", 4) == 0) {
        start += 4;
    }
    int units = MultiByteToWideChar(CP_ACP, 0, start, -1, out, size);
    if (units == 0) {
        return false;
    }
    CharUpperBuffW(out, (DWORD)(units - 1));
    return true;
}

bool makeLogPathLockName(const char* logPath, bool record, char* name, size_t size)
{
    WCHAR folded[contextStringSize];
    if (!foldedPath(logPath, folded, contextStringSize)) {
        return false;
    }
    // Two independent 64-bit hashes: names stay short whatever the path.
    ULONGLONG first = hashUnits(folded, 0xCBF29CE484222325ULL);
    ULONGLONG second = hashUnits(folded, 0x84222325CBF29CE4ULL ^ 0x5BD1E995ULL);
    return formatText(name, size, "Global\\OrvaLog%s-%016llx%016llx", record ? "Record" : "Lock",
                      (unsigned long long)first, (unsigned long long)second);
}

bool openLogPathLock(log_path_lock* lock, const char* logPath, const char** failedCall)
{
    clearLogPathLock(lock);
    char mutexName[128];
    char recordName[128];
    if (!makeLogPathLockName(logPath, false, mutexName, sizeof(mutexName)) ||
        !makeLogPathLockName(logPath, true, recordName, sizeof(recordName))) {
        *failedCall = "GetFullPathName";
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(lockSecurity, SDDL_REVISION_1, &descriptor, NULL)) {
        *failedCall = "ConvertStringSecurityDescriptorToSecurityDescriptor";
        return false;
    }
    SECURITY_ATTRIBUTES security = {sizeof(security), descriptor, FALSE};
    bool opened = false;
    lock->mutex = heldHandle(win32.CreateMutexA(&security, FALSE, mutexName));
    if (!isOpenHandle(lock->mutex)) {
        *failedCall = "CreateMutex";
    } else {
        lock->section = heldHandle(
            CreateFileMappingA(INVALID_HANDLE_VALUE, &security, PAGE_READWRITE, 0, sizeof(log_path_shared), recordName));
        if (!isOpenHandle(lock->section)) {
            *failedCall = "CreateFileMapping";
        } else {
            lock->shared = (log_path_shared*)MapViewOfFile(lock->section, FILE_MAP_WRITE, 0, 0, sizeof(log_path_shared));
            if (lock->shared == NULL) {
                *failedCall = "MapViewOfFile";
            } else {
                opened = true;
            }
        }
    }
    DWORD error = GetLastError();
    LocalFree(descriptor);
    if (!opened) {
        closeLogPathLock(lock);
        SetLastError(error);
    }
    return opened;
}

// Enters the service in the record: a path written by a second service is
// shared from then on (for as long as any writer keeps the record open).
static void registerService(log_path_lock* lock, const char* serviceName)
{
    log_path_shared* shared = lock->shared;
    if (shared->layout != logPathSharedLayout) {
        ZeroMemory(shared, sizeof(*shared));
        shared->layout = logPathSharedLayout;
        shared->lineFileSize = unknownLineFileSize;
    }
    if (shared->firstService[0] == '\0') {
        copyText(shared->firstService, sizeof(shared->firstService), serviceName);
    } else if (_stricmp(shared->firstService, serviceName) != 0) {
        shared->servicesSharing = 1;
    }
    lock->registered = true;
}

bool takeLogPathLock(log_path_lock* lock, DWORD timeoutMs, const char* serviceName, HANDLE cancel)
{
    // The lock first: a lock that is free is taken even once cancel is set,
    // so an attempt under way is never cut short between its steps.
    HANDLE waits[2] = {lock->mutex, cancel};
    DWORD waited = WaitForMultipleObjects(cancel != NULL ? 2 : 1, waits, FALSE, timeoutMs);
    if (waited == WAIT_OBJECT_0 + 1) {
        SetLastError(ERROR_OPERATION_ABORTED);
        return false;
    }
    if (waited == WAIT_TIMEOUT) {
        SetLastError(WAIT_TIMEOUT);
        return false;
    }
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        return false;
    }
    if (waited == WAIT_ABANDONED && lock->shared->layout == logPathSharedLayout) {
        // A writer died holding it, perhaps in the middle of an append: the
        // end of the file is looked at afresh.
        lock->shared->lineFileSize = unknownLineFileSize;
    }
    if (!lock->registered) {
        registerService(lock, serviceName);
    }
    return true;
}

void releaseLogPathLock(log_path_lock* lock)
{
    ReleaseMutex(lock->mutex);
}

void closeLogPathLock(log_path_lock* lock)
{
    if (lock->shared != NULL) {
        UnmapViewOfFile(lock->shared);
    }
    closeHandle(&lock->section);
    closeHandle(&lock->mutex);
    lock->shared = NULL;
    lock->registered = false;
}
