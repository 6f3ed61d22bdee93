#pragma once
// The orderly stop of the server, on a thread of its own.

#include <windows.h>

#include "serverLaunch.h"

// Thread body: releases the loop, runs the launcher's stop instance, waits
// within the stop timeout, terminates what is left, ends the log writers and
// makes the final report.
DWORD WINAPI stopThread(LPVOID unused);

// Stops a hung server the way a stop would, without ending the service: the
// launcher's stop instance, a wait within the stop timeout (reporting
// SERVICE_START_PENDING, which accepts a stop, with a new check-point each
// slice), then termination of what is left, the stop command included. The
// loop calls it with the server it watches. False when a stop of the service
// began meanwhile: the stop sequence has the server from then on.
bool stopHungServer(const server_process* server);
