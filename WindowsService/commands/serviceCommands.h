#pragma once
// -start, -stop, -remove and -status.

#include <windows.h>

// True with the current state when the service exists and answered.
bool queryServiceState(DWORD* state);

int startServiceAndWait();
int stopService();
int removeService();
int printServiceStatus();

void stopServiceAndWait(SC_HANDLE manager, SC_HANDLE service, bool printErrors);
