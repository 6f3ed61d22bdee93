#include "settingShow.h"

#include <stdio.h>
#include <string.h>

#include "jsonWriter.h"
#include "serviceCommands.h"
#include "settingCommands.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"
#include "settings/settingValues.h"
#include "settings/settingsTable.h"

// The registry type a kind is stored as.
static const char* kindType(setting_kind kind)
{
    return kind == kindNumber ? "REG_DWORD" : kind == kindTextList ? "REG_MULTI_SZ" : "REG_SZ";
}

static const char* kindName(setting_kind kind)
{
    switch (kind) {
    case kindText:
        return "text";
    case kindTextNumber:
        return "text number";
    case kindNumber:
        return "number";
    default:
        return "list";
    }
}

static const char* sourceName(setting_source source)
{
    switch (source) {
    case sourceRegistry:
        return "registry";
    case sourceDefault:
        return "default";
    case sourceInvalid:
        return "invalid";
    default:
        return "unreadable";
    }
}

static const char* writerName(setting_writer writer)
{
    return writer == writtenByCommand ? "command" : writer == writtenByService ? "service" : "administrator";
}

static bool isNumberKind(setting_kind kind)
{
    return kind == kindNumber || kind == kindTextNumber;
}

// A limit of the table, or none: a minimum of 0, a maximum of MAXDWORD.
static bool hasMinimum(const setting_rule* rule)
{
    return isNumberKind(rule->kind) && rule->minimum != 0;
}

static bool hasMaximum(const setting_rule* rule)
{
    return isNumberKind(rule->kind) && rule->maximum != MAXDWORD;
}

// The most a text holds, in characters, or a list, in bytes.
static DWORD textCapacity(const setting_rule* rule)
{
    return rule->kind == kindTextList ? rule->capacity : rule->capacity - 1;
}

// --- as text -----------------------------------------------------------------

// A text in double quotes, its TABs and line breaks visible.
static void printQuoted(const char* text)
{
    putchar('"');
    for (const char* p = text; *p != '\0'; p++) {
        switch (*p) {
        case '\t':
            fputs("\\t", stdout);
            break;
        case '\n':
            fputs("\\n", stdout);
            break;
        case '\r':
            fputs("\\r", stdout);
            break;
        case '"':
            fputs("\\\"", stdout);
            break;
        case '\\':
            fputs("\\\\", stdout);
            break;
        default:
            putchar(*p);
        }
    }
    putchar('"');
}

static void printList(const char* list)
{
    if (list[0] == '\0') {
        fputs("(an empty list)", stdout);
    }
    for (const char* p = list; *p != '\0'; p += strlen(p) + 1) {
        if (p != list) {
            putchar(' ');
        }
        printQuoted(p);
    }
}

static void printNumber(const setting_rule* rule, DWORD number)
{
    if (strcmp(rule->unit, "flag") == 0) {
        printf("%lu (%s)", (unsigned long)number, number != 0 ? "on" : "off");
    } else {
        printf("%lu %s", (unsigned long)number, rule->unit);
    }
}

// What is stored, raw: its type and its data as that type has it.
static void printStored(const setting_view* view)
{
    const char* type = registryTypeName(view->storedType);
    if (type != NULL) {
        fputs(type, stdout);
    } else {
        printf("type %lu", (unsigned long)view->storedType);
    }
    if (view->stored == NULL) {
        return;
    }
    if (view->masked && settingRule(view->id)->secret == secretWhole) {
        printf(" %s", secretMask);
    } else if ((view->storedType == REG_DWORD && view->storedSize == 4) ||
               (view->storedType == REG_QWORD && view->storedSize == 8)) {
        ULONGLONG number = 0;
        memcpy(&number, view->stored, view->storedSize);
        printf(" %llu", (unsigned long long)number);
    } else if (view->storedType == REG_SZ || view->storedType == REG_EXPAND_SZ) {
        putchar(' ');
        printQuoted(view->stored);
    } else if (view->storedType == REG_MULTI_SZ) {
        putchar(' ');
        printList(view->stored);
    } else {
        printf(", %lu bytes", (unsigned long)view->storedSize);
    }
}

static void printValueInForce(const setting_rule* rule, const setting_view* view)
{
    if (view->source == sourceUnreadable) {
        fputs("(unknown)", stdout);
    } else if (isNumberKind(rule->kind)) {
        printNumber(rule, view->number);
    } else if (view->text == NULL) {
        fputs("(none)", stdout);
    } else if (rule->kind == kindTextList) {
        printList(view->text);
    } else {
        printQuoted(view->text);
    }
}

