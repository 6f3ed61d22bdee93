#pragma once
// -start, -stop, -remove and -status.

#include <windows.h>

// True with the current state when the service exists and answered.
bool queryServiceState(DWORD* state);

// Looks the service in serviceName up (key or display name) with the least
// access, so that any user may: true with serviceName holding the key name
// and displayName the display name; false with the failed call's name in
// *failedCall and its error as the last error (ERROR_SERVICE_DOES_NOT_EXIST:
// no such service).
bool lookUpService(const char** failedCall);

// The look-up for the setting commands: false, printed, when the service
// cannot be found ("Error: service <name as typed> does not exist") or the
// manager refused (the failed call's lines).
bool lookUpServiceForSettings();

int startServiceAndWait();
int stopService();
int removeService();
int printServiceStatus();

void stopServiceAndWait(SC_HANDLE manager, SC_HANDLE service, bool printErrors);
