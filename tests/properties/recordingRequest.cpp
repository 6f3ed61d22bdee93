/*
 * Supplies the callbacks behind a test's request record and books what passes through them. The
 * constructor installs them and links the record to its ledger; each callback then gets back from
 * the record pointer to that ledger. The table and scratch callbacks share one way to allocate and
 * one to release, and differ in the counter they pass. Log calls are formatted and kept as text.
 */
#include "recordingRequest.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include "propertiesReader.h"

namespace {

memoryLedger& ledgerOf(orva_request* request)
{
    // Valid only for a record that sits inside a ledgeredRequest; a plain orva_request has no
    // ledger behind it.
    return *reinterpret_cast<ledgeredRequest*>(request)->ledger;
}

void* allocate(orva_request* request, int32_t size, int& counter)
{
    memoryLedger& books = ledgerOf(request);
    ++books.attempts;
    // With failAt 2 the second attempt gives null and the third succeeds again, unless
    // failFromThen is set.
    if (books.failAt != 0 &&
        (books.attempts == books.failAt || (books.failFromThen && books.attempts > books.failAt))) {
        return nullptr;
    }
    void* block = malloc(size > 0 ? (size_t)size : 1);
    if (block != nullptr) {
        ++counter;
        books.live.insert(block);
    }
    return block;
}

bool release(orva_request* request, void* block, int& counter)
{
    memoryLedger& books = ledgerOf(request);
    if (block == nullptr) {
        return false;
    }
    ++counter;
    // An unknown block is counted but never passed to free, so a wrong release shows as a failed
    // check instead of damaging the heap.
    if (books.live.erase(block) == 0) {
        ++books.strayReleases; // not ours, or released twice: leave it alone
        return false;
    }
    free(block);
    return true;
}

char* duplicate(orva_request* request, const char* text)
{
    if (text == nullptr) {
        text = "";
    }
    size_t size = strlen(text) + 1;
    char* copy = (char*)allocate(request, (int32_t)size, ledgerOf(request).scratchAllocations);
    if (copy != nullptr) {
        memcpy(copy, text, size);
    }
    return copy;
}

void* tableAlloc(orva_request* request, int32_t size)
{
    return allocate(request, size, ledgerOf(request).tableAllocations);
}

void tableFree(orva_request* request, void* block)
{
    ledgerOf(request).lastTableRelease = block;
    release(request, block, ledgerOf(request).tableReleases);
}

void* scratchAlloc(orva_request* request, int32_t size)
{
    return allocate(request, size, ledgerOf(request).scratchAllocations);
}

void scratchFree(orva_request* request, void* block)
{
    release(request, block, ledgerOf(request).scratchReleases);
}

std::string format(const char* text, va_list args)
{
    // Measuring uses up an argument list, so it works on a copy and leaves args for the real
    // formatting.
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, text, again);
    va_end(again);
    if (length < 0) {
        return "<format failed>";
    }
    std::string message((size_t)length + 1, '\0');
    vsnprintf(&message[0], message.size(), text, args);
    message.resize((size_t)length);
    return message;
}

void logError(orva_request* request, const char* text, ...)
{
    va_list args;
    va_start(args, text);
    ledgerOf(request).errors.push_back(format(text, args));
    va_end(args);
}

void logTrace(orva_request* request, const char* text, ...)
{
    va_list args;
    va_start(args, text);
    ledgerOf(request).traces.push_back(format(text, args));
    va_end(args);
}

} // namespace

recordingRequest::recordingRequest()
{
    static_assert(offsetof(ledgeredRequest, request) == 0, "the record comes first");
    record.request.scratchAlloc = scratchAlloc;
    record.request.scratchDup = duplicate;
    record.request.scratchFree = scratchFree;
    record.request.tableAlloc = tableAlloc;
    record.request.tableFree = tableFree;
    record.request.tableDup = duplicate;
    record.request.logError = logError;
    record.request.logTrace = logTrace;
    // Points into this same object, so a copied record would book into the original's ledger;
    // copying is therefore deleted.
    record.ledger = &books;
}

propertyTable* tableFromText(orva_request* request, const char* text)
{
    propertyTable* table = readProperties(request, text);
    EXPECT_NE(table, nullptr) << "reading " << text;
    return table;
}
