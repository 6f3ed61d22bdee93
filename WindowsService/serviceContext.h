#pragma once
// The one process-wide record that every part of the controller shares.
// A handle field holds INVALID_HANDLE_VALUE when it holds nothing.

#include <windows.h>
#include <atomic>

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

    // Written by setupLogs before it starts the log writers.
    char stdoutLogPath[contextStringSize];
    char stderrLogPath[contextStringSize];

    // The capture: setupLogs opens the server's three standard handles and
    // starts the writers; stopLogWriters sets stopWriters and closes the
    // handles (a writer it gave up on closes its own read end). The writer
    // thread handles stay until the process ends.
    std::atomic<unsigned char> stopWriters;      // tells the log writers to finish
    HANDLE stdoutPipeRead;
    HANDLE stdoutPipeWrite;
    HANDLE stderrPipeRead;
    HANDLE stderrPipeWrite;
    HANDLE serverInput;                          // the NUL device, service mode only
    HANDLE stdoutWriterThread;
    HANDLE stderrWriterThread;
};

extern service_context serviceContext;

// Puts the record into its program-start state: empty strings, every handle
// the invalid handle value, checkPoint 1. Tests call it between cases.
void resetServiceContext();
