#include "settingsTable.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "settings.h"
#include "platform/eventLog.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"

// In setting_id order.
const setting_rule settingRules[settingCount] = {
    // name, kind, capacity, default, minimum, maximum, below the minimum, ms per unit, unit, writer
    {"OrvaServer", kindText, MAX_PATH, 0, 0, 0, belowMeansDefault, 0, "text", writtenByAdministrator},
    {"Parameters", kindText, 4196, 0, 0, 0, belowMeansDefault, 0, "text", writtenByAdministrator},
    {"SystemOut", kindText, MAX_PATH, 0, 0, 0, belowMeansDefault, 0, "file path", writtenByAdministrator},
    {"SystemErr", kindText, MAX_PATH, 0, 0, 0, belowMeansDefault, 0, "file path", writtenByAdministrator},
    {"NoRestart", kindNumber, 0, 0, 0, MAXDWORD, belowMeansDefault, 0, "flag", writtenByAdministrator},
    // The two timeouts and the two log limits keep their text form and their
    // lenient reading: the setting commands store what the administrator
    // typed, and a timeout below its minimum stands for the default.
    {"StartTimeout", kindTextNumber, 256, 240, 60, MAXDWORD, belowMeansDefault, 1000, "seconds", writtenByCommand},
    {"StopTimeout", kindTextNumber, 256, 180, 60, MAXDWORD, belowMeansDefault, 1000, "seconds", writtenByCommand},
    {"LogFileSize", kindTextNumber, 256, minLogFileSizeKb, minLogFileSizeKb, MAXDWORD, belowMeansMinimum, 0, "KB", writtenByCommand},
    {"LogFileRotationLimit", kindTextNumber, 256, minRotationLimit, minRotationLimit, MAXDWORD, belowMeansMinimum, 0, "files",
     writtenByCommand},
    {"CurrentOverwriteLog", kindNumber, 0, 1, 0, MAXDWORD, belowMeansDefault, 0, "file number", writtenByService},
    // A day: a server that keeps running that long is not in a restart loop.
    {"RestartThrottle", kindNumber, 0, 0, 0, 86400000, belowMeansDefault, 1, "milliseconds",
     writtenByAdministrator},
    {"Environment", kindTextList, 32768, 0, 0, 0, belowMeansDefault, 0, "NAME=VALUE strings",
     writtenByAdministrator},
    {"PreShutdown", kindNumber, 0, 1, 0, MAXDWORD, belowMeansDefault, 0, "flag", writtenByAdministrator},
    {"HealthCheck", kindText, MAX_PATH, 0, 0, 0, belowMeansDefault, 0, "URL", writtenByAdministrator},
    {"HealthCheckInterval", kindNumber, 0, 30, 5, 86400, belowMeansMinimum, 1000, "seconds",
     writtenByAdministrator},
    // An hour: a probe that takes longer is no health check.
    {"HealthCheckTimeout", kindNumber, 0, 10, 1, 3600, belowMeansMinimum, 1000, "seconds", writtenByAdministrator},
    {"HealthCheckFailures", kindNumber, 0, 3, 1, 1000, belowMeansMinimum, 0, "probes", writtenByAdministrator},
    {"KillProcessTree", kindNumber, 0, 1, 0, MAXDWORD, belowMeansDefault, 0, "flag", writtenByAdministrator},
    // The stop command's credentials, where only SYSTEM and the
    // Administrators can read them.
    {"UserName", kindText, MAX_PATH, 0, 0, 0, belowMeansDefault, 0, "text", writtenByAdministrator, credentialsKeyName},
    {"Password", kindText, MAX_PATH, 0, 0, 0, belowMeansDefault, 0, "text", writtenByAdministrator, credentialsKeyName},
    // 0 turns the thread dumps off. A minute: a dump that takes longer
    // holds up every hang restart and forced stop for nothing.
    {"ThreadDumpWait", kindNumber, 0, 5, 0, 60, belowMeansDefault, 1000, "seconds", writtenByAdministrator},
    // The logs' lifecycle beyond their size; absent, the logs rotate by size
    // alone into numbered files, as always. LogRotateAt holds up to 32 times.
    {"LogRotateAt", kindText, 256, 0, 0, 0, belowMeansDefault, 0, "HH:MM list", writtenByAdministrator},
    {"LogRotateOnStart", kindNumber, 0, 0, 0, MAXDWORD, belowMeansDefault, 0, "flag", writtenByAdministrator},
    // A hundred years and a petabyte: larger numbers are typing errors.
    {"LogRetentionDays", kindNumber, 0, 0, 0, 36500, belowMeansDefault, 0, "days", writtenByAdministrator},
    {"LogRetentionMB", kindNumber, 0, 0, 0, 1073741824, belowMeansDefault, 0, "MB", writtenByAdministrator},
    {"LogCompress", kindNumber, 0, 0, 0, MAXDWORD, belowMeansDefault, 0, "flag", writtenByAdministrator},
};

