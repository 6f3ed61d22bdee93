#pragma once
// The one place that reports the service's state to the service control
// manager. Does nothing in console mode.

#include <windows.h>

bool setServiceState(DWORD state, DWORD win32ExitCode, DWORD serviceExitCode, DWORD waitHintMs);

// Hands the last record over again as it stands, with its own wait hint and
// check-point (SERVICE_CONTROL_INTERROGATE).
bool reportCurrentState();

// From now on START_PENDING reports accept STOP and SHUTDOWN: the server has
// run, so a relaunch (or the wait before it) must not lock a stop out.
void acceptStopWhileStarting();

// Test seam: when set, sees every record just before it is handed over
// (not in console mode, and only while a status handle exists).
typedef void (*status_observer)(const SERVICE_STATUS* status);
extern status_observer statusObserver;
