#pragma once
// Name/value tables of byte strings, and the record of callbacks through
// which every table operation gets and gives back memory and reports what
// it does. The library keeps no state: each call works on what it is given.

#include <stdint.h>

#if defined(__GNUC__)
#define ORVA_PRINTF_FORMAT(formatIndex, firstArgument) \
    __attribute__((format(printf, formatIndex, firstArgument)))
#else
#define ORVA_PRINTF_FORMAT(formatIndex, firstArgument)
#endif

struct orva_request;

// Every callback gets the record it was called through as its first argument.
typedef void* (*orva_alloc_callback)(orva_request* request, int32_t size);
typedef char* (*orva_dup_callback)(orva_request* request, const char* text);
typedef void (*orva_free_callback)(orva_request* request, void* block);
typedef void (*orva_log_callback)(orva_request* request, const char* format, ...)
    ORVA_PRINTF_FORMAT(2, 3);

struct orva_request {
    orva_alloc_callback scratchAlloc; // the file buffer of loadProperties, template working copies
    orva_dup_callback scratchDup;
    orva_free_callback scratchFree;
    orva_alloc_callback tableAlloc; // the table block and every name and value stored in it
    orva_free_callback tableFree;   // everything tableAlloc gave
    orva_dup_callback tableDup;
    orva_log_callback logError;
    orva_log_callback logTrace;
};

const int32_t propertyTableCapacity = 8192;

struct property_slot {
    char* name;
    char* value;
};

// One block: the slots in the order their pairs were added, then the count.
struct propertyTable {
    property_slot slots[propertyTableCapacity];
    int32_t count;
};

// Fills every callback with the defaults below.
void initRequest(orva_request* request);

// malloc of the size; 0 or less allocates 1 byte. Null when memory is exhausted.
void* defaultAlloc(orva_request* request, int32_t size);
// A malloc'ed copy of the text; null gives an empty string.
char* defaultDup(orva_request* request, const char* text);
// free; null is ignored.
void defaultFree(orva_request* request, void* block);
// One line, cut at 1021 characters and ended with CR LF, to the debugger
// output (standard error where there is no debugger output).
void debugLog(orva_request* request, const char* format, ...) ORVA_PRINTF_FORMAT(2, 3);

// The value of the first pair with that name (case-sensitive), or null.
const char* findProperty(const propertyTable* table, const char* name);

// Stores both strings as they are; the table takes them over. -1 when the
// table is full (the strings then stay the caller's).
int32_t addProperty(orva_request* request, propertyTable* table, char* name, char* value);

// addProperty without a record; -1 when the table is full.
int32_t appendProperty(propertyTable* table, char* name, char* value);

// Stores copies: replaces the value of the first pair with that name, or adds
// a pair. The index of the pair, or -1 (null record or table, full table,
// exhausted memory; the table is then unchanged).
int32_t setProperty(orva_request* request, propertyTable* table, const char* name, const char* value);
int32_t setProperty(propertyTable* table, const char* name, const char* value);

// Removes the pair at the index, keeping the order of the others. The count
// after the removal; 0 for an empty table; -1 for an index outside the table.
int32_t removePropertyAt(orva_request* request, propertyTable* table, int32_t index);

// setProperty, then removePropertyAt of its index; -1 when setProperty failed.
int32_t removeProperty(orva_request* request, propertyTable* table, const char* name, const char* value);

// Releases every name and value, then the table block. Null is ignored.
void freePropertyTable(orva_request* request, propertyTable* table);
void freePropertyTable(propertyTable* table);
