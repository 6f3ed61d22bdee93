#pragma once
// Makes calls of the controller's fault seam (win32Calls.h) fail: the Nth
// call of one kind, and the ones after it up to a count, fail with a chosen
// error; every other call goes to the real function. A test arms what it
// needs and calls clearWin32Faults when done.

#include <windows.h>

#include <string.h>

#include <initializer_list>

#include "platform/win32Calls.h"

struct call_fault {
    volatile LONG calls;  // counted from 1, also while unarmed
    LONG firstFailing;    // 0: never fails
    LONG failCount;
    DWORD error;
};

// Whether this call fails; sets the last error when it does.
inline bool faultHits(call_fault* fault)
{
    LONG call = InterlockedIncrement(&fault->calls);
    if (fault->firstFailing == 0 || call < fault->firstFailing || call >= fault->firstFailing + fault->failCount) {
        return false;
    }
    SetLastError(fault->error);
    return true;
}

inline call_fault createProcessFault;
inline call_fault resumeThreadFault;
inline call_fault assignProcessFault;
inline call_fault updateAttributeFault;
inline call_fault createPipeFault;
inline call_fault createThreadFault;
inline call_fault duplicateHandleFault;
inline call_fault createFileFault;
inline call_fault writeFileFault;  // counts and fails writes to disk files only
inline call_fault flushFault;
inline call_fault createRemoteThreadFault;
inline call_fault getProcAddressFault;
// GetProcAddress in one module only: kernel32 as Windows 10's, which no
// longer exports CtrlRoutine; kernelbase as Windows 7's, which does not yet.
inline call_fault kernel32ExportFault;
inline call_fault kernelbaseExportFault;
// Not a failure: while it hits, IsWow64Process and IsWow64Process2 say every
// process but this one is a 32-bit process under a 64-bit system.
inline call_fault otherBitnessFault;
// Not 0: the system is an ARM64 one that emulates this program as an x64
// process and runs every other process as this machine (IsWow64Process2 and
// GetProcessInformation say so).
inline USHORT emulatedServerMachine = 0;
inline call_fault renameFault;       // SetFileInformationByHandle with FileRenameInfo
inline call_fault truncateFault;     // SetFileInformationByHandle with FileEndOfFileInfo
inline call_fault deleteFault;       // SetFileInformationByHandle with FileDispositionInfo
// GetFileInformationByHandle: the file is shown as a reparse point.
inline call_fault reparsePointFault;
inline call_fault createMutexFault;
// VirtualAlloc committing memory (a capture queue's room), as on a system
// short of it.
inline call_fault commitFault;
// RegOpenKeyEx of a key named ...\Credentials, as for an account the key's
// access list leaves out: every open, or only one asking for WRITE_DAC (an
// account that may read it but not change its list). Fails with the
// fault's error as the call's result.
inline call_fault credentialsOpenFault;
inline call_fault credentialsWriteDacFault;
// Not a failure: while not 0, GetProcessHandleCount gives every process
// this many handles, as Windows counts them (Wine counts none).
inline volatile DWORD playedHandleCount = 0;
inline call_fault processMemoryFault;  // GetProcessMemoryInfo
// The first failing WriteFile writes this many bytes before it fails.
inline DWORD writeFileFaultWrites = 0;
// The process id of the last process that faultyCreateProcessA created.
inline DWORD lastCreatedProcessId = 0;

inline BOOL WINAPI faultyCreateProcessA(LPCSTR application, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                                        LPSECURITY_ATTRIBUTES threadAttributes, BOOL inherit, DWORD flags,
                                        LPVOID environment, LPCSTR directory, LPSTARTUPINFOA startup,
                                        LPPROCESS_INFORMATION info)
{
    if (faultHits(&createProcessFault)) {
        return FALSE;
    }
    BOOL created = CreateProcessA(application, commandLine, processAttributes, threadAttributes, inherit, flags,
                                  environment, directory, startup, info);
    if (created) {
        lastCreatedProcessId = info->dwProcessId;
    }
    return created;
}

inline DWORD WINAPI faultyResumeThread(HANDLE thread)
{
    return faultHits(&resumeThreadFault) ? (DWORD)-1 : ResumeThread(thread);
}

inline BOOL WINAPI faultyAssignProcessToJobObject(HANDLE job, HANDLE process)
{
    return faultHits(&assignProcessFault) ? FALSE : AssignProcessToJobObject(job, process);
}

inline BOOL WINAPI faultyUpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, DWORD_PTR attribute,
                                                    PVOID value, SIZE_T size, PVOID previous, PSIZE_T returned)
{
    return faultHits(&updateAttributeFault)
               ? FALSE
               : UpdateProcThreadAttribute(list, flags, attribute, value, size, previous, returned);
}

inline BOOL WINAPI faultyCreatePipe(PHANDLE readEnd, PHANDLE writeEnd, LPSECURITY_ATTRIBUTES attributes, DWORD size)
{
    return faultHits(&createPipeFault) ? FALSE : CreatePipe(readEnd, writeEnd, attributes, size);
}

