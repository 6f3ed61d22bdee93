#include "consoleMessages.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

char* loadMessage(int id)
{
    char* text = (char*)malloc(messageBufferSize);
    if (text == NULL) {
        return NULL;
    }
    // A missing entry loads as an empty text, so callers never print garbage.
    if (LoadStringA(GetModuleHandleA(NULL), (UINT)id, text, messageBufferSize) <= 0) {
        text[0] = '\0';
    }
    return text;
}

void printMessage(int id, ...)
{
    char* format = loadMessage(id);
    if (format == NULL) {
        return;
    }
    va_list args;
    va_start(args, id);
    vprintf(format, args);
    va_end(args);
    free(format);
    fflush(stdout);
}

// System texts are wrapped for an 80-column console.
static const DWORD systemTextLineWidth = 80;

DWORD printLastError(const char* callName)
{
    DWORD code = GetLastError();
    if (code == 0) {
        return 0;
    }
    if (callName != NULL) {
        printMessage(IDS_CALL_FAILED, callName, (long)code);
    } else {
        printMessage(IDS_ERROR_CODE, (long)code);
    }

    // System texts may hold %1-style inserts; with no arguments to give,
    // they are printed as they stand rather than expanded from nothing. The
    // low byte of the flags is the line width FormatMessage wraps at.
    char* systemText = NULL;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS | systemTextLineWidth,
                                  NULL, code, 0, (LPSTR)&systemText, 256, NULL);
    if (length > 0 && systemText != NULL) {
        printf("%s\n", systemText);
        fflush(stdout);
    }
    if (systemText != NULL) {
        LocalFree(systemText);
    }
    // Callers go on to print the same code; printing must not lose it.
    SetLastError(code);
    return code;
}
