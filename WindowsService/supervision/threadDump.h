#pragma once
// Thread dumps of the server: what a Java server prints on Ctrl+Break, every
// thread's stack, asked for before the service ends a server that is hung or
// outlived its stop timeout, and on request. The service has no console to
// send Ctrl+Break through: a thread started in the server's launcher process
// runs the system's console control routine (CtrlRoutine) with
// CTRL_BREAK_EVENT, so the launcher's own Ctrl+Break handlers run as a
// console would run them, and the dump goes where its output goes, the log.
// Nothing of the launch changes (no console, no process group of its own,
// the same standard handles), and no other process is touched.

#include <windows.h>

#include "serverLaunch.h"

// The user-defined service control (128 to 255) that asks for a dump.
const DWORD threadDumpControl = 200;

// Why a dump is asked for, as the events say it.
enum dump_reason {
    dumpForHang,
    dumpForStopTimeout,
    dumpForRequest,
    dumpForPlannedRestart,
    dumpForOutputTrigger
};

// Delivers Ctrl+Break to the server's launcher process (not to the rest of
// its job) without waiting for it. One event either way:
// MSG_THREAD_DUMP_ASKED, or MSG_THREAD_DUMP_FAILED saying what failed (and
// a console line under -console). NO_ERROR, or why no dump was asked for.
DWORD askForThreadDump(const launcher_process* server, dump_reason reason);

// How a wait before the end of a server came out.
enum end_wait {
    endWaitOver,       // the time is up, the launcher has ended or the wait failed: the end goes on
    endWaitTakenOver   // the interrupt was set: a stop of the service has the server now
};

// Before the service ends a launcher that still runs: unless ThreadDumpWait
// is 0, asks for a dump and waits ThreadDumpWait for it, with a new
// check-point of the current state at least every 15 s, while the log
// writers copy what arrives. The wait ends early when the launcher ends. A
// dump that cannot be asked for is reported and not waited for. Only a
// restart of the loop's (a hang, a planned one) passes an interrupt (its
// stop event); the stop thread passes none and always gets endWaitOver.
end_wait dumpBeforeEnding(const launcher_process* server, dump_reason reason, HANDLE interrupt);

// Control 200: asks the running server for a dump and returns at once.
// NO_ERROR, or the error for the control's sender:
// ERROR_INVALID_SERVICE_CONTROL when ThreadDumpWait is 0,
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL when no started server runs, or why the
// dump could not be asked for.
DWORD threadDumpOnRequest();

// The same for another reason (an output trigger's dump).
DWORD threadDumpOfRunningServer(dump_reason reason);
