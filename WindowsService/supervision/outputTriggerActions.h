#pragma once
// What the supervision does with the output triggers' matches, which the
// log writers post (capture/triggerMailbox.h): in the loop's thread, never
// in the capture's. Every match raises its event; where the server runs,
// a dump is asked for at once, a stop is requested, and a restart is handed
// back to the loop, which makes it through the one state machine. A match
// while the server starts or stops raises its event alone. A rule's own
// action mutes it until the output that action causes is over: the dump's
// wait, the stop, the restart until the new server has started.

#include <windows.h>

// A restart the loop is to make.
struct trigger_restart {
    bool wanted;
    bool dumpFirst;
};

// Takes every match waiting. serverRunning: the server has started and no
// restart or stop is under way; otherwise the events alone. The first
// restart of the round is handed back; the rest of the round's restarts
// are told as part of it. restartAllowed: the hour's cap lets a planned
// restart in; otherwise a restart's match says so, asks its dump where
// the rule lists one, and is still handed back (the loop's request then
// raises the cap's own event), but mutes nothing: no restart's output is
// coming.
trigger_restart actOnOutputTriggers(bool serverRunning, bool restartAllowed);

// Tells each rule's matches held through a cooldown that is over
// (MSG_OUTPUT_TRIGGER_REPEATED).
void tellHeldTriggerMatches();

// How often the loop looks for held matches while rules are set.
const DWORD heldTriggerCheckMs = 5000;

// The new server has started: the rules muted for their restart listen
// again.
void endTriggerRestartMutes();

// At the end of the run, once the log writers have ended: matches still
// waiting raise their events alone.
void raiseLeftTriggerEvents();
