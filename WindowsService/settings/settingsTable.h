#pragma once
// Every setting of a service in one table: its registry value, type,
// default, limits and unit, and who may set it. The getters, the setting
// commands, the pre-shutdown timeout and the guide's table of values all
// come from it; nothing else names a value.

#include <windows.h>

const int minLogFileSizeKb = 200;   // smallest LogFileSize accepted, in KB
const int minRotationLimit = 1000;  // smallest LogFileRotationLimit accepted

enum setting_id {
    settingOrvaServer,
    settingParameters,
    settingSystemOut,
    settingSystemErr,
    settingNoRestart,
    settingStartTimeout,
    settingStopTimeout,
    settingLogFileSize,
    settingRotationLimit,
    settingCurrentOverwriteLog,
    settingRestartThrottle,
    settingEnvironment,
    settingPreShutdown,
    settingHealthCheck,
    settingHealthCheckInterval,
    settingHealthCheckTimeout,
    settingHealthCheckFailures,
    settingKillProcessTree,
    settingStopUserName,
    settingStopPassword,
    settingThreadDumpWait,
    settingLogRotateAt,
    settingLogRotateOnStart,
    settingLogRetentionDays,
    settingLogRetentionMB,
    settingLogCompress,
    settingLogTimestamp,
    settingOutputTriggers,
    settingExitActions,
    settingRestartAt,
    settingRestartMaxPrivateMB,
    settingRestartMaxHandles,
    settingResourceCheckInterval,
    settingResourceCheckFailures,
    settingPlannedRestartsPerHour,
    settingCount
};

// How a value is stored.
enum setting_kind {
    kindText,        // REG_SZ (or REG_EXPAND_SZ) text, used as it stands
    kindTextNumber,  // REG_SZ decimal text, read leniently (the setting commands store these)
    kindNumber,      // REG_DWORD; a REG_SZ that spells a decimal number is that number
    kindTextList     // REG_MULTI_SZ
};

// What a number below the minimum stands for.
enum below_minimum { belowMeansDefault, belowMeansMinimum };

// What of a value is a secret, never shown by a command: nothing, the
// whole value, or the value after each -username and -password word of a
// TAB-separated text.
enum setting_secret { secretNone, secretWhole, secretCredentialWords };

// Who writes the value.
enum setting_writer {
    writtenByAdministrator,  // the installation procedure or the administrator
    writtenByCommand,        // an orvasvc setting command (and the administrator)
    writtenByService         // the running service itself
};

struct setting_rule {
    const char* name;
    setting_kind kind;
    DWORD capacity;        // text: bytes with the terminator
    DWORD defaultValue;    // numbers, in unit
    DWORD minimum;
    DWORD maximum;         // numbers only; larger values give the maximum
    below_minimum below;
    DWORD msPerUnit;       // time settings: milliseconds in one unit; 0 for others
    const char* unit;      // as the guide says it
    setting_writer writer;
    const char* subkey = NULL;  // a subkey of the service's key holds it
    setting_secret secret = secretNone;
    const char* defaultText = NULL;  // what an absent text stands for, when it stands for one
};

extern const setting_rule settingRules[settingCount];

// The rule of one setting; its name is settingRule(id)->name.
const setting_rule* settingRule(setting_id id);

// The setting a name stands for, compared without regard to case; a value
// of a subkey may be named with it ("Credentials\\Password") or alone.
// False when no setting has that name.
bool findSetting(const char* name, setting_id* id);

// Where the value in force comes from.
enum setting_source {
    sourceRegistry,  // the stored value, as it is meant
    sourceDefault,   // nothing stored, or a stored number that stands for the default
    sourceInvalid,   // the stored value cannot be used as it stands: reported, and replaced
    sourceUnreadable // a command could not read it (no right to): what the service reads is unknown
};

// A number setting as the service reads it, judged without a report: the
// getters below report what this finds wrong.
struct number_reading {
    DWORD value;           // in force, in the setting's unit
    setting_source source;
    DWORD type;            // as stored; REG_NONE when absent
    DWORD stored;          // the number as stored, when it reads as one
    char problem[96];      // sourceInvalid: what is wrong
    char used[48];         // sourceInvalid: what is used instead
};
void readNumberSetting(setting_id id, number_reading* reading);
// The same judgement of a value given as its type and bytes (REG_NONE:
// absent); a text must be terminated within them.
void judgeNumberSetting(setting_id id, DWORD type, const char* data, DWORD size, number_reading* reading);

// "REG_SZ", "REG_DWORD", ...; null for a type without a name here.
const char* registryTypeName(DWORD type);

// Whether text is a plain decimal number (white space around it allowed,
// nothing else), as REG_SZ values of REG_DWORD settings are read.
bool spelledNumber(const char* text, DWORD* number);

// Whether a text reads as a number below the setting's minimum, as the
// four text numbers are judged (seconds wrap in 32 bits as milliseconds).
bool textNumberBelowMinimum(const setting_rule* rule, int value);

// A text setting as the service reads it, judged without a report.
struct text_reading {
    setting_source source;
    DWORD type;            // as stored; REG_NONE when absent
    char problem[96];      // sourceInvalid: what is wrong
};
// Reads into buffer (size bytes): true with the text when it is used as it
// stands; false with an empty buffer otherwise (absent, another type, or
// longer than size: ERROR_MORE_DATA as the last error).
bool readTextSetting(setting_id id, char* buffer, DWORD size, text_reading* reading);
// The same judgement of size bytes in data, read into a buffer of capacity
// bytes: a text is terminated in place (data has room for it).
bool judgeTextSetting(DWORD type, char* data, DWORD size, DWORD capacity, text_reading* reading);

// A number setting in its unit: absent gives the default; a value of the
// wrong type, text that spells no number, or a number out of range is
// reported once (MSG_SETTING_INVALID, until it reads well again) and gives
// the default or the nearest limit. Never read from the raw bytes of
// another type.
DWORD numberSetting(setting_id id);

// A time setting in milliseconds, in 64 bits: every wait and probe takes it
// whole.
ULONGLONG millisecondsSetting(setting_id id);

// A flag: anything but 0 is on.
bool flagSetting(setting_id id);

// A text setting into buffer (size bytes); false when it is absent, empty
// buffer. A value of another type is reported once and read as absent; one
// longer than size fails with ERROR_MORE_DATA as the last error.
bool textSetting(setting_id id, char* buffer, DWORD size);

// Test seam: forgets which bad values were reported.
void resetSettingReports();

// The designed getters. The timeouts keep their 32-bit wrap: a negative
// count of seconds means about 49 days.
DWORD getStartTimeoutMs();
DWORD getStopTimeoutMs();
DWORD getLogFileSizeKb();
DWORD getRotationLimit();
// The ring position; what is returned is written back, so the value exists
// from the first call on.
DWORD getCurrentOverwriteLog();
void setCurrentOverwriteLog(DWORD value);
