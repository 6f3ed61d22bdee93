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
    serviceContext.statusHandle = NULL;
}

// The record is in its start state before main runs.
static const bool contextReady = (resetServiceContext(), true);
