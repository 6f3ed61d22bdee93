#include "fuzzRequest.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static fuzzRequest* fuzzOf(orva_request* request)
{
    return reinterpret_cast<fuzzRequest*>(request);
}

static void* fuzzAlloc(orva_request* request, int32_t size)
{
    fuzzRequest* fuzz = fuzzOf(request);
    if (++fuzz->attempts == fuzz->failAt) {
        return nullptr;
    }
    void* block = malloc(size > 0 ? (size_t)size : 1);
    fuzz->live += block != nullptr ? 1 : 0;
    return block;
}

static char* fuzzDup(orva_request* request, const char* text)
{
    if (text == nullptr) {
        text = "";
    }
    size_t size = strlen(text) + 1;
    char* copy = (char*)fuzzAlloc(request, (int32_t)size);
    if (copy != nullptr) {
        memcpy(copy, text, size);
    }
    return copy;
}

static void fuzzFree(orva_request* request, void* block)
{
    if (block != nullptr) {
        --fuzzOf(request)->live;
        free(block);
    }
}

static void fuzzLog(orva_request*, const char* format, ...)
{
    char line[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
}

void initFuzzRequest(fuzzRequest* fuzz, long failAt)
{
    fuzz->request.scratchAlloc = fuzzAlloc;
    fuzz->request.scratchDup = fuzzDup;
    fuzz->request.scratchFree = fuzzFree;
    fuzz->request.tableAlloc = fuzzAlloc;
    fuzz->request.tableFree = fuzzFree;
    fuzz->request.tableDup = fuzzDup;
    fuzz->request.logError = fuzzLog;
    fuzz->request.logTrace = fuzzLog;
    fuzz->attempts = 0;
    fuzz->failAt = failAt;
    fuzz->live = 0;
}

void fuzzCheck(bool holds, const char* what)
{
    if (!holds) {
        fprintf(stderr, "check failed: %s\n", what);
        abort();
    }
}

char* terminatedCopy(const uint8_t* data, size_t size)
{
    char* text = (char*)malloc(size + 1);
    if (size > 0) {
        memcpy(text, data, size);
    }
    text[size] = '\0';
    return text;
}
