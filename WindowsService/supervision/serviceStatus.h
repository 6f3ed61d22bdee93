#pragma once
// The report of the service's state to the service control manager: the
// status record it was last handed, and the check-point counter. What is
// reported when is the supervision state's (supervisionState.h); this only
// fills and hands over the record. Does nothing in console mode.

#include <windows.h>

// One report. Check-points: a pending state takes the next one, RUNNING and
// STOPPED carry 0. A service-specific exit code forces
// ERROR_SERVICE_SPECIFIC_ERROR into the Win32 field. acceptsStop: STOP and
// SHUTDOWN, and PRESHUTDOWN when it is accepted at all. True in console
// mode; false without a status handle or when SetServiceStatus failed
// (reported).
bool reportServiceState(DWORD state, bool acceptsStop, DWORD win32ExitCode, DWORD serviceExitCode,
                        DWORD waitHintMs);

// The designed form: a stop is accepted in every state but START_PENDING.
bool setServiceState(DWORD state, DWORD win32ExitCode, DWORD serviceExitCode, DWORD waitHintMs);

// Hands the last record over again (SERVICE_CONTROL_INTERROGATE): its state
// and wait hint, a pending state with the next check-point. Nothing before
// the first report or after STOPPED.
bool reportCurrentState();

// Whether a stop is accepted as a pre-shutdown too (the PreShutdown
// setting), from serviceMain on.
void acceptPreShutdown(bool accepted);

// The record last handed over (all zero before the first report).
SERVICE_STATUS lastReportedStatus();

// Test seam: when set, sees every record just before it is handed over
// (not in console mode, and only while a status handle exists).
typedef void (*status_observer)(const SERVICE_STATUS* status);
extern status_observer statusObserver;

// Test seam: the record and the check-point counter as at program start.
void resetServiceStatus();
