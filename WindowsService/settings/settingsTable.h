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
};

extern const setting_rule settingRules[settingCount];

// The rule of one setting; its name is settingRule(id)->name.
const setting_rule* settingRule(setting_id id);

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
