#include "logPathLock.h"

#include <bcrypt.h>
#include <sddl.h>
#include <string.h>


#include "platform/handles.h"
#include "platform/ownAccount.h"
#include "platform/textBuffers.h"
#include "platform/win32Calls.h"

static const DWORD logPathSharedLayout = 0x4F4C5031;  // "OLP1"

// SYSTEM, the Administrators and every service's account (SERVICE), and
// this service's own account when it is none of these: the writers of every
// service that shares a log, and no one else, can open the lock.
static const char lockSecurity[] = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;SU)";

// The secret the names are made with: a local user who cannot read it
// cannot tell the names, so cannot make the objects first. Every service
// that writes a log reads it (SERVICE may read the key).
static const char secretKeyPath[] = "SOFTWARE\\Orva\\LogLocks";
static const char secretValueName[] = "NameSecret";
static const char secretKeySecurity[] = "D:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;SU)";
static const DWORD secretSize = 32;
static const DWORD secretWaitMs = 1000;  // for a secret another writer is making

// The private namespace: created only by a process at this process's
// integrity level or above (a service runs at System level, a user at
// Medium), so no user can make it first.
static const WCHAR namespaceName[] = L"OrvaLogLocks";

static INIT_ONCE secretRead = INIT_ONCE_STATIC_INIT;
static BYTE secret[secretSize];
static DWORD secretLength = 0;  // 0: no secret could be read or made

// The access list of the namespace, the lock and the record.
static void lockSecurityText(char* sddl, size_t size)
{
    char own[256];
    char entry[300];
    copyText(sddl, size, lockSecurity);
    if (ownAccountSidText(own, sizeof(own)) && formatText(entry, sizeof(entry), "(A;;GA;;;%s)", own)) {
        appendText(sddl, size, entry);
    }
}

void clearLogPathLock(log_path_lock* lock)
{
    lock->mutex = INVALID_HANDLE_VALUE;
    lock->section = INVALID_HANDLE_VALUE;
    lock->shared = NULL;
    lock->registered = false;
}

static bool querySecret(HKEY key)
{
    DWORD type = 0;
    DWORD size = secretSize;
    return RegQueryValueExA(key, secretValueName, NULL, &type, secret, &size) == ERROR_SUCCESS && type == REG_BINARY &&
           size == secretSize;
}

// Reads the machine's secret, or makes it: whoever creates the key writes
// it, and anyone who finds the key without it waits a moment for it. A
// service that can do neither (an account that may not create the key
// before anyone did) names its locks without it.
static BOOL CALLBACK readSecret(PINIT_ONCE, PVOID, PVOID*)
{
    HKEY key = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, secretKeyPath, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        bool found = querySecret(key);
        RegCloseKey(key);
        if (found) {
            secretLength = secretSize;
            return TRUE;
        }
    }
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(secretKeySecurity, SDDL_REVISION_1, &descriptor, NULL)) {
        return TRUE;
    }
    SECURITY_ATTRIBUTES security = {sizeof(security), descriptor, FALSE};
    DWORD disposition = 0;
    LONG created = RegCreateKeyExA(HKEY_LOCAL_MACHINE, secretKeyPath, 0, NULL, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                                   &security, &key, &disposition);
    LocalFree(descriptor);
    if (created != ERROR_SUCCESS) {
        return TRUE;
    }
    bool found = false;
    for (DWORD waited = 0; disposition != REG_CREATED_NEW_KEY && !found && waited < secretWaitMs; waited += 50) {
        found = querySecret(key);
        if (!found) {
            Sleep(50);
        }
    }
    if (!found && BCRYPT_SUCCESS(BCryptGenRandom(NULL, secret, secretSize, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        found = RegSetValueExA(key, secretValueName, 0, REG_BINARY, secret, secretSize) == ERROR_SUCCESS;
    }
    RegCloseKey(key);
    secretLength = found ? secretSize : 0;
    return TRUE;
}

// HMAC-SHA256 of the canonical path under the secret, its first 16 bytes as
// hex; false when it cannot be made.
static bool keyedName(const WCHAR* canonical, char* hex, size_t size)
{
    InitOnceExecuteOnce(&secretRead, readSecret, NULL, NULL);
    BCRYPT_ALG_HANDLE algorithm = NULL;
    BCRYPT_HASH_HANDLE hash = NULL;
    BYTE digest[32];
    static const BYTE noSecret[1] = {0};
    bool made = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, NULL,
                                                           BCRYPT_ALG_HANDLE_HMAC_FLAG)) &&
                BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, NULL, 0,
                                                secretLength > 0 ? secret : (PUCHAR)noSecret,
                                                secretLength > 0 ? secretLength : 1, 0)) &&
                BCRYPT_SUCCESS(BCryptHashData(hash, (PUCHAR)canonical, (ULONG)(wcslen(canonical) * sizeof(WCHAR)), 0)) &&
                BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof(digest), 0));
    if (hash != NULL) {
        BCryptDestroyHash(hash);
    }
    if (algorithm != NULL) {
        BCryptCloseAlgorithmProvider(algorithm, 0);
    }
    if (!made || size < 33) {
        return false;
    }
    for (int i = 0; i < 16; i++) {
        formatText(hex + 2 * i, 3, "%02x", digest[i]);
    }
    return true;
}

