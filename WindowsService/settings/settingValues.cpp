#include "settingValues.h"

#include <stdlib.h>
#include <string.h>

#include "exitActions.h"
#include "outputTriggers.h"
#include "serverEnvironment.h"
#include "settings.h"
#include "platform/consoleMessages.h"
#include "platform/eventLog.h"
#include "platform/textBuffers.h"

// The number settings are read as the getters read them: at most this many
// bytes; anything longer is no number and counts as absent.
static const DWORD numberReadSize = 255;

// Rules a setting has beyond its kind, as the code that uses it applies
// them: false, with what is wrong, for data (size bytes of a list, its
// strings each ended by a NUL) it would refuse.
typedef bool (*value_rule)(const char* data, DWORD size, char* problem, size_t problemSize);

static bool environmentRule(const char* data, DWORD size, char* problem, size_t problemSize)
{
    const char* offending = NULL;
    environment_fault fault = checkEnvironmentSetting(data, size, &offending);
    if (fault == environmentUsable) {
        return true;
    }
    char text[128];
    describeEnvironmentFault(fault, text, sizeof(text));
    if (offending != NULL) {
        formatText(problem, problemSize, "%s (\"%.60s\")", text, offending);
    } else {
        copyText(problem, problemSize, text);
    }
    return false;
}

// A string the service would leave out is refused: a typing error would
// otherwise show only once the server ends, as the wrong action.
static bool exitActionsRule(const char* data, DWORD size, char* problem, size_t problemSize)
{
    return checkExitActions(data, size, problem, problemSize);
}

// The same for a rule the service would skip: it would only show as an
// event at the next start.
static bool outputTriggersRule(const char* data, DWORD size, char* problem, size_t problemSize)
{
    return checkOutputTriggers(data, size, problem, problemSize);
}

struct setting_value_rule {
    setting_id id;
    value_rule check;
};
static const setting_value_rule valueRules[] = {
    {settingEnvironment, environmentRule},
    {settingExitActions, exitActionsRule},
    {settingOutputTriggers, outputTriggersRule},
};

static bool passesValueRule(setting_id id, const char* data, DWORD size, char* problem, size_t problemSize)
{
    for (const setting_value_rule& rule : valueRules) {
        if (rule.id == id) {
            return rule.check(data, size, problem, problemSize);
        }
    }
    return true;
}

static DWORD readCapacity(const setting_rule* rule)
{
    return rule->kind == kindNumber || rule->kind == kindTextNumber ? numberReadSize : rule->capacity;
}

static void describeWrongListType(char* problem, size_t size, DWORD type)
{
    const char* name = registryTypeName(type);
    formatText(problem, size, "it is %s, not REG_MULTI_SZ", name != NULL ? name : "a value of another type");
}

// The list in data (size bytes, two NULs after them) as the service takes
// it; false, with the problem, when it is refused.
static bool judgeList(setting_id id, DWORD type, const char* data, DWORD size, char* problem, size_t problemSize)
{
    if (type != REG_MULTI_SZ) {
        describeWrongListType(problem, problemSize, type);
        return false;
    }
    return data[0] == '\0' || passesValueRule(id, data, size, problem, problemSize);
}

// Masks the value after each -username and -password word of a
// TAB-separated text, in a new buffer in place of text; false when no
// memory could be had.
static bool maskCredentialWords(char** text, DWORD* size)
{
    const char* source = *text;
    size_t length = strlen(source);
    // Each masked word may grow to the mask's length.
    size_t capacity = length * (sizeof(secretMask) + 1) + sizeof(secretMask) + 2;
    char* masked = (char*)malloc(capacity);
    if (masked == NULL) {
        return false;
    }
    masked[0] = '\0';
    bool maskNext = false;
    const char* p = source;
    while (*p != '\0') {
        size_t separators = strspn(p, "\t");
        size_t tokenLength = strcspn(p + separators, "\t");
        char* end = masked + strlen(masked);
        memcpy(end, p, separators);
        end[separators] = '\0';
        const char* token = p + separators;
        if (tokenLength > 0) {
            if (maskNext) {
                appendText(masked, capacity, secretMask);
            } else {
                end += separators;
                memcpy(end, token, tokenLength);
                end[tokenLength] = '\0';
            }
            maskNext = !maskNext && ((tokenLength == 9 && strncmp(token, "-username", 9) == 0) ||
                                     (tokenLength == 9 && strncmp(token, "-password", 9) == 0));
        }
        p = token + tokenLength;
    }
    size_t maskedLength = strlen(masked);
    masked[maskedLength + 1] = '\0';
    free(*text);
    *text = masked;
    *size = (DWORD)maskedLength + 1;
    return true;
}

