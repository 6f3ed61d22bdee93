#pragma once
// The system calls whose failures matter most, called through one record so
// that a test can make any of them fail. Production code never changes the
// record; it holds the real calls from program start.

#include <windows.h>
#include <psapi.h>

// Winsock's records, named without its headers (windows.h may already have
// pulled in the old winsock.h, which cannot stand beside winsock2.h).
struct addrinfo;
struct _WSAPROTOCOL_INFOW;

struct win32_calls {
    // Launch of the server launcher.
    BOOL(WINAPI* CreateProcessA)(LPCSTR, LPSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID,
                                 LPCSTR, LPSTARTUPINFOA, LPPROCESS_INFORMATION);
    DWORD(WINAPI* ResumeThread)(HANDLE);
    HANDLE(WINAPI* CreateJobObjectA)(LPSECURITY_ATTRIBUTES, LPCSTR);
    BOOL(WINAPI* AssignProcessToJobObject)(HANDLE, HANDLE);
    BOOL(WINAPI* UpdateProcThreadAttribute)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD_PTR, PVOID, SIZE_T, PVOID,
                                            PSIZE_T);

    // Pipes and threads of the capture.
    BOOL(WINAPI* CreatePipe)(PHANDLE, PHANDLE, LPSECURITY_ATTRIBUTES, DWORD);
    HANDLE(WINAPI* CreateThread)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);
    BOOL(WINAPI* DuplicateHandle)(HANDLE, HANDLE, HANDLE, LPHANDLE, DWORD, BOOL, DWORD);
    // The queues' memory, committed as they fill and given back once drained.
    LPVOID(WINAPI* VirtualAlloc)(LPVOID, SIZE_T, DWORD, DWORD);
    BOOL(WINAPI* VirtualFree)(LPVOID, SIZE_T, DWORD);

    // Log files.
    HANDLE(WINAPI* CreateFileA)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
    BOOL(WINAPI* WriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
    BOOL(WINAPI* FlushFileBuffers)(HANDLE);
    BOOL(WINAPI* CreateDirectoryA)(LPCSTR, LPSECURITY_ATTRIBUTES);

    // Health probes: name resolution and their sockets (a SOCKET is a UINT_PTR).
    int(WINAPI* getaddrinfo)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    UINT_PTR(WINAPI* WSASocketW)(int, int, int, struct _WSAPROTOCOL_INFOW*, unsigned int, DWORD);

    // Thread dumps: the console control routine, and a thread of the server's
    // that runs it, once the server is known to run on the same machine.
    // IsWow64Process2 (Windows 10 1709 on) and GetProcessInformation
    // (Windows 8 on; its ProcessMachineTypeInfo, Windows 11 on) are looked up
    // at run time: where the system has none, they fail with
    // ERROR_PROC_NOT_FOUND.
    BOOL(WINAPI* IsWow64Process)(HANDLE, PBOOL);
    BOOL(WINAPI* IsWow64Process2)(HANDLE, USHORT*, USHORT*);
    BOOL(WINAPI* GetProcessInformation)(HANDLE, int, LPVOID, DWORD);
    FARPROC(WINAPI* GetProcAddress)(HMODULE, LPCSTR);
    HANDLE(WINAPI* CreateRemoteThread)(HANDLE, LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                                       LPDWORD);

    // Cutting a log back, renaming and deleting log files through a handle.
    BOOL(WINAPI* SetFileInformationByHandle)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
    // What a log file is: a link, a file with more than one name.
    BOOL(WINAPI* GetFileInformationByHandle)(HANDLE, LPBY_HANDLE_FILE_INFORMATION);
    // The lock of a log path.
    HANDLE(WINAPI* CreateMutexA)(LPSECURITY_ATTRIBUTES, BOOL, LPCSTR);
    // Its private namespace, looked up when called (no system before Vista
    // has them, and Wine has none: an import would stop the program).
    HANDLE(WINAPI* CreateBoundaryDescriptorW)(LPCWSTR, ULONG);
    BOOL(WINAPI* AddSIDToBoundaryDescriptor)(HANDLE*, PSID);
    BOOL(WINAPI* AddIntegrityLabelToBoundaryDescriptor)(HANDLE*, PSID);
    VOID(WINAPI* DeleteBoundaryDescriptor)(HANDLE);
    HANDLE(WINAPI* CreatePrivateNamespaceW)(LPSECURITY_ATTRIBUTES, LPVOID, LPCWSTR);
    HANDLE(WINAPI* OpenPrivateNamespaceW)(LPVOID, LPCWSTR);

    // -query's look at the manager's state (Windows refuses it to a caller
    // the service's access list does not let query, which Wine never does).
    BOOL(WINAPI* QueryServiceStatusEx)(SC_HANDLE, SC_STATUS_TYPE, LPBYTE, DWORD, LPDWORD);

    // The service's key and its Credentials subkey (a LSTATUS, not the last
    // error, says what failed).
    LONG(WINAPI* RegOpenKeyExA)(HKEY, LPCSTR, DWORD, REGSAM, PHKEY);

    // The resource limits' look at the server's processes (Wine counts no
    // handles: GetProcessHandleCount gives 0 there).
    BOOL(WINAPI* GetProcessHandleCount)(HANDLE, PDWORD);
    BOOL(WINAPI* GetProcessMemoryInfo)(HANDLE, PPROCESS_MEMORY_COUNTERS, DWORD);
};

extern win32_calls win32;

// Test seam: puts every entry back to the real call.
void resetWin32Calls();
