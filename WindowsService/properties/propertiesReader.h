#pragma once
// Properties text (lines of name=value) into a new propertyTable.

#include "propertyTable.h"

// A new table with the pairs of the text in line order; an empty text gives
// an empty table. Null when memory runs out (nothing is left allocated).
propertyTable* readProperties(orva_request* request, const char* text);
propertyTable* readProperties(const char* text);

// readProperties of a whole file; null when the file cannot be opened or
// read, holds no data, or memory runs out.
propertyTable* loadProperties(orva_request* request, const char* path);
propertyTable* loadProperties(const char* path);