char* shownText(setting_id id, const char* text)
{
    const setting_rule* rule = settingRule(id);
    const char* source = rule->secret == secretWhole ? secretMask : text;
    size_t size = strlen(source) + 2;
    char* copy = (char*)malloc(size);
    if (copy == NULL) {
        return NULL;
    }
    memcpy(copy, source, size - 1);
    copy[size - 1] = '\0';
    DWORD ignored = 0;
    if (rule->secret == secretCredentialWords && !maskCredentialWords(&copy, &ignored)) {
        free(copy);
        return NULL;
    }
    return copy;
}

// Puts the secret part of what is stored out of sight.
static bool maskSecret(const setting_rule* rule, setting_view* view)
{
    if (view->stored == NULL || rule->secret == secretNone) {
        return true;
    }
    bool inForce = view->text != NULL;
    if (rule->secret == secretCredentialWords && view->text != NULL) {
        if (!maskCredentialWords(&view->stored, &view->storedSize)) {
            return false;
        }
        view->masked = true;
        view->text = view->stored;
        return true;
    }
    // Whatever its type, nothing of a secret shows: not even its length.
    SecureZeroMemory(view->stored, view->storedSize);
    free(view->stored);
    view->stored = (char*)malloc(sizeof(secretMask) + 1);
    if (view->stored == NULL) {
        return false;
    }
    memcpy(view->stored, secretMask, sizeof(secretMask));
    view->stored[sizeof(secretMask)] = '\0';
    view->storedSize = sizeof(secretMask);
    view->masked = true;
    view->text = inForce ? view->stored : NULL;
    return true;
}

// Nothing could be read: why, in the view.
static void unreadable(setting_view* view, DWORD error)
{
    view->source = sourceUnreadable;
    char text[systemErrorTextSize];
    systemErrorText(error, text, sizeof(text));
    formatText(view->problem, sizeof(view->problem), "it could not be read: %s", text);
    // The system's text ends with a line break.
    size_t length = strlen(view->problem);
    while (length > 0 && (view->problem[length - 1] == '\n' || view->problem[length - 1] == '\r')) {
        view->problem[--length] = '\0';
    }
}

bool viewSetting(setting_id id, setting_view* view)
{
    const setting_rule* rule = settingRule(id);
    ZeroMemory(view, sizeof(*view));
    view->id = id;
    view->source = sourceDefault;
    view->storedType = REG_NONE;
    view->number = rule->defaultValue;
    DWORD capacity = readCapacity(rule);
    view->stored = (char*)malloc(capacity + 2);
    if (view->stored == NULL) {
        return false;
    }
    DWORD type = REG_NONE;
    DWORD size = capacity;
    bool read = readRawSubkeySetting(rule->subkey, rule->name, &type, view->stored, &size);
    DWORD error = read ? ERROR_SUCCESS : GetLastError();
    if (!read) {
        free(view->stored);
        view->stored = NULL;
        size = 0;
        if (error == ERROR_MORE_DATA) {
            view->storedType = type;
        } else if (error != ERROR_FILE_NOT_FOUND) {
            unreadable(view, error);
            return true;
        }
    } else {
        view->storedType = type;
        view->storedSize = size;
        view->stored[size] = '\0';
        view->stored[size + 1] = '\0';
    }

    if (rule->kind == kindNumber || rule->kind == kindTextNumber) {
        number_reading reading;
        judgeNumberSetting(id, view->stored != NULL ? type : REG_NONE, view->stored != NULL ? view->stored : "",
                           size, &reading);
        view->number = reading.value;
        view->source = reading.source;
        copyText(view->problem, sizeof(view->problem), reading.problem);
        if (error == ERROR_MORE_DATA) {
            copyText(view->problem, sizeof(view->problem),
                     "what is stored is longer than any number, and is taken as absent");
        }
    } else if (error == ERROR_MORE_DATA) {
        view->source = sourceInvalid;
        formatText(view->problem, sizeof(view->problem),
                   rule->kind == kindTextList ? "it is larger than %lu bytes" : "it is longer than %lu characters",
                   (unsigned long)(rule->kind == kindTextList ? capacity : capacity - 1));
    } else if (view->stored == NULL) {
        view->source = sourceDefault;
        view->text = rule->defaultText;
    } else if (rule->kind == kindTextList) {
        if (judgeList(id, type, view->stored, size, view->problem, sizeof(view->problem))) {
            view->source = sourceRegistry;
            view->text = view->stored;
        } else {
            view->source = sourceInvalid;
        }
    } else {
        text_reading reading;
        // A text stored without its terminator gets one in place.
        if (judgeTextSetting(type, view->stored, size, capacity, &reading)) {
            view->text = view->stored;
        }
        view->source = reading.source;
        copyText(view->problem, sizeof(view->problem), reading.problem);
    }
    return maskSecret(rule, view);
}

