#include "outputTriggers.h"

#include <stdlib.h>
#include <string.h>

#include "platform/textBuffers.h"

// "out", "err" or "any" (as typed, without regard to case).
static bool parseStreams(const char* text, size_t length, unsigned* streams)
{
    if (length != 3) {
        return false;
    }
    if (_strnicmp(text, "out", 3) == 0) {
        *streams = triggerStreamOut;
    } else if (_strnicmp(text, "err", 3) == 0) {
        *streams = triggerStreamErr;
    } else if (_strnicmp(text, "any", 3) == 0) {
        *streams = triggerStreamOut | triggerStreamErr;
    } else {
        return false;
    }
    return true;
}

struct action_name {
    const char* name;
    unsigned bit;
};
static const action_name actionNames[] = {
    {"event", triggerActionEvent},
    {"dump", triggerActionDump},
    {"restart", triggerActionRestart},
    {"stop", triggerActionStop},
};

// A comma-separated list of action names, spaces around them allowed.
static bool parseActions(const char* text, size_t length, unsigned* actions)
{
    *actions = triggerActionEvent;
    size_t at = 0;
    while (at <= length) {
        size_t end = at;
        while (end < length && text[end] != ',') {
            end++;
        }
        size_t first = at;
        size_t last = end;
        while (first < last && text[first] == ' ') {
            first++;
        }
        while (last > first && text[last - 1] == ' ') {
            last--;
        }
        bool known = false;
        for (const action_name& action : actionNames) {
            if (last - first == strlen(action.name) && _strnicmp(text + first, action.name, last - first) == 0) {
                *actions |= action.bit;
                known = true;
            }
        }
        if (!known) {
            return false;
        }
        at = end + 1;
    }
    return true;
}

// Seconds, 1 to a day, digits alone.
static bool parseCooldown(const char* text, size_t length, DWORD* cooldownMs)
{
    if (length == 0 || length > 5) {
        return false;
    }
    DWORD seconds = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        seconds = seconds * 10 + (DWORD)(text[i] - '0');
    }
    if (seconds < 1 || seconds > triggerCooldownMostS) {
        return false;
    }
    *cooldownMs = seconds * 1000;
    return true;
}

bool parseTriggerRule(const char* text, trigger_rule* rule, char* problem, size_t problemSize)
{
    // The stream ends at the first bar, the cooldown begins after the last
    // and the actions after the one before it: the text may hold bars.
    const char* firstBar = strchr(text, '|');
    const char* lastBar = strrchr(text, '|');
    const char* actionsBar = NULL;
    if (firstBar != NULL && lastBar > firstBar) {
        for (const char* at = lastBar - 1; at > firstBar; at--) {
            if (*at == '|') {
                actionsBar = at;
                break;
            }
        }
    }
    if (actionsBar == NULL) {
        copyText(problem, problemSize, "it is not stream|text|actions|cooldownSeconds.");
        return false;
    }
    if (!parseStreams(text, (size_t)(firstBar - text), &rule->streams)) {
        copyText(problem, problemSize, "its stream is not out, err or any.");
        return false;
    }
    size_t textLength = (size_t)(actionsBar - firstBar - 1);
    if (textLength == 0) {
        copyText(problem, problemSize, "its text is empty.");
        return false;
    }
    if (textLength >= triggerTextMost) {
        formatText(problem, problemSize, "its text is longer than %lu bytes.", (unsigned long)(triggerTextMost - 1));
        return false;
    }
    if (!parseActions(actionsBar + 1, (size_t)(lastBar - actionsBar - 1), &rule->actions)) {
        copyText(problem, problemSize, "an action is not event, dump, restart or stop.");
        return false;
    }
    if ((rule->actions & triggerActionRestart) != 0 && (rule->actions & triggerActionStop) != 0) {
        copyText(problem, problemSize, "it lists both restart and stop.");
        return false;
    }
    if (!parseCooldown(lastBar + 1, strlen(lastBar + 1), &rule->cooldownMs)) {
        formatText(problem, problemSize, "its cooldown is not a number of seconds from 1 to %lu.",
                   (unsigned long)triggerCooldownMostS);
        return false;
    }
    memcpy(rule->text, firstBar + 1, textLength);
    rule->text[textLength] = '\0';
    rule->textLength = (DWORD)textLength;
    rule->firstByte = rule->text[0];
    return true;
}

void parseTriggerRules(const char* list, DWORD size, trigger_rules* rules, bad_trigger_rule bad, void* context)
{
    rules->count = 0;
    ZeroMemory(rules->beginningWith, sizeof(rules->beginningWith));
    ZeroMemory(rules->ofStream, sizeof(rules->ofStream));
    rules->firstByteCount = 0;
    char problem[128];
    int place = 0;
    DWORD at = 0;
    while (at < size && list[at] != '\0') {
        const char* text = list + at;
        size_t length = strnlen(text, size - at);
        if (at + length == size) {
            break;  // not terminated within the value: no rule
        }
        if (rules->count == triggerRulesMost) {
            if (bad != NULL) {
                formatText(problem, sizeof(problem), "only %d rules are read.", triggerRulesMost);
                bad(context, place, text, problem);
            }
        } else if (parseTriggerRule(text, &rules->rules[rules->count], problem, sizeof(problem))) {
            const trigger_rule* rule = &rules->rules[rules->count];
            unsigned char first = (unsigned char)rule->firstByte;
            if (rules->beginningWith[first] == 0) {
                rules->firstBytes[rules->firstByteCount++] = first;
            }
            rules->beginningWith[first] |= 1u << rules->count;
            for (unsigned stream = triggerStreamOut; stream <= triggerStreamErr; stream++) {
                if ((rule->streams & stream) != 0) {
                    rules->ofStream[stream] |= 1u << rules->count;
                }
            }
            rules->count++;
        } else if (bad != NULL) {
            bad(context, place, text, problem);
        }
        place++;
        at += (DWORD)length + 1;
    }
}