// The path as one file has it, however it is spelt: its folder's final
// path and its long file name, upper-cased as the file system folds case.
static bool canonicalPath(const log_path_name* name, WCHAR* out, size_t size)
{
    size_t folder = wcslen(name->folder);
    size_t file = wcslen(name->file);
    if (folder + 1 + file >= size) {
        return false;
    }
    memcpy(out, name->folder, folder * sizeof(WCHAR));
    out[folder] = L'\\';
    memcpy(out + folder + 1, name->file, (file + 1) * sizeof(WCHAR));
    CharUpperBuffW(out, (DWORD)(folder + 1 + file));
    return true;
}

// The process's private namespace for the locks: made once and kept for the
// process's life, so that it stays open to the other writers while this
// process writes.
static SRWLOCK namespaceLock = SRWLOCK_INIT;
static HANDLE lockNamespace = NULL;
static bool namespaceAbsent = false;  // the system has no private namespaces (Wine)

// This process's integrity level, as a SID in room.
static PSID ownIntegrityLevel(BYTE* room, DWORD size)
{
    HANDLE token = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return NULL;
    }
    DWORD length = 0;
    bool told = GetTokenInformation(token, TokenIntegrityLevel, room, size, &length) != FALSE;
    CloseHandle(token);
    return told ? ((TOKEN_MANDATORY_LABEL*)room)->Label.Sid : NULL;
}

