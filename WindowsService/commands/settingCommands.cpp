#include "settingCommands.h"

#include <stdio.h>

#include "serviceCommands.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"
#include "settings/settings.h"
#include "settings/settingsTable.h"

// What sets the four commands apart beyond their setting's rule (the value,
// its minimum and what a too-small value stands for come from the table).
struct setting_command {
    setting_id setting;
    const char* tooSmallFormat;
    const char* storedFormat;
    int tooSmallResult;
};

static const setting_command startTimeoutCommand = {
    settingStartTimeout, "Error: start timeout must be at least %d seconds\n", "Set start timeout to %s seconds\n", 1};
static const setting_command stopTimeoutCommand = {
    settingStopTimeout, "Error: stop timeout must be at least %d seconds\n", "Set stop timeout to %s seconds\n", 1};
static const setting_command logFileSizeCommand = {
    settingLogFileSize, "Error: log file size must be at least %d kb\n", "Set log file size to %s kb\n", 1};
// An administrator's script may rely on a too-small limit not failing: the
// minimum is stored instead, so it exits 0.
static const setting_command rotationLimitCommand = {
    settingRotationLimit, "Error: log file rotaion limit must be at least %d \n", "Set log file rotaion limit to %s \n",
    0};

static bool isTooSmall(const setting_rule* rule, int value)
{
    if (rule->msPerUnit != 0) {
        // Wraps like the getters do: a negative count of seconds passes.
        return (DWORD)value * rule->msPerUnit < rule->minimum * rule->msPerUnit;
    }
    return value < (int)rule->minimum;
}

static void printStoreFailure(const setting_rule* rule)
{
    printf("%s failed with error %d\n", rule->name, (int)GetLastError());
}

static int runSettingCommand(const setting_command& command, const char* text, bool refusalFails = false)
{
    const setting_rule* rule = settingRule(command.setting);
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
        // What the getters read as the default, or the minimum itself.
        char resetText[16];
        formatText(resetText, sizeof(resetText), "%lu",
                   (unsigned long)(rule->below == belowMeansDefault ? 0 : rule->minimum));
        if (!setStringSetting(rule->name, resetText)) {
            printStoreFailure(rule);
        }
        printf(command.tooSmallFormat, (int)rule->minimum);
        result = refusalFails ? 1 : command.tooSmallResult;
    } else if (setStringSetting(rule->name, text)) {
        printf(command.storedFormat, text);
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
    return runSettingCommand(startTimeoutCommand, text);
}

int setStopTimeout(const char* text)
{
    return runSettingCommand(stopTimeoutCommand, text);
}

int setLogFileSize(const char* text)
{
    return runSettingCommand(logFileSizeCommand, text);
}

int setRotationLimit(const char* text)
{
    return runSettingCommand(rotationLimitCommand, text);
}

int setTextNumber(setting_id id, const char* text)
{
    static const setting_command* const commands[] = {&startTimeoutCommand, &stopTimeoutCommand, &logFileSizeCommand,
                                                      &rotationLimitCommand};
    for (const setting_command* command : commands) {
        if (command->setting == id) {
            return runSettingCommand(*command, text, true);
        }
    }
    return 1;
}

bool findNamedSetting(const char* name, setting_id* id)
{
    if (findSetting(name, id)) {
        return true;
    }
    printf("Error: there is no setting %s\n", name);
    fflush(stdout);
    return false;
}
