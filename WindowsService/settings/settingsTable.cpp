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
    // Its -username and -password words may carry the stop command's
    // credentials.
    {"Parameters", kindText, 4196, 0, 0, 0, belowMeansDefault, 0, "text", writtenByAdministrator, NULL,
     secretCredentialWords},
    // Templates of the property library: {orva.rootdir} is the installation
    // root, {orva.server.name} the OrvaServer value.
    {"SystemOut", kindText, MAX_PATH, 0, 0, 0, belowMeansDefault, 0, "file path", writtenByAdministrator, NULL,
     secretNone, "{orva.rootdir}\\logs\\{orva.server.name}-out.log"},
    {"SystemErr", kindText, MAX_PATH, 0, 0, 0, belowMeansDefault, 0, "file path", writtenByAdministrator, NULL,
     secretNone, "{orva.rootdir}\\logs\\{orva.server.name}-err.log"},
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
    {"UserName", kindText, MAX_PATH, 0, 0, 0, belowMeansDefault, 0, "text", writtenByAdministrator, credentialsKeyName,
     secretWhole},
    {"Password", kindText, MAX_PATH, 0, 0, 0, belowMeansDefault, 0, "text", writtenByAdministrator, credentialsKeyName,
     secretWhole},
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
    // 0 off (the output as it comes), 1 local time, 2 UTC.
    {"LogTimestamp", kindNumber, 0, 0, 0, 2, belowMeansDefault, 0, "mode", writtenByAdministrator},
    // One rule a string: stream|text|actions|cooldownSeconds.
    {"OutputTriggers", kindTextList, 65536, 0, 0, 0, belowMeansDefault, 0, "rule strings", writtenByAdministrator},
    // The restart policy an operator sets: what the server's exit codes
    // mean, and restarts at set times or past limits of the server's
    // process tree. Absent, a server that ends is relaunched, as always.
    {"ExitActions", kindTextList, 4096, 0, 0, 0, belowMeansDefault, 0, "code=action strings",
     writtenByAdministrator},
    {"RestartAt", kindText, 256, 0, 0, 0, belowMeansDefault, 0, "HH:MM or weekday HH:MM list",
     writtenByAdministrator},
    // A terabyte, and Windows' own cap on a process's handles: larger
    // numbers are typing errors.
    {"RestartMaxPrivateMB", kindNumber, 0, 0, 0, 1048576, belowMeansDefault, 0, "MB", writtenByAdministrator},
    {"RestartMaxHandles", kindNumber, 0, 0, 0, 16777216, belowMeansDefault, 0, "handles", writtenByAdministrator},
    // Sampling more often than every 5 s buys nothing for a leak, and
    // costs the server's whole process tree a look each time.
    {"ResourceCheckInterval", kindNumber, 0, 30, 5, 86400, belowMeansMinimum, 1000, "seconds",
     writtenByAdministrator},
    {"ResourceCheckFailures", kindNumber, 0, 3, 1, 1000, belowMeansMinimum, 0, "checks", writtenByAdministrator},
    // A planned restart every minute at most: more is a loop, not a plan.
    {"PlannedRestartsPerHour", kindNumber, 0, 3, 1, 60, belowMeansMinimum, 0, "restarts", writtenByAdministrator},
};

const setting_rule* settingRule(setting_id id)
{
    return &settingRules[id];
}

bool findSetting(const char* name, setting_id* id)
{
    for (int i = 0; i < settingCount; i++) {
        const setting_rule* rule = &settingRules[i];
        const char* bare = name;
        if (rule->subkey != NULL) {
            size_t length = strlen(rule->subkey);
            if (_strnicmp(name, rule->subkey, length) == 0 && name[length] == '\\') {
                bare = name + length + 1;
            }
        }
        if (_stricmp(bare, rule->name) == 0) {
            *id = (setting_id)i;
            return true;
        }
    }
    return false;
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

const char* registryTypeName(DWORD type)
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
        return NULL;
    }
}

