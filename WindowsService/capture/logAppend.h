#pragma once
// One attempt at appending a batch of output to a log, under its path's
// lock: make its folders, open it, rotate it first if it is already over its
// limit, append the batch (cut at the limit) whole or not at all, flush,
// close, and rotate it once it has grown past its limit. Reports nothing and
// retries nothing: the caller decides what a failure means.

#include <windows.h>

#include "logBatch.h"
#include "logPathLock.h"
#include "logRotation.h"
#include "platform/serviceContext.h"

// How far a rotated log may outgrow its limit, so that it can end at a line
// end: a longer line is cut at this bound.
const DWORD logRotationSlack = 64 * 1024;

struct append_request {
    const char* logPath;
    log_path_lock* lock;      // opened by the first attempt, kept by the caller
    const char* serviceName;  // who writes: a path written by two services is shared
    ULONGLONG writerId;       // who writes, among every writer of the path
    bool lineCut;             // this writer's output was cut since it last landed
    ULONGLONG limitBytes;     // a log larger than this is rotated
    DWORD lockWaitMs;
    HANDLE cancel;            // set: the writer is given up on, the lock is not waited for (NULL: none)
    bool retryRefusedRename;  // a rename refused for sharing may be tried again briefly
    const char* lineStamp;    // the time stamp of the line the batch goes on with, written after a
                              // cut-line marker (null or empty: none)
};

enum append_outcome {
    appendDone,      // the first `taken` bytes of the batch landed whole
    appendFailed,    // a failure that may pass (failedCall, error): nothing landed
    appendUnusable,  // the log cannot be opened (failedCall, error): nothing landed
    appendRefused,   // the log is a link (refused): nothing landed
    appendNoFolder,  // a folder on the path cannot be made (failedFolder)
    appendCancelled,      // cancel was set while the lock was waited for: nothing landed
    appendFolderRefused   // a folder of the log is refused (refusedFolder, folderRefusal): nothing landed
};

enum rotation_outcome {
    rotationNone,
    rotationDone,
    rotationBlocked  // the log could not be renamed (rotationError)
};

struct append_result {
    append_outcome outcome;
    DWORD taken;
    const char* failedCall;
    DWORD error;
    bool leftovers;           // a failed append could not be cut back: part of it stays
    rotation_outcome rotation;
    DWORD rotationError;
    refused_file refused;     // the log, or a numbered file passed over, that is a link
    char failedFolder[contextStringSize];
    char refusedFolder[contextStringSize];
    folder_refusal folderRefusal;  // also with appendDone: the batch landed, its rotation was refused
};

void attemptAppend(const append_request* request, const log_batch* batch, append_result* result);
