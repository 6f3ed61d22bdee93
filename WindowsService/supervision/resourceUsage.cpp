#include "resourceUsage.h"

#include <stdlib.h>

#include "platform/handles.h"
#include "platform/win32Calls.h"

// The job's list of process ids, room for this many without an allocation;
// a larger tree is listed again in a buffer of its size.
static const DWORD listedOnStack = 64;
// A tree that grows while it is listed is listed again, a few times.
static const int listAttempts = 3;

struct process_id_list {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR room[listedOnStack - 1];
};

// Adds one process's counters. False with the failed call when a counter
// cannot be read.
static bool measureProcess(HANDLE process, bool privateBytes, bool handles, resource_usage* usage,
                           const char** failedCall)
{
    if (privateBytes) {
        // The commit charge: PagefileUsage, which Windows documents as the
        // same as PROCESS_MEMORY_COUNTERS_EX's PrivateUsage. Wine fills only
        // PagefileUsage (with the process's anonymous memory in use).
        PROCESS_MEMORY_COUNTERS counters;
        ZeroMemory(&counters, sizeof(counters));
        counters.cb = sizeof(counters);
        if (!win32.GetProcessMemoryInfo(process, &counters, sizeof(counters))) {
            *failedCall = "GetProcessMemoryInfo";
            return false;
        }
        usage->privateBytes += counters.PagefileUsage;
    }
    if (handles) {
        DWORD count = 0;
        if (!win32.GetProcessHandleCount(process, &count)) {
            *failedCall = "GetProcessHandleCount";
            return false;
        }
        usage->handles += count;
    }
    usage->processes++;
    return true;
}

// One process of the job by its id: opened for the look, and taken only
// when it is still in the job (an id freed by a process that ended may
// already name another). A process that is gone is skipped.
static bool measureListed(HANDLE job, DWORD processId, bool privateBytes, bool handles, resource_usage* usage,
                          const char** failedCall)
{
    // Windows lets IsProcessInJob do with PROCESS_QUERY_LIMITED_INFORMATION;
    // Wine asks for PROCESS_QUERY_INFORMATION, which Windows grants
    // wherever it grants the limited right to a process of the server's.
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
    if (process == NULL) {
        if (GetLastError() == ERROR_INVALID_PARAMETER) {
            return true;  // it ended after the list was made
        }
        *failedCall = "OpenProcess";
        return false;
    }
    BOOL inJob = FALSE;
    bool measured = true;
    if (!IsProcessInJob(process, job, &inJob)) {
        *failedCall = "IsProcessInJob";
        measured = false;
    } else if (inJob) {
        measured = measureProcess(process, privateBytes, handles, usage, failedCall);
    }
    DWORD error = GetLastError();
    CloseHandle(process);
    SetLastError(error);
    return measured;
}

// The ids of the job's processes, in *list (the caller frees it when it is
// not the one on the stack). False with the error as the last error.
static bool listJob(HANDLE job, process_id_list* onStack, JOBOBJECT_BASIC_PROCESS_ID_LIST** list)
{
    *list = &onStack->list;
    DWORD room = listedOnStack;
    for (int attempt = 0; attempt < listAttempts; attempt++) {
        DWORD size = sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + (room - 1) * sizeof(ULONG_PTR);
        if (QueryInformationJobObject(job, JobObjectBasicProcessIdList, *list, size, NULL)) {
            return true;
        }
        if (GetLastError() != ERROR_MORE_DATA) {
            return false;
        }
        room = (*list)->NumberOfAssignedProcesses + 16;
        if (*list != &onStack->list) {
            free(*list);
        }
        *list = (JOBOBJECT_BASIC_PROCESS_ID_LIST*)malloc(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) +
                                                          (room - 1) * sizeof(ULONG_PTR));
        if (*list == NULL) {
            *list = &onStack->list;
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
    }
    SetLastError(ERROR_MORE_DATA);
    return false;
}

bool measureServer(const launcher_process* server, bool privateBytes, bool handles, resource_usage* usage,
                   const char** failedCall)
{
    ZeroMemory(usage, sizeof(*usage));
    *failedCall = NULL;
    if (!isOpenHandle(server->job)) {
        return measureProcess(server->process, privateBytes, handles, usage, failedCall);
    }
    usage->wholeJob = true;
    process_id_list onStack;
    JOBOBJECT_BASIC_PROCESS_ID_LIST* list = NULL;
    bool measured = listJob(server->job, &onStack, &list);
    if (!measured) {
        *failedCall = "QueryInformationJobObject";
    }
    for (DWORD i = 0; measured && i < list->NumberOfProcessIdsInList; i++) {
        DWORD processId = (DWORD)list->ProcessIdList[i];
        // The launcher's own handle needs no opening.
        measured = processId == server->processId && isOpenHandle(server->process)
                       ? measureProcess(server->process, privateBytes, handles, usage, failedCall)
                       : measureListed(server->job, processId, privateBytes, handles, usage, failedCall);
    }
    DWORD error = GetLastError();
    if (list != &onStack.list) {
        free(list);
    }
    if (!measured) {
        ZeroMemory(usage, sizeof(*usage));
        SetLastError(error);
    }
    return measured;
}
