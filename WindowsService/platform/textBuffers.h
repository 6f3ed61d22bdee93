#pragma once
// Bounded writes into fixed buffers. Each returns false, and leaves the
// buffer holding a terminated (possibly empty) string, when the text does not
// fit: callers refuse what does not fit instead of working on a cut text.

#include <stddef.h>

// Copies src whole into dest; on overflow dest becomes empty.
bool copyText(char* dest, size_t size, const char* src);

// Appends src whole to the string in dest; on overflow dest is unchanged.
bool appendText(char* dest, size_t size, const char* src);

// printf into dest; on overflow dest becomes empty.
bool formatText(char* dest, size_t size, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
