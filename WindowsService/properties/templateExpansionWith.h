#pragma once
// Template expansion with its working copies taken from the record's scratch
// callbacks and its failures told through the record's logError. The public
// operations run it with a record filled by initRequest, so their strings
// come from defaultAlloc; tests run it with records of their own.

#include "templateExpansion.h"

char* getPropertyWith(orva_request* request, const propertyTable* primary, const propertyTable* fallback,
                      const char* name);
char* expandTemplateWith(orva_request* request, const char* text, const propertyTable* primary,
                         const propertyTable* fallback);
char* getServerPropertyWith(orva_request* request, const propertyTable* primary, const propertyTable* fallback,
                            const propertyTable* serverRoots, const char* name, const char* serverName);
char* expandServerTemplateWith(orva_request* request, const char* text, const propertyTable* primary,
                               const propertyTable* fallback, const propertyTable* serverRoots,
                               const char* serverName);