const setting_rule* settingRule(setting_id id)
{
    return &settingRules[id];
}

// Settings are read at every use, by several threads: a bad value is
// reported once, and again only after it has read well in between.
static LONG badValueReported[settingCount];

void resetSettingReports()
{
    for (LONG& reported : badValueReported) {
        InterlockedExchange(&reported, 0);
    }
}

static void settingReadWell(setting_id id)
{
    if (badValueReported[id] != 0) {
        InterlockedExchange(&badValueReported[id], 0);
    }
}

static void reportBadSetting(setting_id id, const char* reason, const char* used)
{
    if (InterlockedExchange(&badValueReported[id], 1) == 0) {
        reportEvent(EVENTLOG_WARNING_TYPE, MSG_SETTING_INVALID, 4, settingRules[id].name,
                    serviceContext.serviceName, reason, used);
    }
}

static const char* typeName(DWORD type)
{
    switch (type) {
    case REG_SZ:
        return "REG_SZ";
    case REG_EXPAND_SZ:
        return "REG_EXPAND_SZ";
    case REG_BINARY:
        return "REG_BINARY";
    case REG_DWORD:
        return "REG_DWORD";
    case REG_MULTI_SZ:
        return "REG_MULTI_SZ";
    case REG_QWORD:
        return "REG_QWORD";
    default:
        return "a value of another type";
    }
}

static bool isText(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ;
}

static void reportWrongType(setting_id id, DWORD type, const char* expected, const char* used)
{
    char reason[96];
    formatText(reason, sizeof(reason), "it is %s, not %s", typeName(type), expected);
    reportBadSetting(id, reason, used);
}

// The number a REG_SZ of a REG_DWORD setting spells: decimal digits, white
// space around them allowed, nothing else. False for anything else, so
// "30s" or "-1" is not mistaken for a number of another meaning.
static bool spelledNumber(const char* text, DWORD* number)
{
    const unsigned char* p = (const unsigned char*)text;
    while (isspace(*p)) {
        p++;
    }
    if (*p < '0' || *p > '9') {
        return false;
    }
    ULONGLONG value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (*p - '0');
        if (value > MAXDWORD) {
            return false;
        }
    }
    while (isspace(*p)) {
        p++;
    }
    if (*p != '\0') {
        return false;
    }
    *number = (DWORD)value;
    return true;
}

// What the default is called in an event.
static void describeDefault(const setting_rule* rule, char* used, size_t size)
{
    formatText(used, size, "the default, %lu", (unsigned long)rule->defaultValue);
}

// The number as stored, before any limit; false when absent (silently) or
// unusable (reported), and the default applies.
static bool storedNumber(setting_id id, DWORD* number)
{
    const setting_rule* rule = &settingRules[id];
    char data[256];
    DWORD type = REG_NONE;
    DWORD size = sizeof(data) - 1;
    char used[48];
    describeDefault(rule, used, sizeof(used));
    if (!getRawSubkeySetting(rule->subkey, rule->name, &type, data, &size)) {
        // Absent, or a text longer than any number: the default, as always.
        return false;
    }
    data[size] = '\0';
    if (rule->kind == kindTextNumber) {
        if (!isText(type)) {
            reportWrongType(id, type, "REG_SZ", used);
            return false;
        }
        *number = (DWORD)parseNumber(data);
        return true;
    }
    if (type == REG_DWORD && size == sizeof(DWORD)) {
        memcpy(number, data, sizeof(DWORD));
        return true;
    }
    if (isText(type)) {
        if (spelledNumber(data, number)) {
            return true;
        }
        char reason[96];
        formatText(reason, sizeof(reason), "the text \"%.40s\" is no decimal number", data);
        reportBadSetting(id, reason, used);
        return false;
    }
    reportWrongType(id, type, "REG_DWORD", used);
    return false;
}

