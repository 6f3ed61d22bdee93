#include "logNames.h"

#include <mbstring.h>
#include <stdlib.h>
#include <string.h>

#include "platform/serviceContext.h"
#include "platform/textBuffers.h"

size_t rotatedStemLength(const char* logPath)
{
    const unsigned char* text = (const unsigned char*)logPath;
    const unsigned char* cut = NULL;
    for (const unsigned char* p = text; *p != '\0'; p = _mbsinc(p)) {
        if (*p == '\\') {
            cut = NULL;
        } else if (*p == '.') {
            cut = p;
        }
    }
    return cut != NULL ? (size_t)(cut - text) : strlen(logPath);
}

static bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A decimal number at p without a leading zero, at most ten digits and
// within 32 bits: its value, and where it ends; 0 when there is none.
static DWORD readNumber(const char* p, const char** end)
{
    if (p[0] < '1' || p[0] > '9') {
        return 0;
    }
    ULONGLONG value = 0;
    const char* q = p;
    for (; isDigit(*q); q++) {
        value = value * 10 + (ULONGLONG)(*q - '0');
        if (q - p >= 10 || value > MAXDWORD) {
            return 0;
        }
    }
    *end = q;
    return (DWORD)value;
}

// count digits at p: their value, or -1.
static int readDigits(const char* p, int count)
{
    int value = 0;
    for (int i = 0; i < count; i++) {
        if (!isDigit(p[i])) {
            return -1;
        }
        value = value * 10 + (p[i] - '0');
    }
    return value;
}

// ".2024-03-10" at p: the date, and what follows it.
static bool readDate(const char* p, rotated_name* name, const char** end)
{
    if (p[0] != '.' || p[5] != '-' || p[8] != '-') {
        return false;
    }
    int year = readDigits(p + 1, 4);
    int month = readDigits(p + 6, 2);
    int day = readDigits(p + 9, 2);
    if (year < 1601 || month < 1 || month > 12 || day < 1 || day > 31) {
        return false;
    }
    name->year = (WORD)year;
    name->month = (WORD)month;
    name->day = (WORD)day;
    *end = p + 11;
    return true;
}

// ".log" or ".log.gz" and nothing after it.
static bool readEnding(const char* p, rotated_name* name)
{
    if (_strnicmp(p, ".log", 4) != 0) {
        return false;
    }
    name->compressed = _stricmp(p + 4, ".gz") == 0;
    return name->compressed || p[4] == '\0';
}

bool readRotatedName(const char* fileName, const char* stemName, size_t stemLength, rotated_name* name)
{
    ZeroMemory(name, sizeof(*name));
    if (_strnicmp(fileName, stemName, stemLength) != 0) {
        return false;
    }
    const char* rest = fileName + stemLength;
    const char* end = NULL;
    name->number = readNumber(rest, &end);
    if (name->number != 0) {
        name->kind = rotatedNumbered;
        return readEnding(end, name);
    }
    name->kind = rotatedDated;
    if (!readDate(rest, name, &end)) {
        return false;
    }
    if (end[0] == '.' && end[1] >= '1' && end[1] <= '9') {
        name->sequence = readNumber(end + 1, &end);
        if (name->sequence == 0) {
            return false;
        }
    }
    return readEnding(end, name);
}

bool makeDatedLogName(const char* logPath, const SYSTEMTIME* date, DWORD sequence, char* out)
{
    size_t stem = rotatedStemLength(logPath);
    char tail[24];
    tail[0] = '\0';
    if (sequence > 0) {
        formatText(tail, sizeof(tail), ".%lu", (unsigned long)sequence);
    }
    if (!formatText(out, contextStringSize, "%.*s.%04u-%02u-%02u%s.log", (int)stem, logPath, (unsigned)date->wYear,
                    (unsigned)date->wMonth, (unsigned)date->wDay, tail)) {
        out[0] = '\0';
        return false;
    }
    return true;
}

bool pathInLogFolder(const char* logPath, const char* fileName, char* out)
{
    const char* slash = strrchr(logPath, '\\');
    size_t folder = slash != NULL ? (size_t)(slash - logPath) + 1 : 0;
    return formatText(out, contextStringSize, "%.*s%s", (int)folder, logPath, fileName);
}

static ULONGLONG fileTimeValue(const FILETIME* time)
{
    return ((ULONGLONG)time->dwHighDateTime << 32) | time->dwLowDateTime;
}

int listRotatedFiles(const char* logPath, rotated_file** found)
{
    *found = NULL;
    char pattern[contextStringSize];
    size_t stem = rotatedStemLength(logPath);
    if (!formatText(pattern, sizeof(pattern), "%.*s*", (int)stem, logPath)) {
        return -1;
    }
    const char* stemName = strrchr(pattern, '\\');
    stemName = stemName != NULL ? stemName + 1 : pattern;
    size_t stemNameLength = strlen(stemName) - 1;

    WIN32_FIND_DATAA data;
    HANDLE search = FindFirstFileA(pattern, &data);
    if (search == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : -1;
    }
    int count = 0;
    int capacity = 0;
    bool listed = true;
    do {
        rotated_name what;
        if (!readRotatedName(data.cFileName, stemName, stemNameLength, &what)) {
            continue;
        }
        if (count == capacity) {
            capacity = capacity == 0 ? 64 : capacity * 2;
            rotated_file* grown = (rotated_file*)realloc(*found, (size_t)capacity * sizeof(rotated_file));
            if (grown == NULL) {
                listed = false;
                break;
            }
            *found = grown;
        }
        rotated_file* entry = &(*found)[count++];
        copyText(entry->fileName, sizeof(entry->fileName), data.cFileName);
        entry->what = what;
        entry->written = fileTimeValue(&data.ftLastWriteTime);
        entry->size = ((ULONGLONG)data.nFileSizeHigh << 32) | data.nFileSizeLow;
        entry->folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    } while (FindNextFileA(search, &data));
    FindClose(search);
    if (!listed) {
        free(*found);
        *found = NULL;
        return -1;
    }
    return count;
}

int compareOldestFirst(const void* left, const void* right)
{
    const rotated_file* a = (const rotated_file*)left;
    const rotated_file* b = (const rotated_file*)right;
    if (a->folder != b->folder) {
        return a->folder ? 1 : -1;
    }
    if (a->written != b->written) {
        return a->written < b->written ? -1 : 1;
    }
    return _stricmp(a->fileName, b->fileName);
}
