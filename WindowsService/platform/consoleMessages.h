#pragma once
// Console messages from the program's string table, and system errors.
// Everything goes to standard output.

#include <windows.h>
#include "resourceIds.h"

const int messageBufferSize = 256;

// A new 256-byte buffer holding string table entry id (empty when the entry
// is missing), or null when no memory could be had. The caller frees it.
char* loadMessage(int id);

// Loads entry id and prints it as a printf format with the arguments given.
void printMessage(int id, ...);

// Prints the thread's last error, naming the failed call when callName is
// given, followed by the system's text for it. Returns the code; 0 and
// nothing printed when there is no error.
DWORD printLastError(const char* callName);
