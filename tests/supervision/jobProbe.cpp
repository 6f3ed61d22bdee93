// jobprobe.exe: the tests' eyes and hands on Windows processes.
//
//   jobprobe list <path part>   one line "pid parent-pid image-path" for each
//                               running process whose image path contains the
//                               part (case-insensitive); exit 0
//   jobprobe terminate <pid> <path part>
//                               TerminateProcess with exit code 1 when the
//                               process's image path contains the part (the
//                               id may have passed to another process since
//                               it was listed); exit 0 when it was done
//   jobprobe sleep              sleeps until killed
//   jobprobe escape <file> ...  run as a server launcher (controller
//                               jobprobesvc.exe): tries to leave its job and
//                               to make a job of its own, starts a sleeping
//                               child, writes what happened to the file and
//                               sleeps until killed

#include <windows.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "testProcesses.h"

namespace {

bool stillRunning(DWORD pid, std::string* image)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
    if (process == NULL) {
        return false;
    }
    char path[MAX_PATH * 2];
    DWORD size = sizeof(path);
    bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT &&
                   QueryFullProcessImageNameA(process, 0, path, &size);
    if (running) {
        image->assign(path, size);
    }
    CloseHandle(process);
    return running;
}

int list(const char* pathPart)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "jobprobe: CreateToolhelp32Snapshot failed with %lu\n", GetLastError());
        return 2;
    }
    std::string wanted = lowerText(pathPart);
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        std::string image;
        if (stillRunning(entry.th32ProcessID, &image) && lowerText(image).find(wanted) != std::string::npos) {
            printf("%lu %lu %s\n", entry.th32ProcessID, entry.th32ParentProcessID, image.c_str());
        }
    }
    CloseHandle(snapshot);
    return 0;
}

int terminate(DWORD pid, const char* pathPart)
{
    HANDLE process = openProcessOf(pid, pathPart, PROCESS_TERMINATE | SYNCHRONIZE);
    if (process == NULL) {
        fprintf(stderr, "jobprobe: no process %lu of %s (error %lu)\n", pid, pathPart, GetLastError());
        return 1;
    }
    bool done = TerminateProcess(process, 1) != 0;
    if (done) {
        WaitForSingleObject(process, 5000);
    } else {
        fprintf(stderr, "jobprobe: TerminateProcess %lu failed with %lu\n", pid, GetLastError());
    }
    CloseHandle(process);
    return done ? 0 : 1;
}

// A sleeping copy of this program; its process id, or 0 with *error set.
DWORD startSleeper(DWORD flags, DWORD* error)
{
    char program[MAX_PATH];
    GetModuleFileNameA(NULL, program, sizeof(program));
    char commandLine[] = "jobprobe.exe sleep";
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info;
    ZeroMemory(&info, sizeof(info));
    if (!CreateProcessA(program, commandLine, NULL, NULL, FALSE, flags, NULL, NULL, &startup, &info)) {
        *error = GetLastError();
        return 0;
    }
    *error = 0;
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return info.dwProcessId;
}

int escape(const char* resultFile)
{
    DWORD breakawayError = 0;
    DWORD breakawayPid = startSleeper(CREATE_BREAKAWAY_FROM_JOB, &breakawayError);

    // A launcher that puts its own children into a job of its own.
    HANDLE nested = CreateJobObjectA(NULL, NULL);
    DWORD nestedError = 0;
    if (nested == NULL || !AssignProcessToJobObject(nested, GetCurrentProcess())) {
        nestedError = GetLastError();
    }
    DWORD childError = 0;
    DWORD childPid = startSleeper(0, &childError);

    char text[256];
    snprintf(text, sizeof(text), "breakaway %lu %lu\nnested %lu\nchild %lu %lu\n", breakawayPid, breakawayError,
             nestedError, childPid, childError);
    std::string temporary = std::string(resultFile) + ".tmp";
    FILE* out = fopen(temporary.c_str(), "wb");
    if (out == NULL) {
        return 1;
    }
    fputs(text, out);
    fclose(out);
    if (!MoveFileExA(temporary.c_str(), resultFile, MOVEFILE_REPLACE_EXISTING)) {
        return 1;
    }
    Sleep(INFINITE);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && strcmp(argv[1], "list") == 0) {
        return list(argv[2]);
    }
    if (argc >= 4 && strcmp(argv[1], "terminate") == 0) {
        return terminate((DWORD)strtoul(argv[2], NULL, 10), argv[3]);
    }
    if (argc >= 2 && strcmp(argv[1], "sleep") == 0) {
        Sleep(INFINITE);
        return 0;
    }
    if (argc >= 3 && strcmp(argv[1], "escape") == 0) {
        return escape(argv[2]);
    }
    fprintf(stderr, "usage: jobprobe list <path part> | terminate <pid> <path part> | sleep | escape <file>\n");
    return 2;
}