static bool isText(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ;
}

static void describeWrongType(char* problem, size_t size, DWORD type, const char* expected)
{
    const char* name = registryTypeName(type);
    formatText(problem, size, "it is %s, not %s", name != NULL ? name : "a value of another type", expected);
}

bool spelledNumber(const char* text, DWORD* number)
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

bool textNumberBelowMinimum(const setting_rule* rule, int value)
{
    // Compared in the 32 bits they have always been: seconds times 1000
    // wrap, so a negative count of seconds is a very long timeout.
    DWORD unitScale = rule->msPerUnit != 0 ? rule->msPerUnit : 1;
    return (DWORD)value * unitScale < rule->minimum * unitScale;
}

// What stands in for a value that cannot be used, in the reading's used.
static void readAsDefault(const setting_rule* rule, number_reading* reading)
{
    reading->value = rule->defaultValue;
    reading->source = sourceInvalid;
    formatText(reading->used, sizeof(reading->used), "the default, %lu", (unsigned long)rule->defaultValue);
}

void judgeNumberSetting(setting_id id, DWORD type, const char* data, DWORD size, number_reading* reading)
{
    const setting_rule* rule = &settingRules[id];
    reading->value = rule->defaultValue;
    reading->source = sourceDefault;
    reading->type = type;
    reading->stored = 0;
    reading->problem[0] = '\0';
    reading->used[0] = '\0';
    if (type == REG_NONE) {
        return;
    }
    if (rule->kind == kindTextNumber) {
        if (!isText(type)) {
            describeWrongType(reading->problem, sizeof(reading->problem), type, "REG_SZ");
            readAsDefault(rule, reading);
            return;
        }
        // Read leniently; a value below the minimum is what the setting
        // commands store to mean the default (or the minimum): no fault.
        reading->stored = (DWORD)parseNumber(data);
        if (textNumberBelowMinimum(rule, (int)reading->stored)) {
            reading->value = rule->below == belowMeansDefault ? rule->defaultValue : rule->minimum;
            reading->source = rule->below == belowMeansDefault ? sourceDefault : sourceRegistry;
        } else {
            reading->value = reading->stored;
            reading->source = sourceRegistry;
        }
        return;
    }
    if (type == REG_DWORD && size == sizeof(DWORD)) {
        memcpy(&reading->stored, data, sizeof(DWORD));
    } else if (isText(type)) {
        if (!spelledNumber(data, &reading->stored)) {
            formatText(reading->problem, sizeof(reading->problem), "the text \"%.40s\" is no decimal number", data);
            readAsDefault(rule, reading);
            return;
        }
    } else {
        describeWrongType(reading->problem, sizeof(reading->problem), type, "REG_DWORD");
        readAsDefault(rule, reading);
        return;
    }
    DWORD stored = reading->stored;
    if (stored < rule->minimum) {
        reading->value = rule->below == belowMeansDefault ? rule->defaultValue : rule->minimum;
        reading->source = sourceInvalid;
        formatText(reading->problem, sizeof(reading->problem), "%lu is below the least value, %lu",
                   (unsigned long)stored, (unsigned long)rule->minimum);
        formatText(reading->used, sizeof(reading->used), "%lu", (unsigned long)reading->value);
    } else if (stored > rule->maximum) {
        reading->value = rule->maximum;
        reading->source = sourceInvalid;
        formatText(reading->problem, sizeof(reading->problem), "%lu is above the greatest value, %lu",
                   (unsigned long)stored, (unsigned long)rule->maximum);
        formatText(reading->used, sizeof(reading->used), "%lu", (unsigned long)rule->maximum);
    } else {
        reading->value = stored;
        reading->source = sourceRegistry;
    }
}

