#pragma once
// -install, and finding a service by key name or display name.

#include <windows.h>

// -install: creates the service entry running this program and registers
// its event source. 0 once the entry exists, 1 otherwise.
int installService();

// Sets the description where the system supports it; failures are silent.
void setServiceDescription(SC_HANDLE service, const char* description);

// Writes EventMessageFile and TypesSupported for the source name.
bool registerEventSource(const char* name);

// Opens name as a key name, else as a display name. On success serviceName
// holds the key name and displayName the display name; null otherwise, with
// the last error of the call that failed.
SC_HANDLE openServiceByName(SC_HANDLE manager, const char* name);
// The same with the access given (the commands that only look ask for
// little, so that any user may run them).
SC_HANDLE openServiceByNameWithAccess(SC_HANDLE manager, const char* name, DWORD access);
