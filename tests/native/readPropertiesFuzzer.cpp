// Any text read as properties: no fault, every pair shaped as the reader
// promises, every block released, and a refused allocation anywhere ends the
// read cleanly.
#include <stdlib.h>
#include <string.h>

#include "fuzzRequest.h"
#include "propertiesReader.h"

static void checkTable(const propertyTable* table)
{
    fuzzCheck(table->count >= 0 && table->count <= propertyTableCapacity, "count within the capacity");
    for (int32_t i = 0; i < table->count; ++i) {
        const char* name = table->slots[i].name;
        const char* value = table->slots[i].value;
        fuzzCheck(name != nullptr && value != nullptr, "pairs in use hold both strings");
        char first = name[0];
        fuzzCheck(first != '\0' && first != 26 && first != '#' && first != '\r' && first != '\n',
                  "a name starts with a property line's first byte");
        fuzzCheck(strpbrk(name + 1, "=\r\n") == nullptr, "a name ends at the first = after its first byte");
        fuzzCheck(strchr(value, '\n') == nullptr, "a value stays on its line");
    }
}

static long readOnce(const char* text, long failAt, bool* ok)
{
    fuzzRequest fuzz;
    initFuzzRequest(&fuzz, failAt);
    propertyTable* table = readProperties(&fuzz.request, text);
    *ok = table != nullptr;
    if (table != nullptr) {
        checkTable(table);
        freePropertyTable(&fuzz.request, table);
    }
    fuzzCheck(fuzz.live == 0, "every block released");
    return fuzz.attempts;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char* text = terminatedCopy(data, size);
    bool ok = false;
    long allocations = readOnce(text, 0, &ok);
    fuzzCheck(ok, "a text is always read when memory lasts");
    // Refuse one allocation, picked from the input.
    long failAt = 1 + (long)((size * 31 + (size > 0 ? data[size / 2] : 0)) % (size_t)allocations);
    readOnce(text, failAt, &ok);
    fuzzCheck(!ok, "a refused allocation gives no table");
    free(text);
    return 0;
}
