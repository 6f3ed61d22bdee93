/*
 * Defines the process-wide service record and the one function that returns it to its start
 * values, run once during static initialisation and again on demand.
 */
#include "serviceContext.h"

service_context serviceContext;

void resetServiceContext()
{
    serviceContext.serviceName[0] = '\0';
    serviceContext.displayName[0] = '\0';
    serviceContext.serviceDescription[0] = '\0';
    serviceContext.modulePath[0] = '\0';
    serviceContext.serverName[0] = '\0';
    serviceContext.consoleMode = 0;
    serviceContext.preShutdownAccepted = false;
    serviceContext.serverProcessId = 0;
    serviceContext.checkPoint = 1;
    serviceContext.stopAcceptedWhileStarting = false;
    serviceContext.statusHandle = NULL;
    ZeroMemory(&serviceContext.serviceStatus, sizeof(serviceContext.serviceStatus));
    // The handles are overwritten, not closed, so an event still open must be closed before a
    // reset.
    serviceContext.stopEvent = INVALID_HANDLE_VALUE;
    serviceContext.startEvent = INVALID_HANDLE_VALUE;
}

// The record is in its start state before main runs.
static const bool contextReady = (resetServiceContext(), true);
