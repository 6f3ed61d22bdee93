// OutputTriggers as the service reads it: the rules taken and those left
// out (each told, the rest working), the check the setting commands make,
// and the gate that lets one action per rule through per cooldown.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "multiString.h"
#include "settings/outputTriggers.h"

namespace {

struct bad_rule {
    int place;
    std::string problem;
};
std::vector<bad_rule> badRules;
void recordBadRule(void*, int place, const char*, const char* problem)
{
    badRules.push_back({place, problem});
}

TEST(OutputTriggersTest, BadRulesAreToldAndSkippedAndTheRestWork)
{
    std::string list = multiString({
        "err|java.lang.OutOfMemoryError|event,dump,restart|300",  // good
        "err|no cooldown|event",                                  // not four fields
        "both|text|event|10",                                     // stream
        "out||event|10",                                          // empty text
        "out|text|event,reboot|10",                               // action
        "out|text|restart,stop|10",                               // both
        "out|text|event|0",                                       // cooldown below 1
        "out|text|event|86401",                                   // above a day
        "out|text|event|1x",                                      // not a number
        "any|a|b|c| dump , stop |5",                              // good: bars in the text
    });
    trigger_rules rules;
    badRules.clear();
    parseTriggerRules(list.data(), (DWORD)list.size(), &rules, recordBadRule);
    ASSERT_EQ(2, rules.count);
    EXPECT_EQ(std::string("java.lang.OutOfMemoryError"), rules.rules[0].text);
    EXPECT_EQ(triggerActionEvent | triggerActionDump | triggerActionRestart, rules.rules[0].actions);
    EXPECT_EQ(300000u, rules.rules[0].cooldownMs);
    EXPECT_EQ(triggerStreamErr, rules.rules[0].streams);
    EXPECT_EQ(std::string("a|b|c"), rules.rules[1].text);
    EXPECT_EQ(triggerActionEvent | triggerActionDump | triggerActionStop, rules.rules[1].actions);
    ASSERT_EQ(8u, badRules.size());
    for (size_t i = 0; i < badRules.size(); i++) {
        EXPECT_EQ((int)i + 1, badRules[i].place);
        EXPECT_FALSE(badRules[i].problem.empty());
    }

    // The setting commands' check: the same rules left out, the first named.
    char problem[256];
    EXPECT_FALSE(checkOutputTriggers(list.data(), (DWORD)list.size(), problem, sizeof(problem)));
    EXPECT_STREQ("the string \"err|no cooldown|event\" is no rule: it is not stream|text|actions|cooldownSeconds, "
                 "and 7 more strings are left out",
                 problem);
    std::vector<std::string> rulesOverTheMost;
    for (int i = 0; i <= triggerRulesMost; i++) {
        rulesOverTheMost.push_back("any|line " + std::to_string(i) + "|event|5");
    }
    std::string many = multiString(rulesOverTheMost);
    EXPECT_FALSE(checkOutputTriggers(many.data(), (DWORD)many.size(), problem, sizeof(problem)));
    EXPECT_STREQ("the string \"any|line 32|event|5\" is no rule: only 32 rules are read", problem);
    std::string good("out|started|event|5\0", 21);
    EXPECT_TRUE(checkOutputTriggers(good.data(), (DWORD)good.size(), problem, sizeof(problem)));
    EXPECT_STREQ("", problem);
}

TEST(OutputTriggersTest, AFloodFiresOncePerCooldownWithACount)
{
    trigger_gate gate = {};
    const DWORD cooldownMs = 300000;
    DWORD heldBefore = 0;
    ULONGLONG now = 1000;
    EXPECT_EQ(gateFire, passTriggerGate(&gate, cooldownMs, now, &heldBefore));
    // 10 000 matches a second for the whole cooldown.
    int fired = 0;
    for (ULONGLONG at = now + 1; at < now + cooldownMs; at += 1) {
        for (int i = 0; i < 10; i++) {
            fired += passTriggerGate(&gate, cooldownMs, at, &heldBefore) == gateFire ? 1 : 0;
        }
        if (at == now + cooldownMs / 2) {
            EXPECT_EQ(0u, takeHeldMatches(&gate, cooldownMs, at)) << "told before the cooldown is over";
        }
    }
    EXPECT_EQ(0, fired);
    const DWORD flood = (cooldownMs - 1) * 10;
    EXPECT_EQ(flood, takeHeldMatches(&gate, cooldownMs, now + cooldownMs));
    EXPECT_EQ(0u, takeHeldMatches(&gate, cooldownMs, now + cooldownMs));
    // The next cooldown: held matches not yet told go with the next firing.
    now += cooldownMs;
    EXPECT_EQ(gateFire, passTriggerGate(&gate, cooldownMs, now, &heldBefore));
    EXPECT_EQ(0u, heldBefore);
    EXPECT_EQ(gateHeld, passTriggerGate(&gate, cooldownMs, now + 1, &heldBefore));
    EXPECT_EQ(gateFire, passTriggerGate(&gate, cooldownMs, now + cooldownMs, &heldBefore));
    EXPECT_EQ(1u, heldBefore);
    // Muted: the rule's own action is under way; nothing is counted.
    gate.mutedUntil = now + 3 * cooldownMs;
    EXPECT_EQ(gateMuted, passTriggerGate(&gate, cooldownMs, now + 2 * cooldownMs + 5, &heldBefore));
    EXPECT_EQ(0u, gate.held);
}

}  // namespace
