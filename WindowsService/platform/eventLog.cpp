#include "eventLog.h"

#include <stdarg.h>
#include <stdio.h>

#include "consoleMessages.h"
#include "serviceContext.h"

event_observer eventObserver = NULL;

void reportEvent(WORD eventType, DWORD eventId, int count, ...)
{
    const char* strings[maxEventStrings];
    WORD requested = (WORD)count;
    WORD used = requested > maxEventStrings ? maxEventStrings : requested;
    va_list args;
    va_start(args, count);
    for (WORD i = 0; i < used; i++) {
        const char* text = va_arg(args, const char*);
        strings[i] = text != NULL ? text : "Not Specified";
    }
    va_end(args);

    if (eventObserver != NULL) {
        eventObserver(eventType, eventId, used, strings);
    }
    if (serviceContext.consoleMode) {
        return;
    }
    HANDLE source = RegisterEventSourceA(NULL, serviceContext.serviceName);
    if (source == NULL) {
        return;
    }
    if (!ReportEventA(source, eventType, 0, eventId, NULL, used, 0, used > 0 ? strings : NULL, NULL)) {
        printLastError("ReportEvent");
    }
    DeregisterEventSource(source);
}

bool systemErrorText(DWORD errorCode, char* out, size_t size)
{
    // Inserts in a system text have no arguments here; keep them literal.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, errorCode, 0, out,
                                  (DWORD)size, NULL);
    if (length == 0) {
        // No text, or one longer than the buffer: the code stands alone.
        snprintf(out, size, "%ld", (long)errorCode);
        return false;
    }
    return true;
}

void reportError(WORD eventType, const char* callName, DWORD errorCode)
{
    char text[systemErrorTextSize];
    systemErrorText(errorCode, text, sizeof(text));
    reportEvent(eventType, MSG_CALL_FAILED, 2, callName, text);
}
