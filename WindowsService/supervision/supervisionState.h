#pragma once
// The one owner of the service's state. The supervision loop, the stop
// sequence and the control handlers meet here: each change is an event that
// the transition table either takes (moving the state and making the state's
// report to the service control manager) or refuses (the caller has been
// overtaken, by a stop as a rule, and leaves the rest to whoever overtook
// it). Once STOP_PENDING has been reported, only STOP_PENDING with a new
// check-point or the final STOPPED can follow, and STOPPED comes once, last.
// The current server's record lives here too, so a stop never misses the
// server it must stop and no server is launched once a stop has begun.

#include <windows.h>

#include "serverLaunch.h"

// Every wait hint covers its wait and a margin for the work around it: a
// client that gives up after one wait hint without a new check-point (net
// stop, -start and -stop) must not give up in the middle of a normal wait,
// whose end comes a scheduler tick late at best.
const DWORD waitHintMarginMs = 2000;

// While the server starts, the service reports every poll; a launch is
// reported with a hint that covers the launch and the first poll.
const DWORD startPollMs = 15000;
const DWORD startPollHintMs = startPollMs + waitHintMarginMs;
const DWORD launchWaitHintMs = startPollMs + 5000;

enum supervision_state {
    supervisionIdle,          // before the first launch; a stop asked for now is held
    supervisionFirstStart,    // the first launch has not signalled its start yet
    supervisionStarting,      // a relaunch has not signalled its start yet
    supervisionRunning,
    supervisionRestartDelay,  // the server ended; a relaunch is due (after RestartThrottle's delay)
    supervisionHangRestart,   // a hung server is being stopped, to be relaunched
    supervisionPlannedRestart,  // a running server is being stopped for a planned restart
    supervisionStopping,      // the stop sequence owns the server and the end
    supervisionEnding,        // the loop ends the service itself (a failure, NoRestart)
    supervisionStopped
};

enum supervision_event {
    eventLaunching,    // a launch is about to be made
    eventStartPoll,    // a start poll ran out, the server still starting
    eventStarted,      // the start event was signalled
    eventServerEnded,  // a running (or hung) server ended: a relaunch follows
    eventHung,         // the health check found the server hung
    eventProgress,     // a wait of the current state goes on: a new check-point
    eventStopAsked,    // a stop or shutdown control, or Ctrl+C
    eventFailed,       // the loop ends the service: STOP_PENDING, its STOPPED follows with eventFinished
    eventNoRestart,    // the server ended and NoRestart is set: the process ends
    eventFinished,     // every wait is over: STOPPED
    eventDumpAsked,    // a thread dump asked for on request (silent; refused where no server runs)
    eventPlanned,      // a planned restart of the running server begins (its reason is the loop's)
    eventExitAction    // the server's exit code asks for the end of the service (ExitActions stop or fail)
};

// The state as it stands.
supervision_state currentSupervisionState();

// The public state a supervision state is reported as (SERVICE_*), and
// whether it accepts a stop; 0 for a state that reports nothing.
DWORD publicStateOf(supervision_state state, bool* acceptsStop);

// The change of state an event makes from a state; false when the table
// refuses the event there.
bool nextSupervisionState(supervision_state from, supervision_event event, supervision_state* to);

// Events of the loop and the stop sequence. False when refused: a stop has
// taken over (or the run is over) and the caller leaves. waitHintMs goes
// with the report the change makes.
bool supervisionChange(supervision_event event, DWORD waitHintMs);

// The loop ends the service (eventFailed, eventExitAction)
// with these exit codes: STOP_PENDING and every report after it carry
// them, up to STOPPED.
bool supervisionEnds(supervision_event event, DWORD win32ExitCode, DWORD serviceExitCode, DWORD waitHintMs);

// A wait of the current state goes on: eventProgress with this wait hint
// (for those who report through a callback, such as the log writers).
void supervisionProgress(DWORD waitHintMs);

// The end: STOPPED with its exit codes, after every wait. False when the
// state has no end to report (refused).
bool supervisionFinished(DWORD win32ExitCode, DWORD serviceExitCode);

// --- the loop --------------------------------------------------------------

// The loop watches stopEvent from now on; stopSequence is the body of the
// stop thread a stop request starts. A stop asked for before starts now.
void supervisionWatching(HANDLE stopEvent, LPTHREAD_START_ROUTINE stopSequence);

// Takes the launch (eventLaunching, with its START_PENDING) and keeps the
// state locked until endLaunch; false (nothing held) once a stop has begun.
bool beginLaunch();
// After beginLaunch: the launch made (it becomes the supervised server) or
// null when it failed.
void endLaunch(const launcher_process* launched);

// The supervised server of this run, as the loop launched it: only the
// loop changes it, so the loop reads it freely.
const launcher_process* supervisedServer();

// The loop is done with the server it launched: its handles are closed.
// From now on a stop finds no server to take over.
void releaseSupervisedServer();

// The loop leaves. True when it finishes the log writers and the final
// report itself; false when a stop sequence has them.
bool supervisionLeaving();

// The loop has finished its work (see waitForStopSequence).
void supervisionEnded();

// --- the stop -----------------------------------------------------------------

// Asks for the stop sequence, once (stop, shutdown and pre-shutdown
// controls, console events). The answer for the control's sender:
// NO_ERROR when the stop begins, is held until the loop watches, or runs
// already (further requests change nothing); ERROR_SERVICE_CANNOT_ACCEPT_CTRL
// where the state takes no stop (the loop is ending the service itself, or
// it has stopped), as the manager itself answers while a stop is pending;
// the error of a stop thread that cannot be made (reported; a later request
// tries again).
DWORD requestStop();

// The stop sequence's own handles of the server it stops, given to it
// once; the caller owns them. No server runs when its process id is 0; a
// server whose handles could not be copied has its id and no handles.
void takeServerForStop(launcher_process* server);

// The stop sequence has finished.
void stopSequenceEnded();

// --- a dump on request ---------------------------------------------------------

// A handle of its own (the caller's to close) of the server that runs now,
// for a thread dump asked for from outside the loop: NO_ERROR, or
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL where the state refuses eventDumpAsked or
// no server is held, or the error of a handle that cannot be made
// (reported).
DWORD serverForDump(launcher_process* server);

// Returns once no stop sequence runs any more and the loop has finished.
void waitForStopSequence();

// Test seam: one supervision run per test.
void resetSupervisionState();