inline HANDLE WINAPI faultyCreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                        LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags, LPDWORD id)
{
    return faultHits(&createThreadFault) ? NULL : CreateThread(attributes, stackSize, start, parameter, flags, id);
}

inline BOOL WINAPI faultyDuplicateHandle(HANDLE fromProcess, HANDLE handle, HANDLE toProcess, LPHANDLE copy,
                                         DWORD access, BOOL inherit, DWORD options)
{
    return faultHits(&duplicateHandleFault)
               ? FALSE
               : DuplicateHandle(fromProcess, handle, toProcess, copy, access, inherit, options);
}

inline HANDLE WINAPI faultyCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes,
                                      DWORD disposition, DWORD flags, HANDLE templateFile)
{
    if (faultHits(&createFileFault)) {
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileA(name, access, share, attributes, disposition, flags, templateFile);
}

// Pipes are left alone: only the log files are under test.
inline BOOL WINAPI faultyWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped)
{
    if (GetFileType(file) == FILE_TYPE_DISK && faultHits(&writeFileFault)) {
        bool first = writeFileFault.calls == writeFileFault.firstFailing;
        DWORD part = !first ? 0 : writeFileFaultWrites < size ? writeFileFaultWrites : size;
        DWORD error = GetLastError();
        *written = 0;
        if (part > 0) {
            WriteFile(file, data, part, written, overlapped);
        }
        SetLastError(error);
        return FALSE;
    }
    return WriteFile(file, data, size, written, overlapped);
}

inline LPVOID WINAPI faultyVirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protection)
{
    return (type & MEM_COMMIT) != 0 && faultHits(&commitFault) ? NULL : VirtualAlloc(address, size, type, protection);
}

inline BOOL WINAPI faultyFlushFileBuffers(HANDLE file)
{
    return faultHits(&flushFault) ? FALSE : FlushFileBuffers(file);
}

inline BOOL WINAPI faultySetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID data,
                                                    DWORD size)
{
    if ((kind == FileEndOfFileInfo && faultHits(&truncateFault)) || (kind == FileRenameInfo && faultHits(&renameFault)) ||
        (kind == FileDispositionInfo && faultHits(&deleteFault))) {
        return FALSE;
    }
    return SetFileInformationByHandle(file, kind, data, size);
}

// Wine cannot make a symbolic link or a junction: a file of the test is
// shown as one instead.
inline BOOL WINAPI faultyGetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information)
{
    if (!GetFileInformationByHandle(file, information)) {
        return FALSE;
    }
    // Armed with error 0: the call itself succeeds.
    if (faultHits(&reparsePointFault)) {
        information->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    }
    return TRUE;
}

inline LONG WINAPI faultyRegOpenKeyExA(HKEY root, LPCSTR path, DWORD options, REGSAM access, PHKEY key)
{
    static const char suffix[] = "\\Credentials";
    size_t length = strlen(path);
    bool credentials = length >= sizeof(suffix) - 1 && _stricmp(path + length - (sizeof(suffix) - 1), suffix) == 0;
    if (credentials && (faultHits(&credentialsOpenFault) ||
                        ((access & WRITE_DAC) != 0 && faultHits(&credentialsWriteDacFault)))) {
        return (LONG)GetLastError();
    }
    return RegOpenKeyExA(root, path, options, access, key);
}

inline HANDLE WINAPI faultyCreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL owned, LPCSTR name)
{
    return faultHits(&createMutexFault) ? NULL : CreateMutexA(attributes, owned, name);
}

inline HANDLE WINAPI faultyCreateRemoteThread(HANDLE process, LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                              LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags, LPDWORD id)
{
    return faultHits(&createRemoteThreadFault)
               ? NULL
               : CreateRemoteThread(process, attributes, stackSize, start, parameter, flags, id);
}

inline FARPROC WINAPI faultyGetProcAddress(HMODULE module, LPCSTR name)
{
    if (faultHits(&getProcAddressFault) ||
        (module == GetModuleHandleA("kernel32.dll") && faultHits(&kernel32ExportFault)) ||
        (module == GetModuleHandleA("kernelbase.dll") && faultHits(&kernelbaseExportFault))) {
        return NULL;
    }
    return GetProcAddress(module, name);
}

inline bool isThisProcess(HANDLE process)
{
    return process == GetCurrentProcess() || GetProcessId(process) == GetCurrentProcessId();
}

inline BOOL WINAPI faultyIsWow64Process(HANDLE process, PBOOL wow64)
{
    if (faultHits(&otherBitnessFault)) {
        *wow64 = !isThisProcess(process);
        return TRUE;
    }
    return IsWow64Process(process, wow64);
}

