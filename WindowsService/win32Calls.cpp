#include "win32Calls.h"

static const win32_calls realCalls = {
    CreateProcessA, ResumeThread, CreateJobObjectA, AssignProcessToJobObject,
    CreatePipe,     CreateThread,
    CreateFileA,    WriteFile,    FlushFileBuffers, CreateDirectoryA,
    SetFileInformationByHandle,   GetFileInformationByHandle,   CreateMutexA,
};

win32_calls win32 = realCalls;

void resetWin32Calls()
{
    win32 = realCalls;
}
