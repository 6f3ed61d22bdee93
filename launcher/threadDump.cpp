#include "launcher.h"

#include <string.h>
#include <tlhelp32.h>

// The thread dump that Ctrl+Break makes the launcher write, in the manner of
// a Java server's: a time stamp, a header, one line per thread of the
// process, a closing line. All of it goes out in one write, so nothing else
// the launcher writes lands inside it.

static const LONG maxNamedThreads = 16;
static const size_t dumpSize = 8192;

struct named_thread {
    DWORD threadId;
    const char* name;
};

static named_thread namedThreads[maxNamedThreads];
static volatile LONG namedCount = 0;
static const launcher_options* handlerOptions = NULL;

void nameThread(const char* name)
{
    LONG slot = InterlockedIncrement(&namedCount) - 1;
    if (slot < maxNamedThreads) {
        namedThreads[slot].name = name;
        // The id last: a reader takes a slot whose id is set as complete.
        InterlockedExchange((volatile LONG*)&namedThreads[slot].threadId, (LONG)GetCurrentThreadId());
    }
}

static const char* threadName(DWORD threadId)
{
    if (threadId == GetCurrentThreadId()) {
        return "Ctrl+Break";
    }
    LONG count = namedCount < maxNamedThreads ? namedCount : maxNamedThreads;
    for (LONG i = 0; i < count; i++) {
        if (namedThreads[i].threadId == threadId) {
            return namedThreads[i].name;
        }
    }
    return NULL;
}

// Appends one line per thread of this process; false when the snapshot
// fails (the dump says so) or the dump is full (the rest is left out).
static bool listThreads(char* dump, size_t size, int* listed)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        char line[96];
        formatText(line, sizeof line, "(the threads could not be listed: error %lu)\n", (unsigned long)GetLastError());
        appendText(dump, size, line);
        return false;
    }
    bool complete = true;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) {
            continue;
        }
        const char* name = threadName(entry.th32ThreadID);
        char line[128];
        if (name != NULL) {
            formatText(line, sizeof line, "\"%s\" nid=%lu\n", name, (unsigned long)entry.th32ThreadID);
        } else {
            formatText(line, sizeof line, "\"thread-%lu\" nid=%lu\n", (unsigned long)entry.th32ThreadID,
                       (unsigned long)entry.th32ThreadID);
        }
        // Room is kept for the closing line.
        if (strlen(dump) + strlen(line) + 128 >= size || !appendText(dump, size, line)) {
            appendText(dump, size, "(more threads not listed)\n");
            complete = false;
            break;
        }
        (*listed)++;
        entry.dwSize = sizeof entry;
    }
    CloseHandle(snapshot);
    return complete;
}

static void writeThreadDump()
{
    char dump[dumpSize];
    SYSTEMTIME now;
    GetLocalTime(&now);
    formatText(dump, sizeof dump,
               "%04u-%02u-%02u %02u:%02u:%02u.%03u\n"
               "Full thread dump of orva.exe, the sample launcher (process %lu):\n\n",
               now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
               (unsigned long)GetCurrentProcessId());
    int listed = 0;
    listThreads(dump, sizeof dump, &listed);
    char closing[96];
    formatText(closing, sizeof closing, "\nEnd of thread dump of process %lu (%d threads).\n",
               (unsigned long)GetCurrentProcessId(), listed);
    appendText(dump, sizeof dump, closing);
    if (!writeToStdHandle(STD_OUTPUT_HANDLE, dump, (DWORD)strlen(dump))) {
        reportFailure("WriteFile", "thread dump", GetLastError());
    }
}

static BOOL WINAPI controlHandler(DWORD event)
{
    switch (event) {
    case CTRL_BREAK_EVENT:
        // A server that takes its time over its dump, on request.
        if (handlerOptions->dumpDelayMs > 0) {
            Sleep(handlerOptions->dumpDelayMs);
        }
        writeThreadDump();
        return TRUE;
    case CTRL_C_EVENT:
        // Under a controller a Ctrl+C is the controller's to act on: it
        // stops the server through a stop instance.
        return handlerOptions->noHangup ? TRUE : FALSE;
    default:
        return FALSE;
    }
}

bool installControlHandler(const launcher_options* options)
{
    handlerOptions = options;
    // A handler rather than SetConsoleCtrlHandler(NULL, TRUE) for -nohup:
    // under Wine that flag keeps Ctrl+Break away from every handler too.
    if (!SetConsoleCtrlHandler(controlHandler, TRUE)) {
        reportFailure("SetConsoleCtrlHandler", "Ctrl+Break", GetLastError());
        return false;
    }
    return true;
}
