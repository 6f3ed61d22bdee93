#include "exitPolicy.h"

#include <stdlib.h>
#include <string.h>

#include "platform/eventLog.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"
#include "settings/settings.h"
#include "settings/settingsTable.h"

// The problem last reported, so that each is reported once while it lasts;
// only the loop's thread reads the setting.
static char reportedProblem[256] = "";

void resetExitPolicyReports()
{
    reportedProblem[0] = '\0';
}

static void reportOnce(DWORD eventId, const char* problem)
{
    if (strcmp(problem, reportedProblem) == 0) {
        return;
    }
    copyText(reportedProblem, sizeof(reportedProblem), problem);
    const char* name = settingRule(settingExitActions)->name;
    if (eventId == MSG_EXIT_ACTIONS_IGNORED) {
        reportEvent(EVENTLOG_WARNING_TYPE, eventId, 2, serviceContext.serviceName, problem);
    } else {
        reportEvent(EVENTLOG_WARNING_TYPE, eventId, 4, name, serviceContext.serviceName, problem,
                    "absent: every exit code restarts the server");
    }
}

// The setting's strings into list (capacity and two NULs after them), and
// their size: 0 when it is absent or cannot be used, with why in problem.
static DWORD readList(char* list, DWORD capacity, char* problem, size_t problemSize)
{
    const setting_rule* rule = settingRule(settingExitActions);
    DWORD type = REG_NONE;
    DWORD size = capacity;
    problem[0] = '\0';
    if (!getRawSubkeySetting(rule->subkey, rule->name, &type, list, &size)) {
        if (GetLastError() == ERROR_MORE_DATA) {
            formatText(problem, problemSize, "it is larger than %lu bytes", (unsigned long)capacity);
        }
        size = 0;
    } else if (type != REG_MULTI_SZ) {
        const char* typeName = registryTypeName(type);
        formatText(problem, problemSize, "it is %s, not REG_MULTI_SZ",
                   typeName != NULL ? typeName : "a value of another type");
        size = 0;
    }
    list[size] = '\0';
    list[size + 1] = '\0';
    return size;
}

// Reads the list and reports what is wrong with it, once while it lasts;
// the list's size, with *list to free (null when no memory could be had:
// read as absent).
static DWORD judgedList(char** list)
{
    DWORD capacity = settingRule(settingExitActions)->capacity;
    *list = (char*)malloc(capacity + 2);
    if (*list == NULL) {
        return 0;
    }
    char problem[256];
    DWORD size = readList(*list, capacity, problem, sizeof(problem));
    if (problem[0] != '\0') {
        reportOnce(MSG_SETTING_INVALID, problem);
    } else if (size > 0 && !checkExitActions(*list, size, problem, sizeof(problem))) {
        reportOnce(MSG_EXIT_ACTIONS_IGNORED, problem);
    } else {
        // It reads well: a later problem is news again.
        reportedProblem[0] = '\0';
    }
    return size;
}

void exitActionFor(DWORD exitCode, exit_action_match* match)
{
    char* list = NULL;
    DWORD size = judgedList(&list);
    findExitAction(list != NULL ? list : "\0", size, exitCode, match);
    free(list);
}

void checkExitActionsSetting()
{
    char* list = NULL;
    judgedList(&list);
    free(list);
}
