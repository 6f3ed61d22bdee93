#pragma once
// Output triggers: rules an administrator sets (OutputTriggers, one rule a
// string, "stream|text|actions|cooldownSeconds") that act when a line of
// the server's output holds a literal text. This part is pure: the rules
// read from their strings, a line matched against them, and the gate that
// lets at most one action per rule through per cooldown. Who scans the
// lines is the capture's line scanner; who acts is the supervision.

#include <windows.h>

// A rule's streams, as bits: the writer of a stream passes its own.
const unsigned triggerStreamOut = 1;
const unsigned triggerStreamErr = 2;

// Actions, as bits; the event is raised for every firing whatever is listed.
const unsigned triggerActionEvent = 1;
const unsigned triggerActionDump = 2;
const unsigned triggerActionRestart = 4;
const unsigned triggerActionStop = 8;

const int triggerRulesMost = 32;
const DWORD triggerTextMost = 1024;        // bytes of a rule's text
const DWORD triggerCooldownMostS = 86400;  // a day

struct trigger_rule {
    unsigned streams;
    unsigned actions;
    DWORD cooldownMs;
    DWORD textLength;
    char text[triggerTextMost];
    char firstByte;  // text[0]
};

struct trigger_rules {
    int count;
    trigger_rule rules[triggerRulesMost];
    // For each byte, the rules whose text begins with it (bit i: rule i), so
    // a line is looked at once for all rules.
    DWORD beginningWith[256];
    // The rules of each stream (index: triggerStreamOut or triggerStreamErr).
    DWORD ofStream[3];
    // The bytes the rules' texts begin with, each once: where they are few,
    // a line is searched for them (memchr) instead of looked at byte by
    // byte.
    int firstByteCount;
    unsigned char firstBytes[triggerRulesMost];
};

// Reads one rule; false with why not (problem, a sentence without its
// rule) for a rule that cannot be used.
bool parseTriggerRule(const char* text, trigger_rule* rule, char* problem, size_t problemSize);

// Told of each string that is no usable rule: its 0-based place, its text
// and why.
typedef void (*bad_trigger_rule)(void* context, int place, const char* text, const char* problem);

// Reads the rules of a REG_MULTI_SZ list (size bytes, each string ended by
// a NUL): the usable ones into rules, in their order; each other string
// (empty strings aside) is told to bad (when given, with context) and
// skipped, as is every rule past triggerRulesMost.
void parseTriggerRules(const char* list, DWORD size, trigger_rules* rules, bad_trigger_rule bad,
                       void* context = NULL);

// Whether the service uses every string of list (size bytes, as above) as a
// rule; false with the first string left out and why (and how many more
// are) in problem.
bool checkOutputTriggers(const char* list, DWORD size, char* problem, size_t problemSize);

// The rules of streams (bits) whose text the line holds, as bits (bit i:
// rule i), in one pass over the line.
DWORD triggersInLine(const trigger_rules* rules, unsigned streams, const char* line, DWORD length);

// "event,dump,restart": the actions as a rule lists them.
void triggerActionsText(unsigned actions, char* text, size_t size);

// One rule's gate between its matches and its actions, shared by both
// streams' writers (under the owner's lock). A match passes when the rule
// has not acted within its cooldown and is not muted; the matches held
// back meanwhile are counted and told once the cooldown is over.
struct trigger_gate {
    bool fired;           // the rule has acted at least once
    ULONGLONG firedAt;    // when it acted last (GetTickCount64)
    DWORD held;           // matches held back since then
    ULONGLONG mutedUntil; // its own action's output: matches until then are ignored
};

enum gate_verdict {
    gateFire,   // act on this match
    gateHeld,   // counted: the cooldown runs
    gateMuted   // ignored: output of the rule's own action
};

// A match at now. A firing hands over in *heldBefore the matches held in
// the cooldown before it that no one has taken yet (0 otherwise).
gate_verdict passTriggerGate(trigger_gate* gate, DWORD cooldownMs, ULONGLONG now, DWORD* heldBefore);

// Once a cooldown with held matches is over: their count, and the gate
// forgets them; 0 otherwise.
DWORD takeHeldMatches(trigger_gate* gate, DWORD cooldownMs, ULONGLONG now);
