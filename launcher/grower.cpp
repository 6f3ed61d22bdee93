// -growkb, -growhandles: a server that leaks, for the controller's resource
// limits. Every -growms milliseconds from its start it commits and touches
// more private memory (touched, so that every system counts it), and opens
// more handles that it never closes.
#include "launcher.h"

// Beyond this the memory stops growing: a test's leak, not the machine's.
static const unsigned long long growLimitBytes = 1ULL << 30;
static const SIZE_T pageBytes = 4096;

static DWORD WINAPI growerThread(LPVOID parameter)
{
    const launcher_options* options = (const launcher_options*)parameter;
    nameThread("grower");
    unsigned long long grown = 0;
    bool growMemory = options->growKb != 0;
    bool growHandles = options->growHandles != 0;
    while (growMemory || growHandles) {
        Sleep(options->growMs);
        if (growMemory && grown < growLimitBytes) {
            SIZE_T size = (SIZE_T)options->growKb * 1024;
            char* block = (char*)VirtualAlloc(NULL, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
            if (block == NULL) {
                reportFailure("VirtualAlloc", "-growkb", GetLastError());
                growMemory = false;
            } else {
                for (SIZE_T at = 0; at < size; at += pageBytes) {
                    block[at] = 1;
                }
                grown += size;
            }
        }
        for (DWORD i = 0; growHandles && i < options->growHandles; i++) {
            if (CreateEventA(NULL, TRUE, FALSE, NULL) == NULL) {
                reportFailure("CreateEventA", "-growhandles", GetLastError());
                growHandles = false;
            }
        }
    }
    return 0;
}

bool startGrower(const launcher_options* options)
{
    HANDLE thread = CreateThread(NULL, 0, growerThread, (LPVOID)options, 0, NULL);
    if (thread == NULL) {
        reportFailure("CreateThread", "-growkb", GetLastError());
        return false;
    }
    // The thread runs until the process ends.
    CloseHandle(thread);
    return true;
}
