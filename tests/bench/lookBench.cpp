// lookbench.exe: what one look of the resource limits costs, for
// scripts/bench-supervision.sh. It runs a program of the caller's (the
// sample launcher, as the service would) in a job of its own, as the launch
// does, and takes <count> looks at its private bytes and handles.
//
//   lookbench <program> <count>   prints the looks' CPU time (user and
//                                 kernel, of this thread) per look in µs,
//                                 the wall time per look in µs, and what
//                                 the last look measured

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "supervision/resourceUsage.h"

namespace {

ULONGLONG threadCpu100ns()
{
    FILETIME created, exited, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    return (((ULONGLONG)kernel.dwHighDateTime << 32) | kernel.dwLowDateTime) +
           (((ULONGLONG)user.dwHighDateTime << 32) | user.dwLowDateTime);
}

int fail(const char* what)
{
    fprintf(stderr, "lookbench: %s failed with error %lu\n", what, GetLastError());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: lookbench <program> <count>\n");
        return 1;
    }
    int count = atoi(argv[2]);
    launcher_process server;
    server.job = CreateJobObjectA(NULL, NULL);
    if (server.job == NULL) {
        return fail("CreateJobObject");
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(server.job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
    char commandLine[MAX_PATH + 64];
    snprintf(commandLine, sizeof(commandLine), "\"%s\" -instance lookbench", argv[1]);
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION launched;
    if (!CreateProcessA(NULL, commandLine, NULL, NULL, FALSE, CREATE_SUSPENDED | CREATE_NO_WINDOW, NULL, NULL,
                        &startup, &launched)) {
        return fail("CreateProcess");
    }
    if (!AssignProcessToJobObject(server.job, launched.hProcess)) {
        return fail("AssignProcessToJobObject");
    }
    ResumeThread(launched.hThread);
    server.process = launched.hProcess;
    server.thread = launched.hThread;
    server.processId = launched.dwProcessId;
    server.threadId = launched.dwThreadId;
    Sleep(1000);

    resource_usage usage = {};
    const char* failedCall = NULL;
    ULONGLONG cpuBefore = threadCpu100ns();
    ULONGLONG wallBefore = GetTickCount64();
    for (int i = 0; i < count; i++) {
        if (!measureServer(&server, true, true, &usage, &failedCall)) {
            return fail(failedCall);
        }
    }
    double cpuUs = (double)(threadCpu100ns() - cpuBefore) / 10.0 / count;
    double wallUs = (double)(GetTickCount64() - wallBefore) * 1000.0 / count;
    printf("%.1f %.1f %llu %lu\n", cpuUs, wallUs, usage.privateBytes, (unsigned long)usage.processes);
    TerminateJobObject(server.job, 0);
    return 0;
}
