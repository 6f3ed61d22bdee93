// The library's one contact with the system: where its debug lines go.
#include "debugLine.h"

#include <stdarg.h>
#include <stdio.h>

#if defined(_WIN32)
#include <windows.h>
#endif

void debugLog(orva_request*, const char* format, ...)
{
    char line[debugLineSize];
    va_list args;
    va_start(args, format);
    int length = formatDebugLine(line, format, args);
    va_end(args);
    if (length == 0) {
        return;
    }
#if defined(_WIN32)
    OutputDebugStringA(line);
#else
    // No debugger output here: standard error serves instead.
    fwrite(line, 1, (size_t)length, stderr);
#endif
}