inline BOOL WINAPI faultyIsWow64Process2(HANDLE process, USHORT* processMachine, USHORT* nativeMachine)
{
    USHORT native = IMAGE_FILE_MACHINE_AMD64;
    *processMachine = IMAGE_FILE_MACHINE_UNKNOWN;
    if (faultHits(&otherBitnessFault)) {
        *processMachine = isThisProcess(process) ? IMAGE_FILE_MACHINE_UNKNOWN : IMAGE_FILE_MACHINE_I386;
    } else if (emulatedServerMachine != 0) {
        native = IMAGE_FILE_MACHINE_ARM64;
    } else {
        typedef BOOL(WINAPI * is_wow64_process2)(HANDLE, USHORT*, USHORT*);
        is_wow64_process2 real =
            (is_wow64_process2)(void (*)(void))GetProcAddress(GetModuleHandleA("kernel32.dll"), "IsWow64Process2");
        if (real == NULL) {
            SetLastError(ERROR_PROC_NOT_FOUND);
            return FALSE;
        }
        return real(process, processMachine, nativeMachine);
    }
    if (nativeMachine != NULL) {
        *nativeMachine = native;
    }
    return TRUE;
}

// Only ProcessMachineTypeInfo, and only while an ARM64 system is played:
// Wine has no GetProcessInformation.
inline BOOL WINAPI faultyGetProcessInformation(HANDLE process, int, LPVOID information, DWORD size)
{
    if (emulatedServerMachine == 0 || size < 2 * sizeof(USHORT)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    ZeroMemory(information, size);
    *(USHORT*)information = isThisProcess(process) ? IMAGE_FILE_MACHINE_AMD64 : emulatedServerMachine;
    return TRUE;
}

inline BOOL WINAPI faultyGetProcessHandleCount(HANDLE process, PDWORD count)
{
    if (!GetProcessHandleCount(process, count)) {
        return FALSE;
    }
    if (playedHandleCount != 0) {
        *count = playedHandleCount;
    }
    return TRUE;
}

inline BOOL WINAPI faultyGetProcessMemoryInfo(HANDLE process, PPROCESS_MEMORY_COUNTERS counters, DWORD size)
{
    return faultHits(&processMemoryFault) ? FALSE : GetProcessMemoryInfo(process, counters, size);
}

// A resolver that never answers (for win32.getaddrinfo): every lookup
// blocks until the test sets resolverRelease, a manual-reset event of its
// own, and then finds nothing.
inline HANDLE resolverRelease = NULL;
inline volatile LONG lookupsBegun = 0;

inline int WINAPI resolverThatNeverAnswers(const char*, const char*, const struct addrinfo*, struct addrinfo** found)
{
    InterlockedIncrement(&lookupsBegun);
    WaitForSingleObject(resolverRelease, INFINITE);
    *found = NULL;
    return WSAHOST_NOT_FOUND;
}

// Arms fault: calls first .. first + count - 1 from now on fail with error.
inline void armFault(call_fault* fault, LONG first, LONG count, DWORD error)
{
    fault->calls = 0;
    fault->firstFailing = first;
    fault->failCount = count;
    fault->error = error;
}

// Routes the seam's calls above through the faults, all unarmed.
inline void installWin32Faults()
{
    for (call_fault* fault : {&createProcessFault, &resumeThreadFault, &assignProcessFault, &updateAttributeFault,
                              &createPipeFault, &createThreadFault, &duplicateHandleFault, &createFileFault, &writeFileFault, &flushFault,
                              &renameFault, &truncateFault, &deleteFault, &createMutexFault, &commitFault, &reparsePointFault,
                              &createRemoteThreadFault, &getProcAddressFault, &kernel32ExportFault,
                              &kernelbaseExportFault, &otherBitnessFault, &credentialsOpenFault,
                              &credentialsWriteDacFault, &processMemoryFault}) {
        armFault(fault, 0, 0, 0);
    }
    writeFileFaultWrites = 0;
    emulatedServerMachine = 0;
    playedHandleCount = 0;
    win32.CreateProcessA = faultyCreateProcessA;
    win32.ResumeThread = faultyResumeThread;
    win32.AssignProcessToJobObject = faultyAssignProcessToJobObject;
    win32.UpdateProcThreadAttribute = faultyUpdateProcThreadAttribute;
    win32.CreatePipe = faultyCreatePipe;
    win32.CreateThread = faultyCreateThread;
    win32.DuplicateHandle = faultyDuplicateHandle;
    win32.CreateFileA = faultyCreateFileA;
    win32.WriteFile = faultyWriteFile;
    win32.FlushFileBuffers = faultyFlushFileBuffers;
    win32.VirtualAlloc = faultyVirtualAlloc;
    win32.CreateRemoteThread = faultyCreateRemoteThread;
    win32.GetProcAddress = faultyGetProcAddress;
    win32.IsWow64Process = faultyIsWow64Process;
    win32.IsWow64Process2 = faultyIsWow64Process2;
    win32.GetProcessInformation = faultyGetProcessInformation;
    win32.GetFileInformationByHandle = faultyGetFileInformationByHandle;
    win32.SetFileInformationByHandle = faultySetFileInformationByHandle;
    win32.CreateMutexA = faultyCreateMutexA;
    win32.RegOpenKeyExA = faultyRegOpenKeyExA;
    win32.GetProcessHandleCount = faultyGetProcessHandleCount;
    win32.GetProcessMemoryInfo = faultyGetProcessMemoryInfo;
}

inline void clearWin32Faults()
{
    resetWin32Calls();
}
