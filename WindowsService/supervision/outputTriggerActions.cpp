#include "outputTriggerActions.h"

#include <stdio.h>

#include "supervisionState.h"
#include "threadDump.h"
#include "capture/triggerMailbox.h"
#include "platform/eventLog.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"
#include "settings/settingsTable.h"

// The output of a dump comes within ThreadDumpWait; this much more covers
// its last batch on its way to the log.
static const DWORD dumpMuteMarginMs = 2000;
static const ULONGLONG mutedForGood = ~0ULL;

// Only the loop's thread (and, once the loop has left, the end of the run)
// writes it.
static bool restartMuted[triggerRulesMost];

static void reportMatch(const trigger_match* match, const char* outcome)
{
    const trigger_rule* rule = &outputTriggerRules()->rules[match->rule];
    char actions[64];
    triggerActionsText(rule->actions, actions, sizeof(actions));
    char remark[256];
    copyText(remark, sizeof(remark), outcome);
    if (match->heldBefore > 0) {
        char held[96];
        formatText(held, sizeof(held), " It matched %lu more times in the cooldown before.",
                   (unsigned long)match->heldBefore);
        appendText(remark, sizeof(remark), held);
    }
    reportEvent(EVENTLOG_WARNING_TYPE, MSG_OUTPUT_TRIGGER_MATCHED, 7, rule->text,
                match->stream == triggerStreamOut ? "output" : "error", match->line, serviceContext.serverName,
                serviceContext.serviceName, actions, remark);
    if (serviceContext.consoleMode) {
        if (outcome[0] == '\0') {
            printf("Output trigger \"%s\" matched.\n", rule->text);
        } else {
            printf("Output trigger \"%s\" matched: %s\n", rule->text, outcome);
        }
        fflush(stdout);
    }
}

// The dump of a rule that lists it (and no restart, whose stop dumps
// first): asked for at once, as control 200 asks for it.
static const char* askDump(int rule)
{
    ULONGLONG waitMs = millisecondsSetting(settingThreadDumpWait);
    if (waitMs == 0) {
        return "No thread dump was asked for: ThreadDumpWait is 0.";
    }
    // Muted first: the dump's output may hold the rule's own text.
    muteOutputTrigger(rule, GetTickCount64() + waitMs + dumpMuteMarginMs);
    if (threadDumpOfRunningServer(dumpForOutputTrigger) != NO_ERROR) {
        muteOutputTrigger(rule, 0);
        return "No thread dump could be asked for (see the event before).";
    }
    return "A thread dump was asked for.";
}

trigger_restart actOnOutputTriggers(bool serverRunning, bool restartAllowed)
{
    trigger_restart restart = {false, false};
    trigger_match match;
    while (takeTriggerMatch(&match)) {
        const trigger_rule* rule = &outputTriggerRules()->rules[match.rule];
        if (!serverRunning) {
            reportMatch(&match, "The server is starting or stopping: no action is taken.");
            continue;
        }
        if ((rule->actions & triggerActionStop) != 0) {
            muteOutputTrigger(match.rule, mutedForGood);
            if ((rule->actions & triggerActionDump) != 0) {
                // The stop's own dump comes only at its timeout: this one
                // shows the server as it was when it matched.
                askDump(match.rule);
                muteOutputTrigger(match.rule, mutedForGood);
            }
            reportMatch(&match, "The service stops.");
            requestStop();
            serverRunning = false;
        } else if ((rule->actions & triggerActionRestart) != 0 && !restartAllowed) {
            char outcome[192];
            copyText(outcome, sizeof(outcome),
                     "The server is not restarted: the planned restarts of the last hour reached "
                     "PlannedRestartsPerHour.");
            if ((rule->actions & triggerActionDump) != 0) {
                appendText(outcome, sizeof(outcome), " ");
                appendText(outcome, sizeof(outcome), askDump(match.rule));
            }
            reportMatch(&match, outcome);
            restart.wanted = true;
        } else if ((rule->actions & triggerActionRestart) != 0) {
            if (restart.wanted) {
                reportMatch(&match, "The server is being restarted already.");
                continue;
            }
            muteOutputTrigger(match.rule, mutedForGood);
            restartMuted[match.rule] = true;
            restart.wanted = true;
            restart.dumpFirst = (rule->actions & triggerActionDump) != 0;
            reportMatch(&match, restart.dumpFirst ? "The server is restarted after a thread dump (reason: output trigger)."
                                                  : "The server is restarted (reason: output trigger).");
        } else if ((rule->actions & triggerActionDump) != 0) {
            reportMatch(&match, askDump(match.rule));
        } else {
            reportMatch(&match, "");
        }
    }
    return restart;
}

void tellHeldTriggerMatches()
{
    const trigger_rules* rules = outputTriggerRules();
    for (int i = 0; i < rules->count; i++) {
        DWORD held = takeHeldTriggerMatches(i);
        if (held > 0) {
            char count[16];
            char seconds[16];
            formatText(count, sizeof(count), "%lu", (unsigned long)held);
            formatText(seconds, sizeof(seconds), "%lu", (unsigned long)(rules->rules[i].cooldownMs / 1000));
            reportEvent(EVENTLOG_INFORMATION_TYPE, MSG_OUTPUT_TRIGGER_REPEATED, 3, rules->rules[i].text, count,
                        seconds);
        }
    }
}

void endTriggerRestartMutes()
{
    for (int i = 0; i < triggerRulesMost; i++) {
        if (restartMuted[i]) {
            restartMuted[i] = false;
            muteOutputTrigger(i, 0);
        }
    }
}

void raiseLeftTriggerEvents()
{
    actOnOutputTriggers(false, false);
    tellHeldTriggerMatches();
}
