#pragma once
// What the service does when the server ends on its own after its start,
// by the ExitActions setting as it stands at that moment (restart, the
// service's stop, or its failure). The fixed meanings of the launcher's
// exit codes, NoRestart and a stop under way come first: they are the
// loop's.

#include <windows.h>

#include "settings/exitActions.h"

// The action for exitCode. A value that cannot be used as it stands is
// reported once until it changes: strings left out (MSG_EXIT_ACTIONS_IGNORED),
// or a value of another type or too large (MSG_SETTING_INVALID, and it is
// read as absent: restart).
void exitActionFor(DWORD exitCode, exit_action_match* match);

// Reads the setting for its report alone: at the start, so that a mistake
// shows before the server first ends.
void checkExitActionsSetting();

// Test seam: forgets what was reported.
void resetExitPolicyReports();
