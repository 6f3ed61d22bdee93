#pragma once
// The one process-wide record that every part of the controller shares.
// main, serviceMain and setupLogs fill it before any other thread reads it.

#include <windows.h>
#include <atomic>

const int contextStringSize = MAX_PATH;  // 260 bytes, terminator included

const int minLogFileSizeKb = 200;   // smallest LogFileSize accepted, in KB
const int minRotationLimit = 1000;  // smallest LogFileRotationLimit accepted

struct service_context {
    char serviceName[contextStringSize];         // key name, also the event source
    char displayName[contextStringSize];
    char serviceDescription[contextStringSize];
    char modulePath[contextStringSize];          // our own full path
    char serverName[contextStringSize];          // the OrvaServer setting
    char stdoutLogPath[contextStringSize];
    char stderrLogPath[contextStringSize];

    int consoleMode;                             // nonzero under -console
    volatile DWORD serverProcessId;              // written by the loop, read by the stop thread
    DWORD checkPoint;                            // next check-point of a pending report
    std::atomic<unsigned char> stopWriters;      // tells the log writers to finish

    SERVICE_STATUS_HANDLE statusHandle;          // null until serviceMain registered
    SERVICE_STATUS serviceStatus;                // last status handed to the manager

    HANDLE stopEvent;
    HANDLE startEvent;
    HANDLE stdoutPipeRead;
    HANDLE stdoutPipeWrite;
    HANDLE stderrPipeRead;
    HANDLE stderrPipeWrite;
    HANDLE stdoutWriterThread;
    HANDLE stderrWriterThread;
};

extern service_context serviceContext;

// Puts the record into its program-start state: empty strings, every handle
// the invalid handle value, checkPoint 1. Tests call it between cases.
void resetServiceContext();
