#pragma once
// Values with {name} placeholders, looked up in a primary table with a
// fall-back table behind it. Results are new strings from defaultAlloc, for
// the caller to release with defaultFree.

#include <stddef.h>

#include "propertyTable.h"

// Bounds of one lookup, so that no table can make it run away: chains of
// placeholders nested deeper than this many lookups, more placeholders than
// this in all, or a text growing longer than this many bytes make the whole
// lookup fail (null) rather than give a cut result.
const int expansionNestingLimit = 256;
const int expansionPlaceholderLimit = 4096;
const int expansionLengthLimit = 65536;

// The name's value from the primary table, or from the fall-back table when
// the primary lacks it or holds exactly "{default}", with every placeholder
// expanded. Null when neither table holds the name, or when the lookup fails
// (exhausted memory or a bound above). A placeholder that would bring back a
// name whose value is still being expanded is dropped.
char* getProperty(const propertyTable* primary, const propertyTable* fallback, const char* name);

// The template with every placeholder replaced by getProperty of its name;
// one with no value is dropped. Null only when the expansion fails.
char* expandTemplate(const char* text, const propertyTable* primary, const propertyTable* fallback);

// getProperty that also knows {orva.server.name} (the server name given) and
// {orva.server.rootdir} (the server-root table's value for that name); both
// are put in unexpanded and scanned again with the rest. A special
// placeholder that comes back out of its own value is dropped.
char* getServerProperty(const propertyTable* primary, const propertyTable* fallback,
                        const propertyTable* serverRoots, const char* name, const char* serverName);
char* expandServerTemplate(const char* text, const propertyTable* primary, const propertyTable* fallback,
                           const propertyTable* serverRoots, const char* serverName);

// Whether the text holds a placeholder: its first "{" and the first "}" after
// it. Their offsets go to openAt and closeAt when those are given.
bool findPlaceholder(const char* text, size_t* openAt, size_t* closeAt);
