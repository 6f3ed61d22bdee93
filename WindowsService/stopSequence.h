#pragma once
// The orderly stop of the server, on a thread of its own.

#include <windows.h>

// Thread body: releases the loop, runs the launcher's stop instance, waits
// within the stop timeout, terminates what is left, ends the log writers and
// makes the final report.
DWORD WINAPI stopThread(LPVOID unused);
