#pragma once
// What the running service knows of itself, for -query: its process, the
// server it runs, its launches and the server's last end, the restart
// delay, the health check's last answer, the logs and what they lost, the
// last thread dump, the planned restarts. The service publishes each fact when it changes, in a
// volatile subkey of its key (gone at the next boot) that only the service
// writes and every local user may read: SYSTEM, the Administrators and the
// service's own account have full control, Users read. No secret goes
// there. The supervision, the health check and the capture call a setter
// below at the moment a fact changes, never on a path that runs per batch
// of output; nothing is published under -console.
//
// A change is published whole: the key's Sequence value is odd while a
// change is being written and grows by two with each one, so a reader
// that sees it odd, or changed while it read, reads again.

#include <windows.h>

const char factsKeyName[] = "Facts";
const DWORD factsVersion = 1;

const int factsTextSize = 256;

// Every field is one value of the key (its name in serviceFacts.cpp); a
// number or time of 0 and an empty text stand for "none".
struct service_facts {
    DWORD version;
    DWORD sequence;
    DWORD controllerProcessId;
    ULONGLONG controllerStarted;   // FILETIME, UTC
    DWORD serverProcessId;         // 0: no server runs
    ULONGLONG serverStarted;       // when it was launched
    DWORD launches;                // since the service started
    char lastLaunchReason[16];     // "start", "exit" (it ended), "hang", or a planned restart's reason
    DWORD lastExitCode;            // the launcher's, at its last end
    ULONGLONG lastExitTime;        // 0: it has not ended yet
    DWORD restartDelayMs;          // the throttle's delay before the last relaunch
    char health[16];               // "healthy", "failing"; empty: no answer since the launch
    DWORD healthFailures;          // in a row
    char healthDetail[factsTextSize];  // the last failed probe's answer
    char stdoutLog[MAX_PATH];
    ULONGLONG stdoutLost;          // bytes dropped in failure episodes, as reported
    char stderrLog[MAX_PATH];
    ULONGLONG stderrLost;
    ULONGLONG threadDumpTime;      // 0: none asked for yet
    char threadDumpReason[32];     // "hang", "stop timeout", "request"
    char threadDumpProblem[factsTextSize];  // empty: it was asked for
    DWORD plannedRestarts;         // since the service started
    ULONGLONG plannedRestartTime;  // the last one's; 0: none yet
    char plannedRestartReason[16]; // "schedule", "memory", "handles"
    ULONGLONG plannedRestartsHeldUntil;  // PlannedRestartsPerHour holds them back until then; 0: it does not
};

// --- the service's side (each call does nothing under -console) --------------

// A run of the service begins: the key made afresh, with its access list,
// this process and the time. A key that cannot be made is reported once
// (MSG_FACTS_NOT_PUBLISHED) and the service runs without.
void beginServiceFacts();
// The run is over: the key's handle is let go; the facts stay for -query,
// which tells them from the current run's by the controller's process id.
void endServiceFacts();

void factServerLaunched(DWORD processId);
// The launcher ended with exitCode; nextLaunchReason: why a launch that
// follows is made ("exit", "hang", a planned restart's reason).
void factServerEnded(DWORD exitCode, const char* nextLaunchReason);
void factRestartDelay(DWORD delayMs);
// A probe's answer; published only when the result or the count changes.
void factHealthResult(bool healthy, DWORD failuresInARow, const char* detail);
// The two log paths, as the capture chose them (empty: none).
void factLogPaths(const char* stdoutPath, const char* stderrPath);
// A failure episode of the log at path has dropped bytes so far
// (episodeOver: its end, with its total).
void factLogBytesLost(const char* path, ULONGLONG bytes, bool episodeOver);
// A thread dump was asked for (problem null) or could not be.
void factThreadDump(const char* reason, const char* problem);
// A planned restart begins, for reason; it ends a hold of the hourly cap.
void factPlannedRestart(const char* reason);
// The hourly cap holds planned restarts back until the UTC FILETIME.
void factPlannedRestartsHeld(ULONGLONG untilUtc);

// --- the reader's side ---------------------------------------------------------

// The facts of the service in serviceContext.serviceName, whole. False with
// the registry's error as the last error (ERROR_FILE_NOT_FOUND: none
// published; ERROR_ACCESS_DENIED), or ERROR_BUSY when no change could be
// read whole within about half a second.
bool readServiceFacts(service_facts* facts);

// Test seam: forgets the run (closes the key, clears the record).
void resetServiceFacts();
