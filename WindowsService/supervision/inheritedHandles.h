#pragma once
// The handles a launch hands on to the launcher, and no others: its three
// standard handles and, for the start instance, the start event. Whatever
// else the controller holds at that moment (a probe's socket, a log file, a
// pipe of the other stream) stays with the controller, however it was made.

#include <windows.h>

struct inherited_handles {
    HANDLE handles[4];
    DWORD count;
    HANDLE startEvent;  // our own handle of the start event, opened for the launch
    LPPROC_THREAD_ATTRIBUTE_LIST attributes;
};

// Lists the standard handles of startupInfo (or, when it names none, the
// controller's own that can be handed on: under -console the launcher
// keeps the console) and the start event of that name, when there is one,
// and attaches the list to startupInfo. False, with the failed call's name,
// when the list cannot be made: a launch without it would hand on
// everything.
bool listInheritedHandles(STARTUPINFOEXA* startupInfo, const char* startEventName, inherited_handles* inherited,
                          const char** failedCall);

// Frees what listInheritedHandles made.
void releaseInheritedHandles(inherited_handles* inherited);
