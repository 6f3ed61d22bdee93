#include "debugLine.h"

#include <stdio.h>

int formatDebugLine(char (&line)[debugLineSize], const char* format, va_list args)
{
    int written = vsnprintf(line, (size_t)debugMessageLimit + 1, format, args);
    if (written <= 0) {
        line[0] = '\0';
        return 0;
    }
    int length = written > debugMessageLimit ? debugMessageLimit : written;
    line[length] = '\r';
    line[length + 1] = '\n';
    line[length + 2] = '\0';
    return length + 2;
}
