#pragma once
// Opening a test's processes by id.

#include <windows.h>

#include <string>

// ASCII letters in lower case: Windows paths compare without case.
inline std::string lowerText(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = (char)(c - 'A' + 'a');
        }
    }
    return text;
}

// The process with the id, opened with the access asked for, only while its
// image path contains imagePart (case-insensitive); NULL otherwise, with
// ERROR_NOT_FOUND as the last error when the id belongs to another image. An id
// read from a file or an earlier listing may since have passed to another
// process of the machine (Wine hands ids out again quickly), and a test must
// never end one of those. The check and the later use go through the same
// handle, so the process cannot change under it.
inline HANDLE openProcessOf(DWORD pid, const char* imagePart, DWORD access)
{
    if (pid == 0) {
        return NULL;
    }
    HANDLE process = OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == NULL) {
        return NULL;
    }
    char path[MAX_PATH * 2];
    DWORD size = sizeof(path);
    if (!QueryFullProcessImageNameA(process, 0, path, &size)) {
        CloseHandle(process);
        return NULL;
    }
    if (lowerText(std::string(path, size)).find(lowerText(imagePart)) == std::string::npos) {
        CloseHandle(process);
        SetLastError(ERROR_NOT_FOUND);
        return NULL;
    }
    return process;
}

// How many handles this process holds. GetProcessHandleCount gives 0 under
// Wine, so every handle value is tried instead: each one that duplicates is
// open. A test program holds a few hundred handles, far below the bound.
inline unsigned long openHandleCount()
{
    HANDLE self = GetCurrentProcess();
    unsigned long count = 0;
    for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
        HANDLE copy = NULL;
        if (DuplicateHandle(self, (HANDLE)value, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
            count++;
            CloseHandle(copy);
        }
    }
    return count;
}
