// Winsock first: windows.h must not pull in the old winsock.h before it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "win32Calls.h"

static const win32_calls realCalls = {
    CreateProcessA, ResumeThread, CreateJobObjectA, AssignProcessToJobObject, UpdateProcThreadAttribute,
    CreatePipe,     CreateThread,
    CreateFileA,    WriteFile,    FlushFileBuffers, CreateDirectoryA,
    getaddrinfo,    WSASocketW,
    IsWow64Process, GetProcAddress, CreateRemoteThread,
    SetFileInformationByHandle,   GetFileInformationByHandle,   CreateMutexA,
    QueryServiceStatusEx,
};

win32_calls win32 = realCalls;

void resetWin32Calls()
{
    win32 = realCalls;
}
