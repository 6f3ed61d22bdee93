#pragma once
// Events in the Application log under the service's own name. The
// identifiers (MSG_...) come from the message file's header; the texts live
// in orvasvcmsg.dll. Nothing is written in console mode.

#include <windows.h>
#include "orvasvcmsg.h"

const WORD maxEventStrings = 10;

// Raises event eventId with count insertion strings (const char*, null
// allowed) following. At most ten are used; a null string is written as
// "Not Specified". count is a 16-bit number; it is passed as an int because
// the last named parameter before "..." must not be one that is promoted.
void reportEvent(WORD eventType, DWORD eventId, int count, ...);

// Room for a system error text; a longer one is given by its code.
const size_t systemErrorTextSize = 512;

// The system's text for errorCode in out (size bytes); without one (or when
// it does not fit), the code in decimal, and false.
bool systemErrorText(DWORD errorCode, char* out, size_t size);

// Raises MSG_CALL_FAILED with the call's name and the system's text for
// errorCode (or the code in decimal when the system has none).
void reportError(WORD eventType, const char* callName, DWORD errorCode);

// Test seam: when set, sees every event as it would be written, also in
// console mode, before it goes to the event log.
typedef void (*event_observer)(WORD eventType, DWORD eventId, WORD count, const char* const* strings);
extern event_observer eventObserver;
