#pragma once
// A clean stop when Windows shuts down: the service asks to be told before
// the shutdown proper (SERVICE_CONTROL_PRESHUTDOWN), which then waits for its
// stop up to the pre-shutdown timeout set here.

#include <windows.h>

// Reads PreShutdown (absent or non-zero: on) and, when on, has the stop
// accepted as a pre-shutdown too and raises the service's pre-shutdown
// timeout to the longest a stop can take (longestStopMs); a longer timeout
// the administrator set stays. A timeout that cannot be read or set is
// reported (MSG_CALL_FAILED as a warning) and changes nothing else.
void configurePreShutdown();
