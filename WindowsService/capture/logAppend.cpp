#include "logAppend.h"

#include <string.h>

#include "logFileGuards.h"
#include "logFolders.h"
#include "logRotation.h"
#include "platform/handles.h"
#include "platform/textBuffers.h"
#include "platform/win32Calls.h"

static void fail(append_result* result, append_outcome outcome, const char* callName)
{
    result->outcome = outcome;
    result->failedCall = callName;
    result->error = GetLastError();
}

static void noteFolderRefusal(append_result* result, const log_path_lock* lock, folder_refusal refusal)
{
    result->folderRefusal = refusal;
    copyText(result->refusedFolder, sizeof(result->refusedFolder), lock->name.folderPath);
}

static void refuseFolder(append_result* result, const log_path_lock* lock, folder_refusal refusal)
{
    noteFolderRefusal(result, lock, refusal);
    result->outcome = appendFolderRefused;
    result->failedCall = "CreateFile";
    result->error = ERROR_CANT_ACCESS_FILE;
}

// Opened for reading the last byte and appending only at the end; every
// sharing mode is granted, so readers, movers and other writers go on. Not
// inheritable: a server launched meanwhile would keep the log open. A log
// that is a link is refused, and so is one that the open found in another
// folder than the lock's (a folder on the way was swapped for a link since
// it was looked at): it is closed before anything is written to it.
static HANDLE openLog(const char* logPath, const log_path_lock* lock, append_result* result)
{
    file_refusal refusal = refusalNone;
    HANDLE file = openUnlinkedFile(logPath, GENERIC_READ | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES,
                                   OPEN_ALWAYS, &refusal);
    if (file != INVALID_HANDLE_VALUE && !fileIsInFolder(file, lock->name.folder)) {
        CloseHandle(file);
        refuseFolder(result, lock, folderLeadsElsewhere);
        return INVALID_HANDLE_VALUE;
    }
    if (refusal != refusalNone) {
        fail(result, appendRefused, "CreateFile");
        copyText(result->refused.path, sizeof(result->refused.path), logPath);
        result->refused.refusal = refusal;
        return file;
    }
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        // Held without sharing by someone else, as a rule for a moment.
        bool passing = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
        fail(result, passing ? appendFailed : appendUnusable, "CreateFile");
    }
    return file;
}

// Renames the log, under the lock, into the numbered file its ring chooses.
// A file of the rotation found outside the log's folder (swapped for a link
// since the attempt looked at it) is a refusal of the folder, and the
// rotation waits for the folder to be put right.
static void rotateUnderLock(const append_request* request, append_result* result)
{
    log_path_lock* lock = request->lock;
    log_path_shared* shared = lock->shared;
    // A log that another service writes too keeps one order for both: the
    // oldest numbered file goes first, whoever rotates.
    log_ring ring = shared->servicesSharing ? ringOldestFirst : ringAtOverwritePosition;
    bool rotated = rotateLog(request->logPath, lock->name.folder, request->retryRefusedRename, ring, &result->refused,
                             shared->outputBegan);
    if (result->refused.refusal == refusalOutsideFolder) {
        result->refused.refusal = refusalNone;
        result->refused.path[0] = '\0';
        noteFolderRefusal(result, lock, folderLeadsElsewhere);
        return;
    }
    if (rotated) {
        result->rotation = rotationDone;
        shared->lineWriter = 0;
        shared->lineFileSize = 0;
        return;
    }
    DWORD error = GetLastError();
    // Removed meanwhile: the next append starts a new log, as a rotation would.
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        result->rotation = rotationBlocked;
        result->rotationError = error;
    }
}

// Whether the file of size bytes ends inside a line that the batch must not
// continue: another writer's, or this writer's after a cut.
static bool needsLineEnd(HANDLE file, ULONGLONG size, const append_request* request)
{
    if (size == 0) {
        return false;
    }
    const log_path_shared* shared = request->lock->shared;
    if (shared->lineFileSize == size) {
        return shared->lineWriter != 0 && (shared->lineWriter != request->writerId || request->lineCut);
    }
    // Changed behind the writers' backs (or by one that died): its last byte
    // tells.
    char last = '\n';
    DWORD got = 0;
    OVERLAPPED at;
    ZeroMemory(&at, sizeof(at));
    at.Offset = (DWORD)(size - 1);
    at.OffsetHigh = (DWORD)((size - 1) >> 32);
    // An end that cannot be read is taken as a line end: no marker on a guess.
    return ReadFile(file, &last, 1, &got, &at) && got == 1 && last != '\n';
}

