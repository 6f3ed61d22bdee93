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

void reportError(WORD eventType, const char* callName, DWORD errorCode)
{
    // Inserts in a system text have no arguments here; keep them literal.
    char* systemText = NULL;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  NULL, errorCode, 0, (LPSTR)&systemText, 256, NULL);
    if (length > 0 && systemText != NULL) {
        reportEvent(eventType, MSG_CALL_FAILED, 2, callName, systemText);
    } else {
        char decimal[16];
        snprintf(decimal, sizeof(decimal), "%ld", (long)errorCode);
        reportEvent(eventType, MSG_CALL_FAILED, 2, callName, decimal);
    }
    if (systemText != NULL) {
        LocalFree(systemText);
    }
}
