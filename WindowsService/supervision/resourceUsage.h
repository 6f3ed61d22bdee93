#pragma once
// What the server's process tree holds: its private bytes and its handles,
// summed over the processes of the launch's job (the launcher and all it
// started), or of the launcher alone where the launch has no job
// (KillProcessTree 0, or a job that could not be made). Cheap enough for a
// look every few seconds: one list of the job's processes, and for each a
// handle opened for the look and one or two counters read.

#include <windows.h>

#include "serverLaunch.h"

struct resource_usage {
    ULONGLONG privateBytes;  // committed memory no other process shares (the commit charge)
    ULONGLONG handles;
    DWORD processes;         // how many were measured
    bool wholeJob;           // false: the launcher alone
};

// Measures what is asked for of server's processes. A process that ends
// while it is measured is left out. False, with the failed call's name in
// *failedCall and its error as the last error, when the look could not be
// taken whole (usage then holds nothing).
bool measureServer(const launcher_process* server, bool privateBytes, bool handles, resource_usage* usage,
                   const char** failedCall);
