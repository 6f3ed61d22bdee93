#include "serviceContext.h"

service_context serviceContext;

void resetServiceContext()
{
    serviceContext.serviceName[0] = '\0';
    serviceContext.displayName[0] = '\0';
    serviceContext.serviceDescription[0] = '\0';
    serviceContext.modulePath[0] = '\0';
    serviceContext.serverName[0] = '\0';
    serviceContext.stdoutLogPath[0] = '\0';
    serviceContext.stderrLogPath[0] = '\0';
    serviceContext.consoleMode = 0;
    serviceContext.stopWriters.store(0, std::memory_order_release);
    serviceContext.statusHandle = NULL;
    serviceContext.stdoutPipeRead = INVALID_HANDLE_VALUE;
    serviceContext.stdoutPipeWrite = INVALID_HANDLE_VALUE;
    serviceContext.stderrPipeRead = INVALID_HANDLE_VALUE;
    serviceContext.stderrPipeWrite = INVALID_HANDLE_VALUE;
    serviceContext.serverInput = INVALID_HANDLE_VALUE;
    serviceContext.stdoutWriterThread = INVALID_HANDLE_VALUE;
    serviceContext.stderrWriterThread = INVALID_HANDLE_VALUE;
}

// The record is in its start state before main runs.
static const bool contextReady = (resetServiceContext(), true);
