#pragma once
// Where the log writers hand the output triggers' matches to the
// supervision, which acts on them: the rules of this run (read from
// OutputTriggers before the writers start, fixed while they run), each
// rule's gate (its cooldown and its mute), and a small bounded mailbox. A
// writer never waits here beyond a short lock: a match the mailbox has no
// room for is counted as held.

#include <windows.h>

#include "settings/outputTriggers.h"

// How much of a matched line an event shows.
const DWORD triggerLineMost = 400;
const int triggerMailboxSize = 16;

struct trigger_match {
    int rule;
    unsigned stream;        // triggerStreamOut or triggerStreamErr
    DWORD heldBefore;       // matches held back in the cooldown before this one
    char line[triggerLineMost + 4];  // cut lines end with "..."
};

// Reads OutputTriggers (MSG_OUTPUT_TRIGGER_REFUSED once for each rule that
// cannot be used), forgets every gate and empties the mailbox. Before the
// writers start.
void loadOutputTriggers();

// The rules of this run.
const trigger_rules* outputTriggerRules();

// The writers' side: a line of stream holds rule's text.
void postTriggerMatch(int rule, unsigned stream, const char* line, DWORD length);

// Set while matches wait in the mailbox (null: no rules, nothing ever
// comes).
HANDLE triggerMailboxSignal();

// The supervision's side: the oldest match waiting; false when none.
bool takeTriggerMatch(trigger_match* match);

// A rule's matches held through a cooldown that is over: their count, once;
// 0 otherwise. The taker tells them (MSG_OUTPUT_TRIGGER_REPEATED).
DWORD takeHeldTriggerMatches(int rule);

// Matches of rule are ignored until untilTick (GetTickCount64): the output
// its own action causes. 0 lifts the mute.
void muteOutputTrigger(int rule, ULONGLONG untilTick);
