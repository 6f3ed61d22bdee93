#pragma once
// A clean stop when Windows shuts down: the service asks to be told before
// the shutdown proper (SERVICE_CONTROL_PRESHUTDOWN), which then waits for its
// stop up to the pre-shutdown timeout set here.

#include <windows.h>

// Added to StopTimeout for the pre-shutdown timeout: the terminations (up to
// 10 s each for the server and the stop command) and the log writers' last
// copy (up to 30 s) that follow the stop budget.
const DWORD preShutdownMarginMs = 60000;

// Reads PreShutdown (REG_DWORD; absent or non-zero: on) into
// serviceContext.preShutdownAccepted and, when on, sets the service's
// pre-shutdown timeout to StopTimeout + preShutdownMarginMs. A timeout that
// cannot be set is reported once (MSG_CALL_FAILED as a warning) and changes
// nothing else.
void configurePreShutdown();
