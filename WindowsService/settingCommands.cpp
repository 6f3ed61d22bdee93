#include "settingCommands.h"

#include <stdio.h>

#include "serviceCommands.h"
#include "serviceContext.h"
#include "settings.h"
#include "textBuffers.h"

// What sets the four commands apart.
struct setting_rule {
    const char* valueName;
    bool inSeconds;          // minimum is in seconds, tested as unsigned milliseconds
    int minimum;
    const char* resetText;   // stored when the value is too small
    const char* tooSmallFormat;
    const char* storedFormat;
    int tooSmallResult;
};

static const setting_rule startTimeoutRule = {
    "StartTimeout", true, 60, "0",
    "Error: start timeout must be at least %d seconds\n", "Set start timeout to %s seconds\n", 1};
static const setting_rule stopTimeoutRule = {
    "StopTimeout", true, 60, "0",
    "Error: stop timeout must be at least %d seconds\n", "Set stop timeout to %s seconds\n", 1};
static const setting_rule logFileSizeRule = {
    "LogFileSize", false, minLogFileSizeKb, "200",
    "Error: log file size must be at least %d kb\n", "Set log file size to %s kb\n", 1};
// An administrator's script may rely on a too-small limit not failing: the
// minimum is stored instead, so it exits 0.
static const setting_rule rotationLimitRule = {
    "LogFileRotationLimit", false, minRotationLimit, "1000",
    "Error: log file rotaion limit must be at least %d \n", "Set log file rotaion limit to %s \n", 0};

static bool isTooSmall(const setting_rule& rule, int value)
{
    if (rule.inSeconds) {
        // Wraps like the getters do: a negative count of seconds passes.
        return (DWORD)value * 1000u < (DWORD)rule.minimum * 1000u;
    }
    return value < rule.minimum;
}

static void printStoreFailure(const setting_rule& rule)
{
    printf("%s failed with error %d\n", rule.valueName, (int)GetLastError());
}

static int runSettingCommand(const setting_rule& rule, const char* text)
{
    // The lookup may turn a display name into the key name; the error names
    // the service as it was typed.
    char typedName[contextStringSize];
    copyText(typedName, sizeof(typedName), serviceContext.serviceName);
    DWORD state = 0;
    if (!queryServiceState(&state)) {
        printf("Error: service %s does not exist\n", typedName);
        fflush(stdout);
        return 1;
    }

    int result;
    if (isTooSmall(rule, parseNumber(text))) {
        if (!setStringSetting(rule.valueName, rule.resetText)) {
            printStoreFailure(rule);
        }
        printf(rule.tooSmallFormat, rule.minimum);
        result = rule.tooSmallResult;
    } else if (setStringSetting(rule.valueName, text)) {
        printf(rule.storedFormat, text);
        result = 0;
    } else {
        printStoreFailure(rule);
        result = 1;
    }
    fflush(stdout);
    return result;
}

int setStartTimeout(const char* text)
{
    return runSettingCommand(startTimeoutRule, text);
}

int setStopTimeout(const char* text)
{
    return runSettingCommand(stopTimeoutRule, text);
}

int setLogFileSize(const char* text)
{
    return runSettingCommand(logFileSizeRule, text);
}

int setRotationLimit(const char* text)
{
    return runSettingCommand(rotationLimitRule, text);
}