void readNumberSetting(setting_id id, number_reading* reading)
{
    const setting_rule* rule = &settingRules[id];
    char data[256];
    DWORD type = REG_NONE;
    DWORD size = sizeof(data) - 1;
    if (!getRawSubkeySetting(rule->subkey, rule->name, &type, data, &size)) {
        // Absent, or a text longer than any number: the default, as always.
        type = REG_NONE;
        size = 0;
    }
    data[size] = '\0';
    judgeNumberSetting(id, type, data, size, reading);
}

// The reading's outcome told once: a bad value reported, one that reads
// well again forgotten. Nothing stored is neither.
static void noteReading(setting_id id, setting_source source, DWORD type, const char* problem, const char* used)
{
    if (source == sourceInvalid) {
        reportBadSetting(id, problem, used);
    } else if (type != REG_NONE) {
        settingReadWell(id);
    }
}

// The effective number in the setting's unit, or in milliseconds.
static ULONGLONG effectiveNumber(setting_id id, bool inMilliseconds)
{
    const setting_rule* rule = &settingRules[id];
    number_reading reading;
    readNumberSetting(id, &reading);
    noteReading(id, reading.source, reading.type, reading.problem, reading.used);
    if (!inMilliseconds || rule->msPerUnit == 0) {
        return reading.value;
    }
    if (rule->kind == kindTextNumber && reading.type != REG_NONE && reading.value == reading.stored) {
        // The designed 32-bit wrap of a stored count of seconds.
        return (DWORD)(reading.stored * rule->msPerUnit);
    }
    return (ULONGLONG)reading.value * rule->msPerUnit;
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

bool judgeTextSetting(DWORD type, char* data, DWORD size, DWORD capacity, text_reading* reading)
{
    reading->source = sourceInvalid;
    reading->type = type;
    reading->problem[0] = '\0';
    if (!isText(type)) {
        describeWrongType(reading->problem, sizeof(reading->problem), type, "REG_SZ");
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    // The registry does not promise a terminator.
    if (size == 0) {
        data[0] = '\0';
    } else if (data[size - 1] != '\0') {
        if (size >= capacity) {
            data[0] = '\0';
            formatText(reading->problem, sizeof(reading->problem), "it is longer than %lu characters",
                       (unsigned long)(capacity - 1));
            SetLastError(ERROR_MORE_DATA);
            return false;
        }
        data[size] = '\0';
    }
    reading->source = sourceRegistry;
    return true;
}

bool readTextSetting(setting_id id, char* buffer, DWORD size, text_reading* reading)
{
    const setting_rule* rule = &settingRules[id];
    reading->source = sourceDefault;
    reading->type = REG_NONE;
    reading->problem[0] = '\0';
    if (size == 0) {
        return false;
    }
    buffer[0] = '\0';
    DWORD type = REG_NONE;
    DWORD stored = size;
    if (!getRawSubkeySetting(rule->subkey, rule->name, &type, buffer, &stored)) {
        // ERROR_MORE_DATA stays the last error: the caller refuses a value
        // it cannot hold whole.
        DWORD error = GetLastError();
        buffer[0] = '\0';
        if (error == ERROR_MORE_DATA) {
            reading->source = sourceInvalid;
            reading->type = type;
            formatText(reading->problem, sizeof(reading->problem), "it is longer than %lu characters",
                       (unsigned long)(size - 1));
        }
        SetLastError(error);
        return false;
    }
    if (!judgeTextSetting(type, buffer, stored, size, reading)) {
        buffer[0] = '\0';
        return false;
    }
    return true;
}

bool textSetting(setting_id id, char* buffer, DWORD size)
{
    text_reading reading;
    if (readTextSetting(id, buffer, size, &reading)) {
        settingReadWell(id);
        return true;
    }
    // Too long is the caller's to report (it knows what becomes of it).
    if (reading.source == sourceInvalid && GetLastError() != ERROR_MORE_DATA) {
        reportBadSetting(id, reading.problem, "nothing; it is taken as absent");
        SetLastError(ERROR_FILE_NOT_FOUND);
    }
    return false;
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
