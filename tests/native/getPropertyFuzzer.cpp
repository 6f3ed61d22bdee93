// getProperty and its server variant over tables read from any text: no
// fault, no hang, nothing left allocated, and every result free of
// placeholders.
//
// The input is split at zero bytes: the primary table's text, the fall-back
// table's text, the server-root table's text and the server name. A part that
// is missing gives no table (or no server name).
#include <stdlib.h>
#include <string.h>

#include "fuzzRequest.h"
#include "propertiesReader.h"
#include "templateExpansionWith.h"

namespace {

const int maxParts = 4;
const int32_t maxLookupsPerTable = 32;

struct fuzzInput {
    char* parts[maxParts];
    propertyTable* tables[3];
    const char* serverName;
};

void checkResult(fuzzRequest* fuzz, char* result)
{
    if (result != nullptr) {
        fuzzCheck(!findPlaceholder(result, nullptr, nullptr), "a result holds no placeholder");
        fuzzCheck(strlen(result) <= (size_t)expansionLengthLimit, "a result stays within the length bound");
        fuzz->request.scratchFree(&fuzz->request, result);
    }
}

// Every name of the primary and fall-back tables, plain and server variant,
// and every primary value as a template. The count of allocations made.
long lookUpAll(const fuzzInput& input, long failAt)
{
    fuzzRequest fuzz;
    initFuzzRequest(&fuzz, failAt);
    orva_request* request = &fuzz.request;
    const propertyTable* primary = input.tables[0];
    const propertyTable* fallback = input.tables[1];
    const propertyTable* roots = input.tables[2];
    for (int t = 0; t < 2; ++t) {
        const propertyTable* table = input.tables[t];
        for (int32_t i = 0; table != nullptr && i < table->count && i < maxLookupsPerTable; ++i) {
            const char* name = table->slots[i].name;
            checkResult(&fuzz, getPropertyWith(request, primary, fallback, name));
            checkResult(&fuzz, getServerPropertyWith(request, primary, fallback, roots, name, input.serverName));
            if (t == 0) {
                checkResult(&fuzz, expandTemplateWith(request, table->slots[i].value, primary, fallback));
            }
        }
    }
    checkResult(&fuzz, getPropertyWith(request, primary, fallback, "orva.systemout"));
    fuzzCheck(fuzz.live == 0, "every working copy released");
    return fuzz.attempts;
}

void quiet(orva_request*, const char*, ...) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzInput input = {};
    size_t start = 0;
    for (int p = 0; p < maxParts && start <= size; ++p) {
        const uint8_t* end = (const uint8_t*)memchr(data + start, 0, size - start);
        size_t length = end == nullptr ? size - start : (size_t)(end - (data + start));
        input.parts[p] = terminatedCopy(data + start, length);
        start += length + 1;
    }
    orva_request tables;
    initRequest(&tables);
    tables.logTrace = quiet;
    tables.logError = quiet;
    for (int t = 0; t < 3; ++t) {
        input.tables[t] = input.parts[t] == nullptr ? nullptr : readProperties(&tables, input.parts[t]);
    }
    input.serverName = input.parts[3];

    long allocations = lookUpAll(input, 0);
    if (allocations > 0) {
        long failAt = 1 + (long)((size * 131 + (size > 0 ? data[size / 3] : 0)) % (size_t)allocations);
        lookUpAll(input, failAt);
    }

    for (int t = 0; t < 3; ++t) {
        freePropertyTable(&tables, input.tables[t]);
    }
    for (int p = 0; p < maxParts; ++p) {
        free(input.parts[p]);
    }
    return 0;
}