static void printSource(const setting_rule* rule, const setting_view* view)
{
    switch (view->source) {
    case sourceRegistry:
        fputs("from the registry", stdout);
        break;
    case sourceDefault:
        fputs(view->storedType == REG_NONE ? "the default (nothing stored)" : "the default, which the stored value stands for",
              stdout);
        if (view->problem[0] != '\0') {
            printf(": %s", view->problem);
        }
        break;
    case sourceInvalid:
        printf("%s, because the stored value cannot be used: %s",
               isNumberKind(rule->kind) ? (view->number == rule->defaultValue ? "the default" : "its nearest limit")
                                        : "nothing",
               view->problem);
        break;
    default:
        printf("unknown: %s", view->problem);
        break;
    }
    if (view->storedType != REG_NONE && view->source != sourceUnreadable) {
        fputs("; stored: ", stdout);
        printStored(view);
    }
}

static void printRule(const setting_rule* rule)
{
    printf("%s", kindType(rule->kind));
    if (rule->kind == kindTextNumber) {
        fputs(" decimal text", stdout);
    }
    printf(", %s", rule->unit);
    if (isNumberKind(rule->kind)) {
        printf(", default %lu", (unsigned long)rule->defaultValue);
        if (hasMinimum(rule)) {
            printf(", at least %lu (a smaller value means %s)", (unsigned long)rule->minimum,
                   rule->below == belowMeansDefault ? "the default" : "the minimum");
        }
        if (hasMaximum(rule)) {
            printf(", at most %lu", (unsigned long)rule->maximum);
        }
    } else {
        printf(", at most %lu %s", (unsigned long)textCapacity(rule),
               rule->kind == kindTextList ? "bytes" : "characters");
    }
    if (rule->secret != secretNone) {
        fputs(rule->secret == secretWhole ? ", secret" : ", secret after -username and -password", stdout);
    }
    if (rule->writer == writtenByService) {
        fputs(", kept by the service itself", stdout);
    }
}

static void printSettingName(const setting_rule* rule)
{
    if (rule->subkey != NULL) {
        printf("%s\\", rule->subkey);
    }
    fputs(rule->name, stdout);
}

static void printView(const setting_view* view)
{
    const setting_rule* rule = settingRule(view->id);
    printSettingName(rule);
    fputs(" = ", stdout);
    printValueInForce(rule, view);
    fputs("\n    ", stdout);
    printSource(rule, view);
    fputs("\n    ", stdout);
    printRule(rule);
    fputs("\n", stdout);
}

// --- as JSON -------------------------------------------------------------------

static void jsonList(json_writer* writer, const char* name, const char* list)
{
    jsonBeginArray(writer, name);
    for (const char* p = list; *p != '\0'; p += strlen(p) + 1) {
        jsonText(writer, NULL, p);
    }
    jsonEndArray(writer);
}

static void jsonStored(json_writer* writer, const setting_view* view)
{
    if (view->storedType == REG_NONE || view->source == sourceUnreadable) {
        jsonNull(writer, "stored");
        return;
    }
    jsonBeginObject(writer, "stored");
    const char* type = registryTypeName(view->storedType);
    if (type != NULL) {
        jsonText(writer, "type", type);
    } else {
        jsonNumber(writer, "type", view->storedType);
    }
    if (view->stored == NULL) {
        // Too large to read here.
        jsonNull(writer, "value");
    } else if (view->masked && settingRule(view->id)->secret == secretWhole) {
        jsonText(writer, "value", secretMask);
    } else if ((view->storedType == REG_DWORD && view->storedSize == 4) ||
               (view->storedType == REG_QWORD && view->storedSize == 8)) {
        ULONGLONG number = 0;
        memcpy(&number, view->stored, view->storedSize);
        jsonNumber(writer, "value", number);
    } else if (view->storedType == REG_SZ || view->storedType == REG_EXPAND_SZ) {
        jsonText(writer, "value", view->stored);
    } else if (view->storedType == REG_MULTI_SZ) {
        jsonList(writer, "value", view->stored);
    } else {
        // Bytes of any other type, in hex.
        char hex[2 * 64 + 4];
        size_t shown = view->storedSize < 64 ? view->storedSize : 64;
        for (size_t i = 0; i < shown; i++) {
            formatText(hex + 2 * i, 3, "%02x", (unsigned char)view->stored[i]);
        }
        hex[2 * shown] = '\0';
        if (shown < view->storedSize) {
            appendText(hex, sizeof(hex), "...");
        }
        jsonText(writer, "value", hex);
    }
    jsonEndObject(writer);
}

