#include "triggerMailbox.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/eventLog.h"
#include "platform/handles.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"
#include "settings/settings.h"
#include "settings/settingsTable.h"

// The rules: written by loadOutputTriggers alone, before the writers start.
static trigger_rules rules;

// Under mailboxLock.
static SRWLOCK mailboxLock = SRWLOCK_INIT;
static trigger_gate gates[triggerRulesMost];
static trigger_match waiting[triggerMailboxSize];
static int firstWaiting = 0;
static int waitingCount = 0;
// Made once for the process, never closed: a writer may still post while
// the service ends.
static HANDLE signal = NULL;

static void reportBadRule(void*, int place, const char* text, const char* problem)
{
    char placeText[16];
    formatText(placeText, sizeof(placeText), "%d", place + 1);
    char shown[triggerTextMost + 64];
    formatText(shown, sizeof(shown), "%.1100s", text);
    reportEvent(EVENTLOG_WARNING_TYPE, MSG_OUTPUT_TRIGGER_REFUSED, 3, shown, placeText, problem);
    if (serviceContext.consoleMode) {
        printf("Output trigger \"%s\" (string %s of OutputTriggers) is not used: %s\n", shown, placeText, problem);
        fflush(stdout);
    }
}

void loadOutputTriggers()
{
    rules.count = 0;
    AcquireSRWLockExclusive(&mailboxLock);
    ZeroMemory(gates, sizeof(gates));
    firstWaiting = 0;
    waitingCount = 0;
    ReleaseSRWLockExclusive(&mailboxLock);
    const DWORD readSize = settingRule(settingOutputTriggers)->capacity;
    char* list = (char*)malloc(readSize + 2);
    DWORD type = REG_NONE;
    DWORD size = readSize;
    if (list == NULL) {
        return;
    }
    if (getRawSetting(settingRule(settingOutputTriggers)->name, &type, list, &size)) {
        if (type == REG_MULTI_SZ) {
            list[size] = '\0';
            list[size + 1] = '\0';
            parseTriggerRules(list, size + 2, &rules, reportBadRule);
        } else {
            reportBadRule(NULL, 0, "", "OutputTriggers is not REG_MULTI_SZ.");
        }
    } else if (GetLastError() == ERROR_MORE_DATA) {
        reportBadRule(NULL, 0, "", "OutputTriggers is too long.");
    }
    free(list);
    if (rules.count > 0 && signal == NULL) {
        signal = CreateEventA(NULL, TRUE, FALSE, NULL);
        if (signal == NULL) {
            // Without the signal no one would hear of a match.
            reportBadRule(NULL, 0, "", "the event that signals matches could not be made; no rule is used.");
            rules.count = 0;
        }
    }
}

const trigger_rules* outputTriggerRules()
{
    return &rules;
}

HANDLE triggerMailboxSignal()
{
    return rules.count > 0 ? signal : NULL;
}

// The line as an event shows it: cut at triggerLineMost with "...", and no
// control characters that would garble the event.
static void copyLine(char* into, const char* line, DWORD length)
{
    DWORD shown = length < triggerLineMost ? length : triggerLineMost;
    for (DWORD i = 0; i < shown; i++) {
        unsigned char c = (unsigned char)line[i];
        into[i] = c < 0x20 || c == 0x7F ? ' ' : (char)c;
    }
    into[shown] = '\0';
    if (length > shown) {
        memcpy(into + shown, "...", 4);
    }
}

void postTriggerMatch(int rule, unsigned stream, const char* line, DWORD length)
{
    if (rule < 0 || rule >= rules.count) {
        return;
    }
    AcquireSRWLockExclusive(&mailboxLock);
    DWORD heldBefore = 0;
    gate_verdict verdict = passTriggerGate(&gates[rule], rules.rules[rule].cooldownMs, GetTickCount64(), &heldBefore);
    bool posted = false;
    if (verdict == gateFire) {
        if (waitingCount < triggerMailboxSize) {
            trigger_match* match = &waiting[(firstWaiting + waitingCount) % triggerMailboxSize];
            match->rule = rule;
            match->stream = stream;
            match->heldBefore = heldBefore;
            copyLine(match->line, line, length);
            waitingCount++;
            posted = true;
        } else {
            // The supervision is busy: counted, told with the cooldown's end.
            gates[rule].held += heldBefore + 1;
        }
    }
    ReleaseSRWLockExclusive(&mailboxLock);
    if (posted) {
        SetEvent(signal);
    }
}

bool takeTriggerMatch(trigger_match* match)
{
    AcquireSRWLockExclusive(&mailboxLock);
    bool taken = waitingCount > 0;
    if (taken) {
        *match = waiting[firstWaiting];
        firstWaiting = (firstWaiting + 1) % triggerMailboxSize;
        waitingCount--;
    }
    if (waitingCount == 0 && signal != NULL) {
        // Under the lock: a post after this sets it again.
        ResetEvent(signal);
    }
    ReleaseSRWLockExclusive(&mailboxLock);
    return taken;
}

DWORD takeHeldTriggerMatches(int rule)
{
    if (rule < 0 || rule >= rules.count) {
        return 0;
    }
    AcquireSRWLockExclusive(&mailboxLock);
    DWORD held = takeHeldMatches(&gates[rule], rules.rules[rule].cooldownMs, GetTickCount64());
    ReleaseSRWLockExclusive(&mailboxLock);
    return held;
}

void muteOutputTrigger(int rule, ULONGLONG untilTick)
{
    if (rule < 0 || rule >= rules.count) {
        return;
    }
    AcquireSRWLockExclusive(&mailboxLock);
    gates[rule].mutedUntil = untilTick;
    ReleaseSRWLockExclusive(&mailboxLock);
}
