#pragma once
// The line debugLog sends, kept apart from the sending so that it can be
// checked where the debugger output cannot be read back.

#include <stdarg.h>

#include "propertyTable.h"

const int debugLineSize = 1024;
const int debugMessageLimit = 1021; // leaves room for CR LF and the zero

// Formats the message into line, cut at debugMessageLimit characters, and
// ends it with CR LF. The line's length, or 0 when there is nothing to send
// (an empty message or a failed format).
int formatDebugLine(char (&line)[debugLineSize], const char* format, va_list args)
    ORVA_PRINTF_FORMAT(2, 0);
