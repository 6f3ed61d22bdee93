// ExitActions as the service reads it: which action an exit code gets and
// from which string, codes in every spelling an administrator may use
// (NTSTATUS codes in hex, negative decimals as tools print them), and the
// strings that are left out, with the first one named.

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "multiString.h"
#include "settings/exitActions.h"

namespace {

struct lookup_case {
    DWORD code;
    exit_action action;
    const char* line;  // "": no string applies
};

TEST(ExitActions, EachCodeGetsTheActionOfTheFirstStringForItOrTheDefault)
{
    std::string list = multiString({"3=restart", " 0 = Stop ", "1=fail", "0xC0000005=FAIL", "-1=stop",
                                    "4294967294 = fail", "3=stop", "0x0000000A=stop", "default=fail",
                                    "default=restart"});
    const lookup_case cases[] = {
        {3, exitRestart, "3=restart"},             // the first string for 3 wins
        {0, exitStop, " 0 = Stop "},               // spaces and case
        {1, exitFail, "1=fail"},
        {0xC0000005, exitFail, "0xC0000005=FAIL"},  // an NTSTATUS code
        {0xFFFFFFFF, exitStop, "-1=stop"},          // -1 as 32 bits
        {0xFFFFFFFE, exitFail, "4294967294 = fail"},
        {10, exitStop, "0x0000000A=stop"},
        {2, exitFail, "default=fail"},              // the first default
        {0xC000013A, exitFail, "default=fail"},
    };
    for (const lookup_case& c : cases) {
        SCOPED_TRACE(c.code);
        exit_action_match match;
        findExitAction(list.data(), (DWORD)list.size() - 1, c.code, &match);
        EXPECT_EQ(c.action, match.action);
        EXPECT_TRUE(match.fromLine);
        EXPECT_STREQ(c.line, match.line);
    }

    // Without a default, a code no string names restarts, as without the
    // setting; an empty list is no setting.
    std::string noDefault = multiString({"1=stop"});
    std::string empty = multiString({});
    for (const std::string* l : {&noDefault, &empty}) {
        exit_action_match match;
        findExitAction(l->data(), (DWORD)l->size() - 1, 7, &match);
        EXPECT_EQ(exitRestart, match.action);
        EXPECT_FALSE(match.fromLine);
        EXPECT_STREQ("", match.line);
    }
}

struct check_case {
    std::vector<std::string> strings;
    const char* problem;  // null: every string is used
};

TEST(ExitActions, StringsThatCannotBeUsedAreLeftOutAndNamed)
{
    const check_case cases[] = {
        {{"3=restart", "default=stop", "0xC0000005=fail"}, NULL},
        {{"3=restrat"}, "the string \"3=restrat\" names no action (restart, stop or fail)"},
        {{"abc=stop"}, "the string \"abc=stop\" names no exit code (decimal, or 0x and hex digits) and is no default"},
        {{"3 restart"}, "the string \"3 restart\" is not of the form code=action"},
        {{"4294967296=stop"},
         "the string \"4294967296=stop\" names no exit code (decimal, or 0x and hex digits) and is no default"},
        {{"0x100000000=stop"},
         "the string \"0x100000000=stop\" names no exit code (decimal, or 0x and hex digits) and is no default"},
        {{"-2147483649=stop"},
         "the string \"-2147483649=stop\" names no exit code (decimal, or 0x and hex digits) and is no default"},
        {{"3=stop", "0x3=fail"}, "the string \"0x3=fail\" repeats the code of an earlier string, which applies"},
        {{"default=stop", "DEFAULT=fail"},
         "the string \"DEFAULT=fail\" repeats the code of an earlier string, which applies"},
        // A string left out does not make a later one for its code a repeat.
        {{"3=maybe", "3=stop", "=stop", "5="},
         "the string \"3=maybe\" names no action (restart, stop or fail), and 2 more strings are left out"},
    };
    for (const check_case& c : cases) {
        std::string list = multiString(c.strings);
        SCOPED_TRACE(c.strings[0]);
        char problem[256];
        bool usable = checkExitActions(list.data(), (DWORD)list.size() - 1, problem, sizeof(problem));
        EXPECT_EQ(c.problem == NULL, usable);
        EXPECT_STREQ(c.problem != NULL ? c.problem : "", problem);
    }

    // What is left out is not used: 3 gets the string after the bad one.
    std::string list = multiString({"3=maybe", "3=stop"});
    exit_action_match match;
    findExitAction(list.data(), (DWORD)list.size() - 1, 3, &match);
    EXPECT_EQ(exitStop, match.action);
    EXPECT_STREQ("3=stop", match.line);
}

}  // namespace
