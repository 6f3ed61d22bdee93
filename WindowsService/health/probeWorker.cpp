#include "probeWorker.h"

#include <stdlib.h>

#include "platform/handles.h"
#include "platform/win32Calls.h"

// Shared by the starter and the probe's thread; the last to let go frees it.
struct probe_job {
    volatile LONG holders;
    probe_target target;  // a copy: the starter's may change meanwhile
    ULONGLONG timeoutMs;
    ULONGLONG startedAt;
    HANDLE ended;   // manual-reset: result holds the answer
    HANDLE cancel;  // manual-reset: the starter no longer waits
    probe_result result;
};

static void letGo(probe_job* job)
{
    if (InterlockedDecrement(&job->holders) == 0) {
        closeHandle(&job->ended);
        closeHandle(&job->cancel);
        free(job);
    }
}

static DWORD WINAPI probeJobThread(LPVOID parameter)
{
    probe_job* job = (probe_job*)parameter;
    runProbe(&job->target, job->timeoutMs, job->cancel, &job->result);
    SetEvent(job->ended);
    letGo(job);
    return 0;
}

probe_job* startProbe(const probe_target* target, ULONGLONG timeoutMs)
{
    probe_job* job = (probe_job*)calloc(1, sizeof(probe_job));
    if (job == NULL) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    job->holders = 2;
    job->target = *target;
    job->timeoutMs = timeoutMs;
    job->startedAt = GetTickCount64();
    job->ended = heldHandle(CreateEventA(NULL, TRUE, FALSE, NULL));
    job->cancel = heldHandle(CreateEventA(NULL, TRUE, FALSE, NULL));
    HANDLE thread = isOpenHandle(job->ended) && isOpenHandle(job->cancel)
                        ? win32.CreateThread(NULL, 0, probeJobThread, job, 0, NULL)
                        : NULL;
    if (thread == NULL) {
        DWORD error = GetLastError();
        closeHandle(&job->ended);
        closeHandle(&job->cancel);
        free(job);
        SetLastError(error);
        return NULL;
    }
    // The ended event says when the probe is done; its thread is never waited on.
    CloseHandle(thread);
    return job;
}

probe_wait waitForProbe(probe_job* job, HANDLE interrupt, probe_result* result)
{
    ULONGLONG deadline = job->startedAt + job->timeoutMs;
    HANDLE waits[2] = {job->ended, interrupt};
    DWORD woke = WAIT_TIMEOUT;
    // A deadline beyond one wait's reach takes several.
    do {
        woke = WaitForMultipleObjects(interrupt != NULL ? 2 : 1, waits, FALSE, msUntil(deadline));
    } while (woke == WAIT_TIMEOUT && msUntil(deadline) > 0);
    if (woke == WAIT_OBJECT_0) {
        *result = job->result;
        return probeAnswered;
    }
    SetEvent(job->cancel);
    if (woke == WAIT_OBJECT_0 + 1) {
        return probeInterrupted;
    }
    if (woke == WAIT_FAILED) {
        // Nothing to wait on means no answer to wait for: a failed probe.
        probeFailed(result, GetLastError());
        return probeOverran;
    }
    probeUnanswered(result, job->timeoutMs);
    return probeOverran;
}

bool probeHasEnded(const probe_job* job)
{
    return WaitForSingleObject(job->ended, 0) == WAIT_OBJECT_0;
}

ULONGLONG probeAgeMs(const probe_job* job)
{
    return GetTickCount64() - job->startedAt;
}

void releaseProbe(probe_job** job)
{
    SetEvent((*job)->cancel);
    letGo(*job);
    *job = NULL;
}
