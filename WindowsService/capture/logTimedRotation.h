#pragma once
// Rotations that do not wait for a size: at the times of LogRotateAt, on
// request (service control 201) and at the start of the service
// (LogRotateOnStart). Each is made by the writer that owns the log, through
// the path's lock and the same rotation as a size rotation (rotateLog); the
// writer wakes for it also when the server is silent. A log that is empty
// or missing is not rotated, and a log that both streams (or two services)
// write is rotated once for one reason: a rotation for a reason that arose
// at a moment is not made again once the log was rotated after it.

#include <windows.h>

#include "logCapture.h"
#include "logFiles.h"
#include "settings/scheduleSetting.h"

// How often LogRotateAt is read again, and how soon a rotation that could
// not be made is tried again.
const DWORD logScheduleRereadMs = 60000;
const DWORD logRotationRetryMs = 5000;

// One writer's rotations beside its size rotations.
struct log_rotation_timer {
    log_stream stream;
    schedule_setting rotateAt;  // LogRotateAt as last read
    ULONGLONG readAt;           // GetTickCount64 of that read
    // A rotation due and not yet made: since when (FILETIME UTC; 0: none),
    // why, and when it is tried again.
    ULONGLONG pendingSince;
    char pendingReason[48];
    ULONGLONG retryAt;
    bool lateReported;          // its failure was reported, until one succeeds
};

// The capture starts: the moment a rotation at the start is measured from,
// and no requests yet. Before the writers start.
void prepareTimedRotations();

// A writer's timer at its start; with LogRotateOnStart, its first rotation
// is due at once.
void startRotationTimer(log_rotation_timer* timer, log_stream stream);

// How long the writer may wait for output before it must look at its
// timer: until the next time of LogRotateAt, a retry, or the next read of
// the setting.
DWORD msUntilRotationCheck(log_rotation_timer* timer);

// Makes a rotation that is due now (a time of LogRotateAt has come, a
// request, or one that failed before), before the writer appends more.
void rotateWhenDue(log_rotation_timer* timer, log_file* log);

// Control 201: both logs rotate now. NO_ERROR when the capture runs and took
// it; a request while one is under way is taken by it.
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL where no writer runs (console mode,
// before the capture started, or once the stop has begun).
DWORD requestLogRotation();

// The user-defined service control that asks for it.
const DWORD rotateLogsControl = 201;
