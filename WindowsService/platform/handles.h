#pragma once
// Handles held in records and fields: INVALID_HANDLE_VALUE says "none",
// whatever the call that made the handle returns on failure.

#include <windows.h>

// Whether the value names a handle (neither null nor the invalid value).
bool isOpenHandle(HANDLE handle);

// Closes what the field holds, if anything, and leaves it "none".
void closeHandle(HANDLE* field);

// The value a creating call returned, as a field holds it: a null result
// becomes "none".
HANDLE heldHandle(HANDLE created);

// A copy of one of this process's handles that a launched process can
// inherit (the handle itself need not be inheritable), or "none".
HANDLE inheritableCopy(HANDLE handle);