struct rules_check {
    int leftOut;
    char* problem;
    size_t problemSize;
};

static void noteLeftOut(void* context, int, const char* text, const char* problem)
{
    rules_check* check = static_cast<rules_check*>(context);
    if (check->leftOut++ > 0) {
        return;
    }
    // The rule's problem is a sentence: here it goes on after a colon.
    formatText(check->problem, check->problemSize, "the string \"%.48s\" is no rule: %s", text, problem);
    size_t length = strlen(check->problem);
    if (length > 0 && check->problem[length - 1] == '.') {
        check->problem[length - 1] = '\0';
    }
}

bool checkOutputTriggers(const char* list, DWORD size, char* problem, size_t problemSize)
{
    problem[0] = '\0';
    rules_check check = {0, problem, problemSize};
    // Large for a stack: the rules read are not wanted here.
    trigger_rules* rules = (trigger_rules*)malloc(sizeof(trigger_rules));
    if (rules == NULL) {
        copyText(problem, problemSize, "there is not enough memory to read it");
        return false;
    }
    parseTriggerRules(list, size, rules, noteLeftOut, &check);
    free(rules);
    if (check.leftOut > 1) {
        char more[48];
        formatText(more, sizeof(more), ", and %d more strings are left out", check.leftOut - 1);
        appendText(problem, problemSize, more);
    }
    return check.leftOut == 0;
}

// The rules of candidates whose text stands at at: their bits, taken out
// of *wanted.
static DWORD rulesAt(const trigger_rules* rules, DWORD candidates, const char* line, DWORD length, DWORD at,
                     DWORD* wanted)
{
    DWORD found = 0;
    while (candidates != 0) {
        int i = 0;
        while ((candidates & (1u << i)) == 0) {
            i++;
        }
        candidates &= ~(1u << i);
        const trigger_rule* rule = &rules->rules[i];
        if (rule->textLength <= length - at && memcmp(line + at, rule->text, rule->textLength) == 0) {
            found |= 1u << i;
            *wanted &= ~(1u << i);
        }
    }
    return found;
}

// Up to this many different first bytes, a line is searched once for each
// (memchr takes many bytes a step); beyond, it is looked at byte by byte.
static const int searchedFirstBytesMost = 4;

DWORD triggersInLine(const trigger_rules* rules, unsigned streams, const char* line, DWORD length)
{
    DWORD wanted = 0;
    for (unsigned stream = triggerStreamOut; stream <= triggerStreamErr; stream++) {
        if ((streams & stream) != 0) {
            wanted |= rules->ofStream[stream];
        }
    }
    DWORD found = 0;
    if (rules->firstByteCount <= searchedFirstBytesMost) {
        for (int b = 0; b < rules->firstByteCount && wanted != 0; b++) {
            unsigned char first = rules->firstBytes[b];
            const char* at = line;
            const char* end = line + length;
            while ((rules->beginningWith[first] & wanted) != 0 &&
                   (at = (const char*)memchr(at, first, (size_t)(end - at))) != NULL) {
                found |= rulesAt(rules, rules->beginningWith[first] & wanted, line, length, (DWORD)(at - line), &wanted);
                at++;
            }
        }
        return found;
    }
    const unsigned char* bytes = (const unsigned char*)line;
    for (DWORD at = 0; at < length && wanted != 0; at++) {
        DWORD candidates = rules->beginningWith[bytes[at]] & wanted;
        if (candidates != 0) {
            found |= rulesAt(rules, candidates, line, length, at, &wanted);
        }
    }
    return found;
}

void triggerActionsText(unsigned actions, char* text, size_t size)
{
    text[0] = '\0';
    for (const action_name& action : actionNames) {
        if ((actions & action.bit) != 0) {
            if (text[0] != '\0') {
                appendText(text, size, ",");
            }
            appendText(text, size, action.name);
        }
    }
}

gate_verdict passTriggerGate(trigger_gate* gate, DWORD cooldownMs, ULONGLONG now, DWORD* heldBefore)
{
    *heldBefore = 0;
    if (now < gate->mutedUntil) {
        return gateMuted;
    }
    if (gate->fired && now < gate->firedAt + cooldownMs) {
        gate->held++;
        return gateHeld;
    }
    *heldBefore = gate->held;
    gate->held = 0;
    gate->fired = true;
    gate->firedAt = now;
    return gateFire;
}

DWORD takeHeldMatches(trigger_gate* gate, DWORD cooldownMs, ULONGLONG now)
{
    if (gate->held == 0 || now < gate->firedAt + cooldownMs) {
        return 0;
    }
    DWORD held = gate->held;
    gate->held = 0;
    return held;
}
