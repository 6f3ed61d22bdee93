#include "settingChange.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "serviceCommands.h"
#include "settingCommands.h"
#include "platform/textBuffers.h"
#include "settings/settingValues.h"
#include "settings/settingsTable.h"

// The word that asks for a secret from standard input.
static const char secretFromInput[] = "-";

// One line of standard input into buffer (size bytes), its line end
// dropped; from a console without echo, after a prompt. False when nothing
// could be read or the line does not fit.
static bool readSecretLine(const char* name, char* buffer, size_t size)
{
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    bool console = GetConsoleMode(input, &mode) != FALSE;
    if (console) {
        printf("%s (not shown): ", name);
        fflush(stdout);
        SetConsoleMode(input, (mode | ENABLE_LINE_INPUT) & ~(DWORD)ENABLE_ECHO_INPUT);
    }
    bool read = fgets(buffer, (int)size, stdin) != NULL;
    if (console) {
        SetConsoleMode(input, mode);
        fputs("\n", stdout);
    }
    if (!read) {
        buffer[0] = '\0';
        return false;
    }
    size_t length = strlen(buffer);
    bool whole = length > 0 && buffer[length - 1] == '\n';
    if (!whole && length + 1 >= size) {
        // Longer than the buffer: refused, not cut.
        SecureZeroMemory(buffer, size);
        return false;
    }
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r')) {
        buffer[--length] = '\0';
    }
    return true;
}

// The words as the confirmation and the refusal print them.
static void printShownValue(setting_id id, char* const* words, int count, bool withUnit)
{
    const setting_rule* rule = settingRule(id);
    bool quoted = rule->kind == kindTextList || rule->kind == kindText;
    for (int i = 0; i < count; i++) {
        char* shown = shownText(id, words[i]);
        if (i > 0) {
            fputs(" ", stdout);
        }
        if (shown == NULL) {
            fputs(secretMask, stdout);
        } else if (quoted && rule->secret != secretWhole) {
            printf("\"%s\"", shown);
        } else {
            fputs(shown, stdout);
        }
        free(shown);
    }
    if (withUnit && rule->kind == kindNumber && strcmp(rule->unit, "flag") != 0) {
        printf(" %s", rule->unit);
    }
}

static bool refusedForWriter(const setting_rule* rule)
{
    if (rule->writer != writtenByService) {
        return false;
    }
    printf("Error: %s is kept by the service itself\n", rule->name);
    fflush(stdout);
    return true;
}

static int store(setting_id id, char* const* words, int count)
{
    const setting_rule* rule = settingRule(id);
    setting_value value;
    char problem[256];
    if (!encodeSettingValue(id, words, count, &value, problem, sizeof(problem))) {
        printf("Error: %s cannot be set to ", rule->name);
        printShownValue(id, words, count, false);
        printf(": %s\n", problem);
        fflush(stdout);
        return 1;
    }
    int result = 0;
    if (storeSettingValue(id, &value)) {
        printf("Set %s to ", rule->name);
        printShownValue(id, words, count, true);
        fputs("\n", stdout);
    } else {
        printf("%s failed with error %d\n", rule->name, (int)GetLastError());
        result = 1;
    }
    releaseSettingValue(&value);
    fflush(stdout);
    return result;
}

int setSetting(const char* name, char* const* words, int count)
{
    setting_id id;
    if (!findNamedSetting(name, &id)) {
        return 1;
    }
    const setting_rule* rule = settingRule(id);
    if (refusedForWriter(rule)) {
        return 1;
    }
    if (rule->kind == kindTextNumber) {
        if (count != 1) {
            printf("Error: %s takes one value\n", rule->name);
            fflush(stdout);
            return 1;
        }
        return setTextNumber(id, words[0]);
    }
    if (!lookUpServiceForSettings()) {
        return 1;
    }
    if (rule->secret != secretWhole || count != 1 || strcmp(words[0], secretFromInput) != 0) {
        return store(id, words, count);
    }
    // Typed on the command line, a secret would stay in the shell's history
    // and in every process listing meanwhile.
    size_t size = (size_t)rule->capacity + 2;
    char* secret = (char*)malloc(size);
    if (secret == NULL || !readSecretLine(rule->name, secret, size)) {
        printf("Error: %s cannot be set: no line of at most %lu characters on standard input\n", rule->name,
               (unsigned long)(rule->capacity - 1));
        fflush(stdout);
        free(secret);
        return 1;
    }
    char* secretWords[1] = {secret};
    int result = store(id, secretWords, 1);
    SecureZeroMemory(secret, size);
    free(secret);
    return result;
}

int unsetSetting(const char* name)
{
    setting_id id;
    if (!findNamedSetting(name, &id)) {
        return 1;
    }
    const setting_rule* rule = settingRule(id);
    if (refusedForWriter(rule) || !lookUpServiceForSettings()) {
        return 1;
    }
    int result = 0;
    if (removeSettingValue(id)) {
        printf("Removed %s: its default applies\n", rule->name);
    } else if (GetLastError() == ERROR_FILE_NOT_FOUND) {
        printf("%s was not set: its default applies\n", rule->name);
    } else {
        printf("%s failed with error %d\n", rule->name, (int)GetLastError());
        result = 1;
    }
    fflush(stdout);
    return result;
}
