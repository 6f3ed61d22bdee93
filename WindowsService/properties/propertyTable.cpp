#include "propertyTable.h"

#include <stdlib.h>
#include <string.h>

void initRequest(orva_request* request)
{
    memset(request, 0, sizeof *request);
    request->scratchAlloc = defaultAlloc;
    request->scratchDup = defaultDup;
    request->scratchFree = defaultFree;
    request->tableAlloc = defaultAlloc;
    request->tableFree = defaultFree;
    request->tableDup = defaultDup;
    request->logError = debugLog;
    request->logTrace = debugLog;
}

void* defaultAlloc(orva_request*, int32_t size)
{
    return malloc(size > 0 ? (size_t)size : 1);
}

char* defaultDup(orva_request*, const char* text)
{
    if (text == nullptr) {
        text = "";
    }
    size_t size = strlen(text) + 1;
    char* copy = (char*)malloc(size);
    if (copy != nullptr) {
        memcpy(copy, text, size);
    }
    return copy;
}

void defaultFree(orva_request*, void* block)
{
    free(block);
}

static int32_t indexOfProperty(const propertyTable* table, const char* name)
{
    for (int32_t i = 0; i < table->count; ++i) {
        if (strcmp(table->slots[i].name, name) == 0) {
            return i;
        }
    }
    return -1;
}

// A copy of the text in a block of the table's allocator, or null.
static char* copyIntoTable(orva_request* request, const char* text)
{
    size_t length = strlen(text);
    if (length >= (size_t)INT32_MAX) {
        return nullptr;
    }
    char* copy = (char*)request->tableAlloc(request, (int32_t)(length + 1));
    if (copy != nullptr) {
        memcpy(copy, text, length + 1);
    }
    return copy;
}

const char* findProperty(const propertyTable* table, const char* name)
{
    if (table == nullptr) {
        return nullptr;
    }
    int32_t index = indexOfProperty(table, name);
    return index < 0 ? nullptr : table->slots[index].value;
}

int32_t appendProperty(propertyTable* table, char* name, char* value)
{
    // Without a record there is nobody to tell, but a full table must still
    // not be written past.
    if (table == nullptr || table->count < 0 || table->count >= propertyTableCapacity) {
        return -1;
    }
    int32_t index = table->count;
    table->slots[index].name = name;
    table->slots[index].value = value;
    table->count = index + 1;
    return index;
}

int32_t addProperty(orva_request* request, propertyTable* table, char* name, char* value)
{
    if (table == nullptr) {
        return -1;
    }
    if (table->count >= propertyTableCapacity) {
        request->logError(request, "propertyTable full when trying to add %s = %s", name, value);
        return -1;
    }
    return appendProperty(table, name, value);
}

int32_t setProperty(orva_request* request, propertyTable* table, const char* name, const char* value)
{
    if (request == nullptr) {
        orva_request fresh;
        initRequest(&fresh);
        fresh.logError(nullptr, "setProperty: null orva_request");
        return -1;
    }
    if (table == nullptr) {
        request->logError(request, "setProperty: null propertyTable");
        return -1;
    }
    int32_t index = indexOfProperty(table, name);
    if (index >= 0) {
        char* stored = table->slots[index].value;
        if (strcmp(stored, value) == 0) {
            return index;
        }
        // The new copy is made before the old one goes, so a failed
        // allocation leaves the pair as it was.
        char* copy = copyIntoTable(request, value);
        if (copy == nullptr) {
            request->logError(request, "setProperty: out of memory for %s = %s", name, value);
            return -1;
        }
        request->tableFree(request, stored);
        table->slots[index].value = copy;
        return index;
    }
    if (table->count >= propertyTableCapacity) {
        request->logError(request, "propertyTable full when trying to add %s = %s", name, value);
        return -1;
    }
    char* nameCopy = copyIntoTable(request, name);
    char* valueCopy = nameCopy == nullptr ? nullptr : copyIntoTable(request, value);
    if (valueCopy == nullptr) {
        if (nameCopy != nullptr) {
            request->tableFree(request, nameCopy);
        }
        request->logError(request, "setProperty: out of memory for %s = %s", name, value);
        return -1;
    }
    return appendProperty(table, nameCopy, valueCopy);
}

int32_t setProperty(propertyTable* table, const char* name, const char* value)
{
    orva_request request;
    initRequest(&request);
    return setProperty(&request, table, name, value);
}

int32_t removePropertyAt(orva_request* request, propertyTable* table, int32_t index)
{
    if (table == nullptr) {
        return -1;
    }
    if (table->count == 0) {
        return 0;
    }
    if (index < 0 || index >= table->count) {
        request->logError(request, "removePropertyAt: index %d outside the table of %d pairs", (int)index,
                          (int)table->count);
        return -1;
    }
    request->tableFree(request, table->slots[index].name);
    request->tableFree(request, table->slots[index].value);
    int32_t last = table->count - 1;
    for (int32_t i = index; i < last; ++i) {
        table->slots[i] = table->slots[i + 1];
    }
    table->slots[last].name = nullptr;
    table->slots[last].value = nullptr;
    table->count = last;
    return last;
}

int32_t removeProperty(orva_request* request, propertyTable* table, const char* name, const char* value)
{
    int32_t index = setProperty(request, table, name, value);
    if (index < 0) {
        return -1;
    }
    return removePropertyAt(request, table, index);
}

void freePropertyTable(orva_request* request, propertyTable* table)
{
    if (table == nullptr) {
        return;
    }
    for (int32_t i = 0; i < table->count; ++i) {
        if (table->slots[i].name != nullptr) {
            request->tableFree(request, table->slots[i].name);
        }
        if (table->slots[i].value != nullptr) {
            request->tableFree(request, table->slots[i].value);
        }
    }
    request->tableFree(request, table);
}

void freePropertyTable(propertyTable* table)
{
    orva_request request;
    initRequest(&request);
    freePropertyTable(&request, table);
}
