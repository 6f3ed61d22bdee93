#pragma once
// The one process-wide record that every part of the controller shares: who
// the service is and how it runs. Everything else has an owner of its own
// (the supervision state, the status report, the capture).

#include <windows.h>

const int contextStringSize = MAX_PATH;  // 260 bytes, terminator included

// Each group says which thread writes its fields and when; a field is read
// freely by others only once the writes the group names are over.
struct service_context {
    // Written by main (or serviceMain, for serviceName) before any other
    // thread starts; read-only afterwards.
    char serviceName[contextStringSize];         // key name, also the event source
    char displayName[contextStringSize];
    char serviceDescription[contextStringSize];
    char modulePath[contextStringSize];          // our own full path
    int consoleMode;                             // nonzero under -console
    SERVICE_STATUS_HANDLE statusHandle;          // null until serviceMain registered

    // Written by the supervision loop before it watches for stops
    // (launchServer fills an empty one too, for a launch outside a loop).
    char serverName[contextStringSize];          // the OrvaServer setting
};

extern service_context serviceContext;

// Puts the record into its program-start state: empty strings, console mode
// off, no status handle. Tests call it between cases.
void resetServiceContext();
