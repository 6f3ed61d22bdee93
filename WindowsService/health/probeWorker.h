#pragma once
// One health probe on a thread of its own, so that whoever waits for it
// holds it to its deadline whatever the calls inside it do (a resolver or a
// WinHTTP call that never returns): a probe that has not answered by then
// is a failed one, called off and left to end alone. It frees what it holds
// once both it and its starter are done with it.

#include <windows.h>

#include "healthProbe.h"

struct probe_job;

// Starts a probe of target that must answer within timeoutMs. Null, with
// the last error set, when its thread cannot be made.
probe_job* startProbe(const probe_target* target, ULONGLONG timeoutMs);

enum probe_wait {
    probeAnswered,     // result holds the probe's own answer
    probeOverran,      // result says why not: "no answer within N s" (or a wait that failed);
                       // the probe is called off
    probeInterrupted,  // interrupt was set first; the probe is called off, result untouched
};

// Waits for the probe until its deadline, or until interrupt (an event, or
// null) is set.
probe_wait waitForProbe(probe_job* job, HANDLE interrupt, probe_result* result);

// Whether the probe has ended, for one that was called off.
bool probeHasEnded(const probe_job* job);

// Milliseconds since the probe began.
ULONGLONG probeAgeMs(const probe_job* job);

// Lets go of the probe (calling it off if it still runs) and leaves *job null.
void releaseProbe(probe_job** job);
