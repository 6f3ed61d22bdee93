#include "exitActions.h"

#include <ctype.h>
#include <string.h>

#include "platform/textBuffers.h"

static const char* const actionNames[] = {"restart", "stop", "fail"};

const char* exitActionName(exit_action action)
{
    return actionNames[action];
}

// What one string says, or why it says nothing.
enum line_fault { lineUsable, lineNoEquals, lineNoCode, lineNoAction, lineRepeated };

struct exit_line {
    bool isDefault;
    DWORD code;
    exit_action action;
};

// The part of text from start to end without spaces and TABs around it.
static void trimmed(const char** start, const char** end)
{
    while (*start < *end && (**start == ' ' || **start == '\t')) {
        (*start)++;
    }
    while (*end > *start && ((*end)[-1] == ' ' || (*end)[-1] == '\t')) {
        (*end)--;
    }
}

// A code as the setting writes it: decimal up to 4294967295, a negative
// decimal down to -2147483648 (its two's complement), or 0x and up to eight
// hex digits.
static bool readCode(const char* start, const char* end, DWORD* code)
{
    if (end - start > 2 && start[0] == '0' && (start[1] == 'x' || start[1] == 'X')) {
        if (end - start > 10) {
            return false;
        }
        DWORD value = 0;
        for (const char* p = start + 2; p < end; p++) {
            if (!isxdigit((unsigned char)*p)) {
                return false;
            }
            value = value * 16 + (DWORD)(isdigit((unsigned char)*p) ? *p - '0' : tolower((unsigned char)*p) - 'a' + 10);
        }
        *code = value;
        return true;
    }
    bool negative = start < end && *start == '-';
    const char* p = negative ? start + 1 : start;
    if (p == end) {
        return false;
    }
    ULONGLONG value = 0;
    for (; p < end; p++) {
        if (!isdigit((unsigned char)*p)) {
            return false;
        }
        value = value * 10 + (ULONGLONG)(*p - '0');
        if (value > (negative ? 2147483648ULL : 4294967295ULL)) {
            return false;
        }
    }
    *code = negative ? (DWORD)(0 - value) : (DWORD)value;
    return true;
}

static line_fault readLine(const char* text, exit_line* line)
{
    const char* equals = strchr(text, '=');
    if (equals == NULL) {
        return lineNoEquals;
    }
    const char* keyStart = text;
    const char* keyEnd = equals;
    trimmed(&keyStart, &keyEnd);
    const char* actionStart = equals + 1;
    const char* actionEnd = actionStart + strlen(actionStart);
    trimmed(&actionStart, &actionEnd);
    line->isDefault = keyEnd - keyStart == 7 && _strnicmp(keyStart, "default", 7) == 0;
    line->code = 0;
    if (!line->isDefault && !readCode(keyStart, keyEnd, &line->code)) {
        return lineNoCode;
    }
    for (int i = 0; i < 3; i++) {
        size_t length = strlen(actionNames[i]);
        if ((size_t)(actionEnd - actionStart) == length && _strnicmp(actionStart, actionNames[i], length) == 0) {
            line->action = (exit_action)i;
            return lineUsable;
        }
    }
    return lineNoAction;
}

static bool sameKey(const exit_line* a, const exit_line* b)
{
    return a->isDefault == b->isDefault && (a->isDefault || a->code == b->code);
}

// The next string of the list at *p, or null at its end.
static const char* nextString(const char** p, const char* end)
{
    if (*p >= end || **p == '\0') {
        return NULL;
    }
    const char* text = *p;
    *p += strlen(text) + 1;
    return text;
}

// Whether a usable string before the one at text has the same code.
static bool repeatsEarlier(const char* list, const char* text, const exit_line* line)
{
    const char* p = list;
    const char* end = text;
    const char* earlier = NULL;
    while ((earlier = nextString(&p, end)) != NULL) {
        exit_line before;
        if (readLine(earlier, &before) == lineUsable && sameKey(&before, line)) {
            return true;
        }
    }
    return false;
}

void findExitAction(const char* list, DWORD size, DWORD code, exit_action_match* match)
{
    match->action = exitRestart;
    match->fromLine = false;
    match->line[0] = '\0';
    const char* p = list;
    const char* end = list + size;
    const char* text = NULL;
    const char* defaultText = NULL;
    exit_action defaultAction = exitRestart;
    while ((text = nextString(&p, end)) != NULL) {
        exit_line line;
        if (readLine(text, &line) != lineUsable) {
            continue;
        }
        if (line.isDefault) {
            if (defaultText == NULL) {
                defaultText = text;
                defaultAction = line.action;
            }
        } else if (line.code == code) {
            match->action = line.action;
            match->fromLine = true;
            formatText(match->line, sizeof(match->line), "%.60s", text);
            return;
        }
    }
    if (defaultText != NULL) {
        match->action = defaultAction;
        match->fromLine = true;
        formatText(match->line, sizeof(match->line), "%.60s", defaultText);
    }
}

bool checkExitActions(const char* list, DWORD size, char* problem, size_t problemSize)
{
    problem[0] = '\0';
    int leftOut = 0;
    const char* p = list;
    const char* end = list + size;
    const char* text = NULL;
    while ((text = nextString(&p, end)) != NULL) {
        exit_line line;
        line_fault fault = readLine(text, &line);
        if (fault == lineUsable && repeatsEarlier(list, text, &line)) {
            fault = lineRepeated;
        }
        if (fault == lineUsable) {
            continue;
        }
        if (leftOut++ > 0) {
            continue;
        }
        static const char* const why[] = {
            "",
            "is not of the form code=action",
            "names no exit code (decimal, or 0x and hex digits) and is no default",
            "names no action (restart, stop or fail)",
            "repeats the code of an earlier string, which applies",
        };
        formatText(problem, problemSize, "the string \"%.48s\" %s", text, why[fault]);
    }
    if (leftOut > 1) {
        char more[48];
        formatText(more, sizeof(more), ", and %d more strings are left out", leftOut - 1);
        appendText(problem, problemSize, more);
    }
    return leftOut == 0;
}