static void jsonLimit(json_writer* writer, const char* name, bool has, DWORD value)
{
    if (has) {
        jsonNumber(writer, name, value);
    } else {
        jsonNull(writer, name);
    }
}

static void jsonView(json_writer* writer, const setting_view* view)
{
    const setting_rule* rule = settingRule(view->id);
    bool number = isNumberKind(rule->kind);
    jsonBeginObject(writer, NULL);
    jsonText(writer, "name", rule->name);
    jsonText(writer, "subkey", rule->subkey);
    jsonText(writer, "kind", kindName(rule->kind));
    jsonText(writer, "type", kindType(rule->kind));
    jsonText(writer, "unit", rule->unit);
    jsonLimit(writer, "default", number, rule->defaultValue);
    jsonLimit(writer, "minimum", hasMinimum(rule), rule->minimum);
    jsonLimit(writer, "maximum", hasMaximum(rule), rule->maximum);
    if (hasMinimum(rule)) {
        jsonText(writer, "belowMinimum", rule->below == belowMeansDefault ? "default" : "minimum");
    } else {
        jsonNull(writer, "belowMinimum");
    }
    jsonLimit(writer, "capacity", !number, textCapacity(rule));
    jsonBool(writer, "secret", rule->secret != secretNone);
    jsonText(writer, "writtenBy", writerName(rule->writer));
    if (view->source == sourceUnreadable) {
        jsonNull(writer, "value");
    } else if (number) {
        jsonNumber(writer, "value", view->number);
    } else if (view->text == NULL) {
        jsonNull(writer, "value");
    } else if (rule->kind == kindTextList) {
        jsonList(writer, "value", view->text);
    } else {
        jsonText(writer, "value", view->text);
    }
    jsonText(writer, "source", sourceName(view->source));
    jsonText(writer, "problem", view->problem[0] != '\0' ? view->problem : NULL);
    jsonStored(writer, view);
    jsonEndObject(writer);
}

// --- the commands ---------------------------------------------------------------

int showSettings(bool json)
{
    if (!lookUpServiceForSettings()) {
        return 1;
    }
    json_writer writer;
    if (json) {
        beginJson(&writer, stdout);
        jsonBeginObject(&writer, NULL);
        jsonText(&writer, "service", serviceContext.serviceName);
        jsonText(&writer, "displayName", serviceContext.displayName);
        jsonBeginArray(&writer, "settings");
    } else {
        printf("Settings of service \"%s\" (%s), under HKLM\\SYSTEM\\CurrentControlSet\\Services\\%s:\n",
               serviceContext.displayName, serviceContext.serviceName, serviceContext.serviceName);
    }
    int result = 0;
    for (int i = 0; i < settingCount; i++) {
        setting_view view;
        if (!viewSetting((setting_id)i, &view)) {
            // Out of memory: say so where the setting would stand.
            printf("%s: no memory to read it\n", settingRule((setting_id)i)->name);
            result = 1;
            continue;
        }
        if (json) {
            jsonView(&writer, &view);
        } else {
            printView(&view);
        }
        releaseSettingView(&view);
    }
    if (json) {
        jsonEndArray(&writer);
        jsonEndObject(&writer);
        endJson(&writer);
    }
    fflush(stdout);
    return result;
}

int getSetting(const char* name)
{
    setting_id id;
    if (!findNamedSetting(name, &id)) {
        return 1;
    }
    if (!lookUpServiceForSettings()) {
        return 1;
    }
    const setting_rule* rule = settingRule(id);
    setting_view view;
    if (!viewSetting(id, &view)) {
        printf("Error: no memory to read %s\n", rule->name);
        fflush(stdout);
        return 1;
    }
    int result = 0;
    if (view.source == sourceUnreadable) {
        printf("Error: %s: %s\n", rule->name, view.problem);
        result = 1;
    } else if (isNumberKind(rule->kind)) {
        printf("%lu\n", (unsigned long)view.number);
    } else if (view.text != NULL && rule->kind == kindTextList) {
        for (const char* p = view.text; *p != '\0'; p += strlen(p) + 1) {
            printf("%s\n", p);
        }
    } else if (view.text != NULL) {
        printf("%s\n", view.text);
    }
    releaseSettingView(&view);
    fflush(stdout);
    return result;
}