void releaseSettingView(setting_view* view)
{
    if (view->stored != NULL) {
        SecureZeroMemory(view->stored, view->storedSize);
        free(view->stored);
    }
    view->stored = NULL;
    view->text = NULL;
}

// The value's bytes: size bytes of data, and two NULs after them.
static bool allocateValue(setting_value* value, DWORD type, DWORD size)
{
    value->type = type;
    value->size = size;
    value->data = (char*)calloc(1, (size_t)size + 2);
    return value->data != NULL;
}

bool encodeSettingValue(setting_id id, char* const* words, int count, setting_value* value, char* problem,
                        size_t problemSize)
{
    const setting_rule* rule = settingRule(id);
    value->type = REG_NONE;
    value->data = NULL;
    value->size = 0;
    problem[0] = '\0';
    if (rule->kind != kindTextList && count != 1) {
        copyText(problem, problemSize, "it takes one value; put a value with spaces in double quotes");
        return false;
    }
    switch (rule->kind) {
    case kindNumber: {
        DWORD number = 0;
        if (!spelledNumber(words[0], &number)) {
            formatText(problem, problemSize, "\"%.40s\" is no decimal number", words[0]);
            return false;
        }
        number_reading reading;
        judgeNumberSetting(id, REG_DWORD, (const char*)&number, sizeof(number), &reading);
        if (reading.source == sourceInvalid) {
            copyText(problem, problemSize, reading.problem);
            return false;
        }
        if (!allocateValue(value, REG_DWORD, sizeof(number))) {
            copyText(problem, problemSize, "no memory");
            return false;
        }
        memcpy(value->data, &number, sizeof(number));
        return true;
    }
    case kindText: {
        size_t length = strlen(words[0]);
        if (length + 1 > rule->capacity) {
            formatText(problem, problemSize, "it is longer than %lu characters", (unsigned long)(rule->capacity - 1));
            return false;
        }
        if (!allocateValue(value, REG_SZ, (DWORD)length + 1)) {
            copyText(problem, problemSize, "no memory");
            return false;
        }
        memcpy(value->data, words[0], length + 1);
        return true;
    }
    case kindTextList: {
        size_t total = 1;
        for (int i = 0; i < count; i++) {
            if (words[i][0] == '\0') {
                // A REG_MULTI_SZ ends at its first empty string.
                copyText(problem, problemSize, "a string of the list is empty");
                return false;
            }
            total += strlen(words[i]) + 1;
        }
        if (total > rule->capacity) {
            formatText(problem, problemSize, "it is larger than %lu bytes", (unsigned long)rule->capacity);
            return false;
        }
        if (!allocateValue(value, REG_MULTI_SZ, (DWORD)total)) {
            copyText(problem, problemSize, "no memory");
            return false;
        }
        char* end = value->data;
        for (int i = 0; i < count; i++) {
            size_t length = strlen(words[i]) + 1;
            memcpy(end, words[i], length);
            end += length;
        }
        *end = '\0';
        if (!judgeList(id, REG_MULTI_SZ, value->data, value->size, problem, problemSize)) {
            releaseSettingValue(value);
            return false;
        }
        return true;
    }
    default:
        copyText(problem, problemSize, "it is set by its own command");
        return false;
    }
}

void releaseSettingValue(setting_value* value)
{
    if (value->data != NULL) {
        SecureZeroMemory(value->data, value->size);
        free(value->data);
    }
    value->data = NULL;
    value->size = 0;
}

bool storeSettingValue(setting_id id, const setting_value* value)
{
    const setting_rule* rule = settingRule(id);
    if (rule->subkey != NULL && strcmp(rule->subkey, credentialsKeyName) == 0) {
        // Made guarded before anything goes into it.
        const char* failedCall = NULL;
        if (!protectCredentialsKey(true, &failedCall)) {
            printLastError(failedCall);
            return false;
        }
    }
    return setRawSubkeySetting(rule->subkey, rule->name, value->type, value->data, value->size);
}

bool removeSettingValue(setting_id id)
{
    const setting_rule* rule = settingRule(id);
    return deleteSubkeySetting(rule->subkey, rule->name);
}
