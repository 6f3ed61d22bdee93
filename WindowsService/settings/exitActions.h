#pragma once
// The ExitActions setting: what an exit code of the server after its start
// means to the service, one REG_MULTI_SZ string a rule, "code=action" or
// "default=action". Codes are decimal (a negative one stands for its 32-bit
// two's complement, as some tools print exit codes) or 0x hex, compared as
// unsigned 32-bit numbers, so NTSTATUS codes such as 0xC0000005 work.
// Actions: restart, stop, fail, in any case; spaces around the parts are
// allowed. A string that cannot be read is left out, and so is one that
// repeats the code (or the default) of an earlier one: the first applies.

#include <windows.h>

#include <stddef.h>

enum exit_action { exitRestart, exitStop, exitFail };

// The action as the setting spells it.
const char* exitActionName(exit_action action);

// The action a code gets, and from which string.
struct exit_action_match {
    exit_action action;
    bool fromLine;  // false: no string names the code and none is a default, so restart
    char line[64];  // the string that applies, as written (its first 60 characters); empty without one
};

// The action for code under list: size bytes of strings, each ended by a
// NUL, the list by an empty string or the size (a NUL must follow the
// last byte).
void findExitAction(const char* list, DWORD size, DWORD code, exit_action_match* match);

// Whether every string of list is used as it stands; false with the first
// string left out and why (and how many more are) in problem.
bool checkExitActions(const char* list, DWORD size, char* problem, size_t problemSize);