// The effective number in the setting's unit, or in milliseconds.
static ULONGLONG effectiveNumber(setting_id id, bool inMilliseconds)
{
    const setting_rule* rule = &settingRules[id];
    ULONGLONG scale = inMilliseconds && rule->msPerUnit != 0 ? rule->msPerUnit : 1;
    DWORD stored = 0;
    if (!storedNumber(id, &stored)) {
        return rule->defaultValue * scale;
    }
    if (rule->kind == kindTextNumber) {
        // Compared in the 32 bits they have always been: seconds times 1000
        // wrap, so a negative count of seconds is a very long timeout, and a
        // value below the minimum is what the setting commands store to mean
        // the default. Neither is a fault.
        DWORD unitScale = rule->msPerUnit != 0 ? rule->msPerUnit : 1;
        DWORD scaled = stored * unitScale;
        settingReadWell(id);
        if (scaled < rule->minimum * unitScale) {
            DWORD value = rule->below == belowMeansDefault ? rule->defaultValue : rule->minimum;
            return value * scale;
        }
        return scale == 1 ? stored : scaled;
    }
    char used[48];
    if (stored < rule->minimum) {
        DWORD value = rule->below == belowMeansDefault ? rule->defaultValue : rule->minimum;
        char reason[64];
        formatText(reason, sizeof(reason), "%lu is below the least value, %lu", (unsigned long)stored,
                   (unsigned long)rule->minimum);
        formatText(used, sizeof(used), "%lu", (unsigned long)value);
        reportBadSetting(id, reason, used);
        return value * scale;
    }
    if (stored > rule->maximum) {
        char reason[64];
        formatText(reason, sizeof(reason), "%lu is above the greatest value, %lu", (unsigned long)stored,
                   (unsigned long)rule->maximum);
        formatText(used, sizeof(used), "%lu", (unsigned long)rule->maximum);
        reportBadSetting(id, reason, used);
        return rule->maximum * scale;
    }
    settingReadWell(id);
    return stored * scale;
}

DWORD numberSetting(setting_id id)
{
    return (DWORD)effectiveNumber(id, false);
}

ULONGLONG millisecondsSetting(setting_id id)
{
    return effectiveNumber(id, true);
}

bool flagSetting(setting_id id)
{
    return numberSetting(id) != 0;
}

bool textSetting(setting_id id, char* buffer, DWORD size)
{
    const setting_rule* rule = &settingRules[id];
    if (size == 0) {
        return false;
    }
    buffer[0] = '\0';
    DWORD type = REG_NONE;
    DWORD stored = size;
    if (!getRawSubkeySetting(rule->subkey, rule->name, &type, buffer, &stored)) {
        // ERROR_MORE_DATA stays the last error: the caller refuses a value
        // it cannot hold whole.
        buffer[0] = '\0';
        return false;
    }
    if (!isText(type)) {
        buffer[0] = '\0';
        reportWrongType(id, type, "REG_SZ", "nothing; it is taken as absent");
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    settingReadWell(id);
    // The registry does not promise a terminator.
    if (stored == 0) {
        buffer[0] = '\0';
    } else if (buffer[stored - 1] != '\0') {
        if (stored >= size) {
            buffer[0] = '\0';
            SetLastError(ERROR_MORE_DATA);
            return false;
        }
        buffer[stored] = '\0';
    }
    return true;
}

DWORD getStartTimeoutMs()
{
    return (DWORD)millisecondsSetting(settingStartTimeout);
}

DWORD getStopTimeoutMs()
{
    return (DWORD)millisecondsSetting(settingStopTimeout);
}

DWORD getLogFileSizeKb()
{
    return numberSetting(settingLogFileSize);
}

DWORD getRotationLimit()
{
    return numberSetting(settingRotationLimit);
}

DWORD getCurrentOverwriteLog()
{
    DWORD value = numberSetting(settingCurrentOverwriteLog);
    setCurrentOverwriteLog(value);
    return value;
}

void setCurrentOverwriteLog(DWORD value)
{
    const char* name = settingRules[settingCurrentOverwriteLog].name;
    if (!setDwordSetting(name, value)) {
        printf("%s failed with error %d\n", name, (int)GetLastError());
        fflush(stdout);
    }
}
