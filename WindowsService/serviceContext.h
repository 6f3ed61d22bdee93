#pragma once
// The one process-wide record that every part of the controller shares.
// A handle field holds INVALID_HANDLE_VALUE when it holds nothing.

#include <windows.h>

const int contextStringSize = MAX_PATH;  // 260 bytes, terminator included

const int minLogFileSizeKb = 200;   // smallest LogFileSize accepted, in KB
const int minRotationLimit = 1000;  // smallest LogFileRotationLimit accepted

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
    bool preShutdownAccepted;                    // the PreShutdown setting, read by serviceMain

    // Written by the supervision loop before it watches for stops
    // (launchServer fills an empty one too, for a launch outside a loop).
    char serverName[contextStringSize];          // the OrvaServer setting

    // Written by the loop under the stop rendezvous' lock (endLaunch), read
    // by the stop thread under the same lock.
    DWORD serverProcessId;

    // Written only by serviceStatus.cpp, under its status lock.
    DWORD checkPoint;                            // next check-point of a pending report
    SERVICE_STATUS serviceStatus;                // last status handed to the manager
    bool stopAcceptedWhileStarting;              // set once the server has run

    // Created by the loop before it watches for stops and closed by the loop
    // after it has left; meanwhile the stop thread only sets stopEvent, under
    // the stop rendezvous' lock.
    HANDLE stopEvent;
    HANDLE startEvent;
};

extern service_context serviceContext;

// Puts the record into its program-start state: empty strings, every handle
// the invalid handle value, checkPoint 1. Tests call it between cases.
void resetServiceContext();
