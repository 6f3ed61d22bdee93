#include "textBuffers.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

bool copyText(char* dest, size_t size, const char* src)
{
    if (size == 0) {
        return false;
    }
    size_t length = strlen(src);
    if (length >= size) {
        dest[0] = '\0';
        return false;
    }
    memcpy(dest, src, length + 1);
    return true;
}

bool appendText(char* dest, size_t size, const char* src)
{
    size_t used = strnlen(dest, size);
    size_t length = strlen(src);
    if (used >= size || length >= size - used) {
        return false;
    }
    memcpy(dest + used, src, length + 1);
    return true;
}

bool formatText(char* dest, size_t size, const char* format, ...)
{
    if (size == 0) {
        return false;
    }
    va_list args;
    va_start(args, format);
    int written = vsnprintf(dest, size, format, args);
    va_end(args);
    if (written < 0 || (size_t)written >= size) {
        dest[0] = '\0';
        return false;
    }
    return true;
}
