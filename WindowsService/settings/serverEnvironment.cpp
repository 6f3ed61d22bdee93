#include "serverEnvironment.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "settings.h"
#include "settingsTable.h"
#include "platform/eventLog.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"

// The environment while it is built: entries point into the inherited block
// or into the arena, which holds every string the setting adds.
struct environment_work {
    const char* entries[maxEnvironmentEntries];
    int count;
    char arena[environmentBlockSize];
    DWORD arenaUsed;
};

// The length of an entry's name. A name may begin with "=" (the per-drive
// current directories, "=C:=C:\..."), so the first "=" after it ends it.
static size_t nameLength(const char* entry)
{
    const char* equals = entry[0] != '\0' ? strchr(entry + 1, '=') : NULL;
    return equals != NULL ? (size_t)(equals - entry) : strlen(entry);
}

// Names compare as Windows compares them: without regard to case.
static int compareNames(const char* a, size_t aLength, const char* b, size_t bLength)
{
    for (size_t i = 0; i < aLength && i < bLength; i++) {
        int ca = toupper((unsigned char)a[i]);
        int cb = toupper((unsigned char)b[i]);
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
    }
    return aLength == bLength ? 0 : aLength < bLength ? -1 : 1;
}

static int compareEntries(const void* a, const void* b)
{
    const char* left = *(const char* const*)a;
    const char* right = *(const char* const*)b;
    return compareNames(left, nameLength(left), right, nameLength(right));
}

static int findEntry(const environment_work* work, const char* name, size_t length)
{
    for (int i = 0; i < work->count; i++) {
        const char* entry = work->entries[i];
        if (compareNames(entry, nameLength(entry), name, length) == 0) {
            return i;
        }
    }
    return -1;
}

// Appends size bytes to the arena's string under construction.
static bool addToArena(environment_work* work, const char* text, size_t size)
{
    if (size >= environmentBlockSize - work->arenaUsed) {
        return false;
    }
    memcpy(work->arena + work->arenaUsed, text, size);
    work->arenaUsed += (DWORD)size;
    return true;
}

// Copies the setting's string into the arena with its %NAME% references
// replaced by their values so far; a reference to a name not set stays as
// it stands. Null when the arena is full.
static const char* expandIntoArena(environment_work* work, const char* setting)
{
    const char* start = work->arena + work->arenaUsed;
    const char* p = setting;
    while (*p != '\0') {
        const char* close = p[0] == '%' ? strchr(p + 1, '%') : NULL;
        int found = close != NULL && close > p + 1 ? findEntry(work, p + 1, (size_t)(close - p - 1)) : -1;
        if (found >= 0) {
            const char* entry = work->entries[found];
            const char* value = entry + nameLength(entry);
            value += *value == '=' ? 1 : 0;
            if (!addToArena(work, value, strlen(value))) {
                return NULL;
            }
            p = close + 1;
            continue;
        }
        if (!addToArena(work, p, 1)) {
            return NULL;
        }
        p++;
    }
    return addToArena(work, "", 1) ? start : NULL;
}

static environment_fault layOver(environment_work* work, const char* settings, DWORD settingsSize,
                                 const char** offending)
{
    const char* end = settings + settingsSize;
    for (const char* setting = settings; setting < end && *setting != '\0'; setting += strlen(setting) + 1) {
        *offending = setting;
        const char* equals = strchr(setting, '=');
        if (equals == NULL || equals == setting) {
            return environmentNoName;
        }
        size_t length = (size_t)(equals - setting);
        // The name as given, then the value expanded against what is set so far.
        DWORD mark = work->arenaUsed;
        if (!addToArena(work, setting, length + 1)) {
            return environmentTooLarge;
        }
        const char* value = expandIntoArena(work, equals + 1);
        if (value == NULL) {
            return environmentTooLarge;
        }
        const char* entry = work->arena + mark;
        int found = findEntry(work, setting, length);
        if (found >= 0) {
            work->entries[found] = entry;
        } else if (work->count < maxEnvironmentEntries) {
            work->entries[work->count++] = entry;
        } else {
            return environmentTooLarge;
        }
    }
    *offending = NULL;
    return environmentUsable;
}

