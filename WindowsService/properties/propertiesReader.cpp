#include "propertiesReader.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

static const char ctrlZ = 26;

// For the precision of "%.*s": a line longer than an int can say is shown cut.
static int printableLength(size_t length)
{
    return length > (size_t)INT_MAX ? INT_MAX : (int)length;
}

static char* allocateText(orva_request* request, size_t length)
{
    if (length >= (size_t)INT32_MAX) {
        return nullptr;
    }
    return (char*)request->tableAlloc(request, (int32_t)(length + 1));
}

// The value's bytes with their escapes resolved: a backslash or a CR is
// dropped and the byte after it, if any, taken as it is.
static void copyValue(char* dest, const char* start, size_t length)
{
    size_t out = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = start[i];
        if (c == '\\' || c == '\r') {
            if (i + 1 == length) {
                break;
            }
            c = start[++i];
        }
        dest[out++] = c;
    }
    dest[out] = '\0';
}

static propertyTable* failReading(orva_request* request, propertyTable* table)
{
    request->logError(request, "readProperties: out of memory");
    freePropertyTable(request, table);
    return nullptr;
}

propertyTable* readProperties(orva_request* request, const char* text)
{
    propertyTable* table = (propertyTable*)request->tableAlloc(request, (int32_t)sizeof(propertyTable));
    if (table == nullptr) {
        return nullptr;
    }
    table->count = 0;

    const char* line = text;
    for (;;) {
        char first = *line;
        if (first == '\0' || first == ctrlZ) {
            return table;
        }
        if (first == '#') {
            // A comment runs to the LF: a lone CR does not end it.
            const char* lf = strchr(line, '\n');
            if (lf == nullptr) {
                return table;
            }
            line = lf + 1;
            continue;
        }
        if (first == '\r' || first == '\n') {
            ++line;
            continue;
        }

        // The first byte always belongs to the name, even an "=".
        const char* scan = line + 1;
        while (*scan != '\0' && *scan != '=' && *scan != '\r' && *scan != '\n') {
            ++scan;
        }
        if (*scan == '\0') {
            return table; // an unfinished line without "=" is dropped
        }
        if (*scan != '=') {
            request->logTrace(request, "property %.*s has no value. skipping.",
                              printableLength((size_t)(scan - line)), line);
            line = scan + 1;
            continue;
        }

        size_t nameLength = (size_t)(scan - line);
        char* name = allocateText(request, nameLength);
        if (name == nullptr) {
            return failReading(request, table);
        }
        memcpy(name, line, nameLength);
        name[nameLength] = '\0';

        // The line end is the CRs after the value with the LF after them, or
        // the end of the text. The stretch copied runs up to the line end's
        // last byte, so the CRs of a CR CR LF line end fall under the copy rule.
        // A run of CRs followed by anything else ends the line by itself, its
        // last CR taking the place of the LF, so the next line loses nothing.
        const char* valueStart = scan + 1;
        const char* valueEnd = valueStart;
        while (*valueEnd != '\0' && *valueEnd != '\r' && *valueEnd != '\n') {
            ++valueEnd;
        }
        const char* afterCrs = valueEnd;
        while (*afterCrs == '\r') {
            ++afterCrs;
        }
        const char* stretchEnd;
        const char* next;
        if (*afterCrs == '\n' || *afterCrs == '\0') {
            stretchEnd = afterCrs;
            next = *afterCrs == '\0' ? nullptr : afterCrs + 1;
        } else {
            stretchEnd = afterCrs - 1;
            next = afterCrs;
        }

        size_t stretchLength = (size_t)(stretchEnd - valueStart);
        char* value = allocateText(request, stretchLength);
        if (value == nullptr) {
            request->tableFree(request, name);
            return failReading(request, table);
        }
        copyValue(value, valueStart, stretchLength);

        request->logTrace(request, "  %.100s = %.200s", name, value);
        if (addProperty(request, table, name, value) < 0) {
            // Refused by a full table: the pair stays ours to release.
            request->tableFree(request, name);
            request->tableFree(request, value);
        }
        if (next == nullptr) {
            return table;
        }
        line = next;
    }
}

propertyTable* readProperties(const char* text)
{
    orva_request request;
    initRequest(&request);
    return readProperties(&request, text);
}

propertyTable* loadProperties(orva_request* request, const char* path)
{
    request->logTrace(request, "loadProperties(%s)", path);
    FILE* file = fopen(path, "rt");
    if (file == nullptr) {
        request->logError(request, "could not open %s: %s", path, strerror(errno));
        return nullptr;
    }
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0) {
        size = ftell(file);
    }
    if (size <= 0) {
        fclose(file);
        return nullptr;
    }
    char* buffer = nullptr;
    if ((unsigned long)size < (unsigned long)INT32_MAX) {
        buffer = (char*)request->scratchAlloc(request, (int32_t)(size + 1));
    }
    if (buffer == nullptr) {
        request->logError(request, "could not allocate a buffer for %s", path);
        fclose(file);
        return nullptr;
    }
    propertyTable* table = nullptr;
    size_t read = 0;
    if (fseek(file, 0, SEEK_SET) == 0) {
        read = fread(buffer, 1, (size_t)size, file);
    }
    if (read == 0) {
        request->logError(request, "could not read data in %s", path);
    } else {
        buffer[read] = '\0';
        table = readProperties(request, buffer);
    }
    request->scratchFree(request, buffer);
    fclose(file);
    return table;
}

propertyTable* loadProperties(const char* path)
{
    orva_request request;
    initRequest(&request);
    return loadProperties(&request, path);
}
