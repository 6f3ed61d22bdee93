// Winsock first: windows.h must not pull in the old winsock.h before it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "win32Calls.h"

// kernel32's export of name, or NULL.
static FARPROC kernelCall(const char* name)
{
    return GetProcAddress(GetModuleHandleA("kernel32.dll"), name);
}

// The namespace calls, looked up at each call; a system without one fails
// with ERROR_CALL_NOT_IMPLEMENTED.
#define RUNTIME_CALL(result, name, failed, params, args)                  \
    static result WINAPI runtime##name params                              \
    {                                                                      \
        typedef result(WINAPI * call_type) params;                         \
        call_type call = (call_type)(void (*)(void))kernelCall(#name);     \
        if (call == NULL) {                                                \
            SetLastError(ERROR_CALL_NOT_IMPLEMENTED);                      \
            return failed;                                                 \
        }                                                                  \
        return call args;                                                  \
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
    call_type call = (call_type)(void (*)(void))kernelCall("DeleteBoundaryDescriptor");
    if (call != NULL) {
        call(boundary);
    }
}

static const win32_calls realCalls = {
    CreateProcessA, ResumeThread, CreateJobObjectA, AssignProcessToJobObject, UpdateProcThreadAttribute,
    CreatePipe,     CreateThread,     DuplicateHandle,
    CreateFileA,    WriteFile,    FlushFileBuffers, CreateDirectoryA,
    getaddrinfo,    WSASocketW,
    IsWow64Process, GetProcAddress, CreateRemoteThread,
    SetFileInformationByHandle,   GetFileInformationByHandle,   CreateMutexA,
    runtimeCreateBoundaryDescriptorW, runtimeAddSIDToBoundaryDescriptor, runtimeAddIntegrityLabelToBoundaryDescriptor,
    runtimeDeleteBoundaryDescriptor, runtimeCreatePrivateNamespaceW, runtimeOpenPrivateNamespaceW,
    QueryServiceStatusEx,
};

win32_calls win32 = realCalls;

void resetWin32Calls()
{
    win32 = realCalls;
}
