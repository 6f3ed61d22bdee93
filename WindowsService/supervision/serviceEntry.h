#pragma once
// The service's face to the service control manager and, under -console,
// to the console.

#include <windows.h>

void WINAPI serviceMain(DWORD argc, LPSTR* argv);
void runConsole(int argc, char** argv);
DWORD WINAPI serviceCtrlHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);
BOOL WINAPI consoleCtrlHandler(DWORD event);
// The handlers' stop requests go to requestStop (supervisionState.h).
