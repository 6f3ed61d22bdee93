// Winsock first: windows.h must not pull in the old winsock.h before it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "win32Calls.h"

// A call of kernel32's that older systems lack, found on first use.
static FARPROC kernel32Export(const char* name)
{
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    return kernel != NULL ? GetProcAddress(kernel, name) : NULL;
}

// The namespace calls, looked up at each call; a system without one fails
// with ERROR_CALL_NOT_IMPLEMENTED.
#define RUNTIME_CALL(result, name, failed, params, args)                      \
    static result WINAPI runtime##name params                                 \
    {                                                                         \
        typedef result(WINAPI * call_type) params;                            \
        call_type call = (call_type)(void (*)(void))kernel32Export(#name);    \
        if (call == NULL) {                                                   \
            SetLastError(ERROR_CALL_NOT_IMPLEMENTED);                         \
            return failed;                                                    \
        }                                                                     \
        return call args;                                                     \
    }

RUNTIME_CALL(HANDLE, CreateBoundaryDescriptorW, NULL, (LPCWSTR name, ULONG flags), (name, flags))
RUNTIME_CALL(BOOL, AddSIDToBoundaryDescriptor, FALSE, (HANDLE * boundary, PSID sid), (boundary, sid))
RUNTIME_CALL(BOOL, AddIntegrityLabelToBoundaryDescriptor, FALSE, (HANDLE * boundary, PSID label), (boundary, label))
RUNTIME_CALL(HANDLE, CreatePrivateNamespaceW, NULL,
             (LPSECURITY_ATTRIBUTES security, LPVOID boundary, LPCWSTR alias), (security, boundary, alias))
RUNTIME_CALL(HANDLE, OpenPrivateNamespaceW, NULL, (LPVOID boundary, LPCWSTR alias), (boundary, alias))

static VOID WINAPI runtimeDeleteBoundaryDescriptor(HANDLE boundary)
{
    typedef VOID(WINAPI * call_type)(HANDLE);
    call_type call = (call_type)(void (*)(void))kernel32Export("DeleteBoundaryDescriptor");
    if (call != NULL) {
        call(boundary);
    }
}

typedef BOOL(WINAPI* is_wow64_process2)(HANDLE, USHORT*, USHORT*);
typedef BOOL(WINAPI* get_process_information)(HANDLE, int, LPVOID, DWORD);

static BOOL WINAPI lookedUpIsWow64Process2(HANDLE process, USHORT* processMachine, USHORT* nativeMachine)
{
    // Through void (*)(void), the one function type that casts to any other
    // without a word: FARPROC names no parameters.
    static const is_wow64_process2 call = (is_wow64_process2)(void (*)(void))kernel32Export("IsWow64Process2");
    if (call == NULL) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return call(process, processMachine, nativeMachine);
}

static BOOL WINAPI lookedUpGetProcessInformation(HANDLE process, int kind, LPVOID information, DWORD size)
{
    static const get_process_information call =
        (get_process_information)(void (*)(void))kernel32Export("GetProcessInformation");
    if (call == NULL) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return call(process, kind, information, size);
}

static const win32_calls realCalls = {
    CreateProcessA, ResumeThread, CreateJobObjectA, AssignProcessToJobObject, UpdateProcThreadAttribute,
    CreatePipe,     CreateThread,     DuplicateHandle, VirtualAlloc, VirtualFree,
    CreateFileA,    WriteFile,    FlushFileBuffers, CreateDirectoryA,
    getaddrinfo,    WSASocketW,
    IsWow64Process, lookedUpIsWow64Process2, lookedUpGetProcessInformation, GetProcAddress, CreateRemoteThread,
    SetFileInformationByHandle,   GetFileInformationByHandle,   CreateMutexA,
    runtimeCreateBoundaryDescriptorW, runtimeAddSIDToBoundaryDescriptor, runtimeAddIntegrityLabelToBoundaryDescriptor,
    runtimeDeleteBoundaryDescriptor, runtimeCreatePrivateNamespaceW, runtimeOpenPrivateNamespaceW,
    QueryServiceStatusEx,
    RegOpenKeyExA,
    GetProcessHandleCount, GetProcessMemoryInfo,
};

win32_calls win32 = realCalls;

void resetWin32Calls()
{
    win32 = realCalls;
}