// Opens or makes the namespace. True with *prefix the names' prefix
// ("OrvaLogLocks\" in it, "Global\" where the system has none); false with
// the failed call in *failedCall and its error as the last error.
static bool lockNamespacePrefix(const char** prefix, const char** failedCall)
{
    AcquireSRWLockExclusive(&namespaceLock);
    bool ready = lockNamespace != NULL || namespaceAbsent;
    DWORD error = ERROR_SUCCESS;
    HANDLE boundary = ready ? NULL : win32.CreateBoundaryDescriptorW(namespaceName, 0);
    if (!ready && boundary == NULL) {
        // Wine's is a stub that makes none; a system without the call has none either.
        namespaceAbsent = true;
        ready = true;
    }
    if (!ready) {
        BYTE everyone[SECURITY_MAX_SID_SIZE];
        DWORD everyoneSize = sizeof(everyone);
        BYTE levelRoom[sizeof(TOKEN_MANDATORY_LABEL) + SECURITY_MAX_SID_SIZE];
        PSID level = ownIntegrityLevel(levelRoom, sizeof(levelRoom));
        PSECURITY_DESCRIPTOR descriptor = NULL;
        char sddl[512];
        lockSecurityText(sddl, sizeof(sddl));
        if (!CreateWellKnownSid(WinWorldSid, NULL, everyone, &everyoneSize) ||
            !win32.AddSIDToBoundaryDescriptor(&boundary, everyone)) {
            *failedCall = "AddSIDToBoundaryDescriptor";
        } else if (level == NULL || !win32.AddIntegrityLabelToBoundaryDescriptor(&boundary, level)) {
            *failedCall = "AddIntegrityLabelToBoundaryDescriptor";
        } else if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor, NULL)) {
            *failedCall = "ConvertStringSecurityDescriptorToSecurityDescriptor";
        } else {
            SECURITY_ATTRIBUTES security = {sizeof(security), descriptor, FALSE};
            // Open what another writer made, else make it; made meanwhile by
            // another, it is opened after all.
            for (int round = 0; round < 3 && lockNamespace == NULL; round++) {
                lockNamespace = win32.OpenPrivateNamespaceW(boundary, namespaceName);
                *failedCall = "OpenPrivateNamespace";
                if (lockNamespace == NULL) {
                    lockNamespace = win32.CreatePrivateNamespaceW(&security, boundary, namespaceName);
                    *failedCall = "CreatePrivateNamespace";
                    if (lockNamespace == NULL && GetLastError() != ERROR_ALREADY_EXISTS) {
                        break;
                    }
                }
            }
            ready = lockNamespace != NULL;
        }
        error = GetLastError();
        LocalFree(descriptor);
        win32.DeleteBoundaryDescriptor(boundary);
    }
    *prefix = namespaceAbsent ? "Global\\" : "OrvaLogLocks\\";
    ReleaseSRWLockExclusive(&namespaceLock);
    if (!ready) {
        SetLastError(error);
    }
    return ready;
}

void resetLogLockNamespace()
{
    AcquireSRWLockExclusive(&namespaceLock);
    lockNamespace = NULL;
    namespaceAbsent = false;
    ReleaseSRWLockExclusive(&namespaceLock);
}

// The names of the path's mutex and record, as keyed from its canonical form.
static bool lockNames(const log_path_name* name, const char* prefix, char* mutexName, char* recordName, size_t size)
{
    WCHAR canonical[2 * contextStringSize];
    char hex[40];
    return canonicalPath(name, canonical, sizeof(canonical) / sizeof(canonical[0])) &&
           keyedName(canonical, hex, sizeof(hex)) && formatText(mutexName, size, "%sOrvaLogLock-%s", prefix, hex) &&
           formatText(recordName, size, "%sOrvaLogRecord-%s", prefix, hex);
}

bool makeLogPathLockName(const char* logPath, bool record, char* name, size_t size)
{
    log_path_name pathName;
    folder_refusal refusal = folderTrusted;
    char refusedFolder[contextStringSize];
    const char* prefix = NULL;
    const char* failedCall = NULL;
    char names[2][128];
    if (!resolveLogPathName(logPath, &pathName, &refusal, refusedFolder) ||
        !lockNamespacePrefix(&prefix, &failedCall) || !lockNames(&pathName, prefix, names[0], names[1], sizeof(names[0]))) {
        return false;
    }
    return copyText(name, size, names[record ? 1 : 0]);
}

bool openLogPathLock(log_path_lock* lock, const char* logPath, const char** failedCall)
{
    clearLogPathLock(lock);
    lock->refusal = folderTrusted;
    if (!resolveLogPathName(logPath, &lock->name, &lock->refusal, lock->refusedFolder)) {
        *failedCall = "GetFullPathName";
        if (lock->refusal != folderTrusted) {
            SetLastError(ERROR_CANT_ACCESS_FILE);
        }
        return false;
    }
    const char* prefix = NULL;
    if (!lockNamespacePrefix(&prefix, failedCall)) {
        return false;
    }
    char mutexName[128];
    char recordName[128];
    if (!lockNames(&lock->name, prefix, mutexName, recordName, sizeof(mutexName))) {
        *failedCall = "BCryptHash";
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
    }
    char sddl[512];
    lockSecurityText(sddl, sizeof(sddl));
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor, NULL)) {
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
