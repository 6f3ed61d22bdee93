#pragma once
// Planned restarts of a running server: at the times RestartAt names, and
// when the server's process tree stays over RestartMaxPrivateMB or
// RestartMaxHandles for ResourceCheckFailures checks in a row (a check
// every ResourceCheckInterval); at most PlannedRestartsPerHour of them in
// any hour. This says when one is due, and why, and keeps the count; the
// loop makes it, through the supervision state (a dump first, then the
// stop command, then the relaunch). The settings are read when the run
// begins and again every minute. Only the loop's thread calls these, but
// requestPlannedRestart, which any thread may call.

#include <windows.h>

#include "serverLaunch.h"
#include "settings/scheduleSetting.h"

// Why a planned restart is made: the events, the facts and the console
// name it. New reasons go at the end, with their name.
enum planned_reason {
    plannedForSchedule,
    plannedForMemory,
    plannedForHandles,
    plannedForOutputTrigger  // a rule on the server's output asked for it
};

// "schedule", "memory", "handles", "output trigger".
const char* plannedReasonName(planned_reason reason);

struct planned_restart {
    planned_reason reason;
    // A thread dump before the stop command, where ThreadDumpWait allows:
    // always, but for an output trigger whose rule lists no dump.
    bool dumpFirst;
    // What made it due, for the events: "RestartAt 03:00", or the
    // measured figure, the limit and what was measured.
    char detail[224];
};

const int mostPlannedRestartsPerHour = 60;

// One run's planned restarts.
struct planned_restarts {
    // The settings, as last read.
    ULONGLONG readAt;
    schedule_setting restartAt;
    DWORD maxPrivateMB;
    DWORD maxHandles;
    DWORD checkIntervalMs;
    DWORD checksInARow;
    DWORD perHour;
    // The checks of the server that runs now.
    bool checking;
    ULONGLONG nextCheckAt;
    DWORD privateBytesOver;  // checks in a row over the limit
    DWORD handlesOver;
    bool checkFailureReported;
    // The planned restarts of the last hour, oldest first (tick counts).
    ULONGLONG madeAt[mostPlannedRestartsPerHour];
    int made;
    bool capReported;
};

// The run begins: the settings read, the schedule's clock started (times
// before now are not caught up), requests taken from now on. False when
// the request's event cannot be made (the system's error is the last
// error; the run goes on without requests).
bool beginPlannedRestarts(planned_restarts* planned);

// The run ends: requests are refused from now on.
void endPlannedRestarts();

// From any thread: asks for a planned restart of the server launched last,
// for reason, with detail (at most 223 characters are kept) for its event
// and console line. The loop makes it like every other planned restart
// (the hourly cap, the dump, the stop command, the relaunch at once):
// at once while the server runs, once it runs when it is still starting.
// A request still waiting when that server ends, or when the next launch
// is made, is dropped (it was about a server that is gone), and so is one
// that meets a stop. Requests made before the loop takes one are one
// request (the first reason and detail). Returns at once; false when no
// supervision runs to take it. dumpFirst: see planned_restart.
bool requestPlannedRestart(planned_reason reason, const char* detail, bool dumpFirst = true);

// Signalled while a request waits: the running loop's wait watches it.
HANDLE plannedRestartRequestSignal();

// Whether the hour's cap (PlannedRestartsPerHour) lets a planned restart in
// now.
bool plannedRestartAllowed(planned_restarts* planned);

// A launch is made: a request still waiting is dropped.
void plannedRestartsLaunched(planned_restarts* planned);

// The server has signalled its start: checks begin one interval later. A
// time of the schedule that came while it started is due at once.
void plannedRestartsRunning(planned_restarts* planned);

// The server is stopped or has ended: no checks until one runs again, and
// the counts in a row begin afresh.
void plannedRestartsPaused(planned_restarts* planned);

// How long the running loop may wait before it looks again (a check, a
// time of the schedule, the settings' next reading); 0 when one is due.
DWORD msUntilPlannedLook(planned_restarts* planned);

// The loop's look: the settings read again when due, the schedule, a
// waiting request and, when a check is due, the limits on server. True with what is due when a
// planned restart is due and the hour allows it; one the hour does not
// allow is reported (once, until a planned restart is made) and dropped.
bool plannedRestartDue(planned_restarts* planned, const launcher_process* server, planned_restart* due);

// A planned restart begins: counted in the hour. How many the last hour
// holds, this one included.
int plannedRestartMade(planned_restarts* planned);