// How much of the batch goes into a log of size bytes: all of it while it
// fits the limit, else up to the first line end past the limit, within
// logRotationSlack of it.
static DWORD takenUpToLimit(const log_batch* batch, ULONGLONG size, ULONGLONG limitBytes)
{
    DWORD total = batchSize(batch);
    ULONGLONG room = size < limitBytes ? limitBytes - size : 0;
    if (total <= room) {
        return total;
    }
    DWORD from = (DWORD)room;
    DWORD to = total - from > logRotationSlack ? from + logRotationSlack : total;
    DWORD lineEnd = lineEndWithin(batch, from, to);
    return lineEnd != 0 ? lineEnd : to;
}

// Writes data at the end of the file, whoever else appends.
static bool writeAtEnd(HANDLE file, const char* data, DWORD size)
{
    if (size == 0) {
        return true;
    }
    OVERLAPPED atEnd;
    ZeroMemory(&atEnd, sizeof(atEnd));
    atEnd.Offset = 0xFFFFFFFF;
    atEnd.OffsetHigh = 0xFFFFFFFF;
    DWORD written = 0;
    if (!win32.WriteFile(file, data, size, &written, &atEnd)) {
        return false;
    }
    if (written != size) {
        // A short write without an error: the disk took what it could.
        SetLastError(ERROR_DISK_FULL);
        return false;
    }
    return true;
}

// Appends the marker and the batch, flushed; on a failure cuts the file back
// to size, so nothing of the batch stays (still under the lock: no other
// writer's bytes are cut).
static bool appendWhole(HANDLE file, ULONGLONG size, bool marker, const char* stamp, const log_batch* batch,
                        append_result* result)
{
    const char* failedCall = "WriteFile";
    bool written = writeAtEnd(file, "\n", marker ? 1 : 0) &&
                   writeAtEnd(file, stamp, (DWORD)strlen(stamp)) &&
                   writeAtEnd(file, batch->pieces[0], batch->sizes[0]) &&
                   writeAtEnd(file, batch->pieces[1], batch->sizes[1]);
    if (written) {
        failedCall = "FlushFileBuffers";
        written = win32.FlushFileBuffers(file) != FALSE;
    }
    if (written) {
        return true;
    }
    fail(result, appendFailed, failedCall);
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = (LONGLONG)size;
    result->leftovers = !win32.SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof(end));
    SetLastError(result->error);
    return false;
}