environment_fault buildEnvironmentBlock(const char* inherited, const char* settings, DWORD settingsSize,
                                        environment_block* block, const char** offending)
{
    block->size = 0;
    block->text[0] = '\0';
    *offending = NULL;
    environment_work* work = (environment_work*)malloc(sizeof(environment_work));
    if (work == NULL) {
        return environmentTooLarge;
    }
    work->count = 0;
    work->arenaUsed = 0;
    environment_fault fault = environmentUsable;
    for (const char* entry = inherited; entry != NULL && *entry != '\0'; entry += strlen(entry) + 1) {
        if (work->count >= maxEnvironmentEntries) {
            fault = environmentTooLarge;
            goto cleanup;
        }
        work->entries[work->count++] = entry;
    }
    fault = layOver(work, settings, settingsSize, offending);
    if (fault != environmentUsable) {
        goto cleanup;
    }
    // CreateProcess wants the block sorted by name.
    qsort(work->entries, (size_t)work->count, sizeof(work->entries[0]), compareEntries);
    for (int i = 0; i < work->count; i++) {
        size_t size = strlen(work->entries[i]) + 1;
        if (size >= environmentBlockSize - block->size) {
            fault = environmentTooLarge;
            goto cleanup;
        }
        memcpy(block->text + block->size, work->entries[i], size);
        block->size += (DWORD)size;
    }
    // An empty block still needs its two NULs.
    if (block->size == 0) {
        block->text[block->size++] = '\0';
    }
    block->text[block->size++] = '\0';

cleanup:
    free(work);
    if (fault != environmentUsable) {
        block->size = 0;
        block->text[0] = '\0';
    }
    return fault;
}

void describeEnvironmentFault(environment_fault fault, char* text, size_t size)
{
    switch (fault) {
    case environmentUsable:
        copyText(text, size, "");
        break;
    case environmentWrongType:
        copyText(text, size, "it is not a REG_MULTI_SZ value");
        break;
    case environmentNoName:
        copyText(text, size, "a string is not of the form NAME=VALUE");
        break;
    default:
        formatText(text, size, "the environment it gives does not fit in %lu bytes",
                   (unsigned long)environmentBlockSize);
        break;
    }
}

environment_fault checkEnvironmentSetting(const char* settings, DWORD settingsSize, const char** offending)
{
    environment_block* block = (environment_block*)malloc(sizeof(environment_block));
    if (block == NULL) {
        *offending = NULL;
        return environmentTooLarge;
    }
    static const char emptyEnvironment[2] = {'\0', '\0'};
    environment_fault fault = buildEnvironmentBlock(emptyEnvironment, settings, settingsSize, block, offending);
    free(block);
    return fault;
}

static void reportRefused(environment_fault fault, const char* detail)
{
    char reason[128];
    describeEnvironmentFault(fault, reason, sizeof(reason));
    reportEvent(EVENTLOG_ERROR_TYPE, MSG_ENVIRONMENT_REFUSED, 3, serviceContext.serviceName, reason,
                detail != NULL ? detail : "");
}

bool makeServerEnvironment(environment_block* block, bool* refused)
{
    *refused = false;
    block->size = 0;
    // Two NULs past the data: the registry does not promise the list's end.
    static const DWORD readSize = environmentSettingSize;
    char* settings = (char*)malloc(readSize + 2);
    char* inherited = NULL;
    bool built = false;
    environment_fault fault = environmentUsable;
    const char* offending = NULL;
    char typeText[32] = "";
    DWORD type = 0;
    DWORD size = readSize;
    if (settings == NULL) {
        fault = environmentTooLarge;
        goto cleanup;
    }
    if (!getRawSetting(settingRule(settingEnvironment)->name, &type, settings, &size)) {
        if (GetLastError() == ERROR_MORE_DATA) {
            fault = environmentTooLarge;
        }
        goto cleanup;
    }
    if (type != REG_MULTI_SZ) {
        formatText(typeText, sizeof(typeText), "type %lu", (unsigned long)type);
        offending = typeText;
        fault = environmentWrongType;
        goto cleanup;
    }
    settings[size] = '\0';
    settings[size + 1] = '\0';
    if (settings[0] == '\0') {
        goto cleanup;
    }
    inherited = GetEnvironmentStringsA();
    fault = buildEnvironmentBlock(inherited, settings, size, block, &offending);
    built = fault == environmentUsable;

cleanup:
    if (fault != environmentUsable) {
        reportRefused(fault, offending);
        *refused = true;
    }
    if (inherited != NULL) {
        FreeEnvironmentStringsA(inherited);
    }
    free(settings);
    return built;
}