// Opens the log, its folder checked first: it must still lead where it
// did, and be safe from others. Folders are made when the log needs them,
// not asked for at every batch: a missing one (removed meanwhile, or never
// made) is made, then looked at. INVALID_HANDLE_VALUE with the outcome in
// result when the log cannot be opened.
static HANDLE openLogInItsFolder(const append_request* request, append_result* result)
{
    log_path_lock* lock = request->lock;
    folder_refusal refusal = folderTrusted;
    if (!checkLogFolder(&lock->name, &refusal) &&
        (GetLastError() == ERROR_PATH_NOT_FOUND || GetLastError() == ERROR_FILE_NOT_FOUND)) {
        if (!makeParentDirectories(request->logPath, result->failedFolder)) {
            result->outcome = appendNoFolder;
            return INVALID_HANDLE_VALUE;
        }
        checkLogFolder(&lock->name, &refusal);
    }
    if (refusal != folderTrusted) {
        refuseFolder(result, lock, refusal);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE file = openLog(request->logPath, lock, result);
    if (file == INVALID_HANDLE_VALUE && result->error == ERROR_PATH_NOT_FOUND) {
        // Removed between the look and the open.
        if (!makeParentDirectories(request->logPath, result->failedFolder)) {
            result->outcome = appendNoFolder;
            return INVALID_HANDLE_VALUE;
        }
        file = openLog(request->logPath, lock, result);
    }
    return file;
}

static bool logFileSize(HANDLE file, ULONGLONG* size, append_result* result)
{
    LARGE_INTEGER fileSize;
    if (!GetFileSizeEx(file, &fileSize)) {
        fail(result, appendFailed, "GetFileSizeEx");
        return false;
    }
    *size = (ULONGLONG)fileSize.QuadPart;
    return true;
}

// A log left over its limit (a blocked rotation, a lowered limit, a log from
// before) is rotated first, so the batch starts a new log: *file and *size
// are then the new log's. *cutAtLimit stays true unless the rename was
// refused and the log keeps growing. False, with *file closed, when the
// log cannot be had again.
static bool rotateLeftOverLog(const append_request* request, HANDLE* file, ULONGLONG* size, bool* cutAtLimit,
                              append_result* result)
{
    *cutAtLimit = true;
    if (*size <= request->limitBytes) {
        return true;
    }
    CloseHandle(*file);
    *file = INVALID_HANDLE_VALUE;
    rotateUnderLock(request, result);
    if (result->folderRefusal != folderTrusted) {
        refuseFolder(result, request->lock, result->folderRefusal);
        return false;
    }
    *file = openLog(request->logPath, request->lock, result);
    if (*file == INVALID_HANDLE_VALUE) {
        return false;
    }
    if (!logFileSize(*file, size, result)) {
        CloseHandle(*file);
        *file = INVALID_HANDLE_VALUE;
        return false;
    }
    *cutAtLimit = *size <= request->limitBytes;
    return true;
}

// The attempt itself, with the lock held.
static void appendLocked(const append_request* request, const log_batch* batch, append_result* result)
{
    HANDLE file = openLogInItsFolder(request, result);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    ULONGLONG size = 0;
    if (!logFileSize(file, &size, result)) {
        CloseHandle(file);
        return;
    }
    bool cutAtLimit = true;
    if (!rotateLeftOverLog(request, &file, &size, &cutAtLimit, result)) {
        return;
    }
    if (size == 0) {
        noteOutputBegins(file, &request->lock->shared->outputBegan);
    }
    bool marker = needsLineEnd(file, size, request);
    // A batch that goes on with a stamped line goes on in the file only
    // right after that line's own last bytes; anywhere else (after the
    // marker, another writer's line, a rotation) the line starts anew, with
    // its stamp.
    log_path_shared* shared = request->lock->shared;
    bool continuesOwnLine = !marker && size > 0 && shared->lineFileSize == size &&
                            shared->lineWriter == request->writerId;
    const char* stamp = request->lineStamp != NULL && !continuesOwnLine ? request->lineStamp : "";
    ULONGLONG start = size + (marker ? 1 : 0) + strlen(stamp);
    DWORD taken = cutAtLimit ? takenUpToLimit(batch, start, request->limitBytes) : batchSize(batch);
    log_batch part = batchPrefix(batch, taken);
    bool landed = appendWhole(file, size, marker, stamp, &part, result);
    CloseHandle(file);

    if (!landed) {
        if (result->leftovers) {
            shared->lineFileSize = unknownLineFileSize;
        }
        return;
    }
    result->outcome = appendDone;
    result->taken = taken;
    shared->lineWriter = endsWithLineEnd(&part) ? 0 : request->writerId;
    shared->lineFileSize = start + taken;
    if (start + taken > request->limitBytes && result->rotation == rotationNone) {
        rotateUnderLock(request, result);
    }
}

void attemptAppend(const append_request* request, const log_batch* batch, append_result* result)
{
    result->outcome = appendFailed;
    result->taken = 0;
    result->failedCall = NULL;
    result->error = ERROR_SUCCESS;
    result->leftovers = false;
    result->rotation = rotationNone;
    result->rotationError = ERROR_SUCCESS;
    result->refused.path[0] = '\0';
    result->refused.refusal = refusalNone;
    result->failedFolder[0] = '\0';
    result->refusedFolder[0] = '\0';
    result->folderRefusal = folderTrusted;

    log_path_lock* lock = request->lock;
    if (lock->shared == NULL && !openLogPathLock(lock, request->logPath, &result->failedCall)) {
        result->error = GetLastError();
        if (lock->refusal != folderTrusted) {
            result->outcome = appendFolderRefused;
            result->folderRefusal = lock->refusal;
            copyText(result->refusedFolder, sizeof(result->refusedFolder), lock->refusedFolder);
        }
        return;
    }
    if (!takeLogPathLock(lock, request->lockWaitMs, request->serviceName, request->cancel)) {
        fail(result, GetLastError() == ERROR_OPERATION_ABORTED ? appendCancelled : appendFailed, "WaitForSingleObject");
        return;
    }
    appendLocked(request, batch, result);
    releaseLogPathLock(lock);
}
