// orvasvc: the administrator's tool for the Orva service and, started by the
// service control manager without arguments, the service itself.

#include <windows.h>
#include <mbstring.h>
#include <stdio.h>
#include <stdlib.h>

#include "commands/rotateCommand.h"
#include "commands/serviceCommands.h"
#include "commands/serviceInstall.h"
#include "commands/serviceQuery.h"
#include "commands/settingChange.h"
#include "commands/settingCommands.h"
#include "commands/settingShow.h"
#include "platform/consoleMessages.h"
#include "platform/eventLog.h"
#include "platform/programLocation.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"
#include "supervision/serviceEntry.h"
#include "supervision/supervisionState.h"

[[noreturn]] static void printUsage()
{
    path_parts parts;
    splitPath(serviceContext.modulePath, &parts);
    printf("Usage: %s\n"
           "-install [-norestart] <orva-server> [service-name [service-display [service-description]]] "
           "[-<orva-option>...]\n"
           "or -remove service-name\n"
           "or -start service-name\n"
           "or -starttimeout <seconds> service-name\n"
           "or -stop service-name\n"
           "or -stoptimeout <seconds> service-name\n"
           "or -logfilesize <no_of_kbs> service-name\n"
           "or -logfileRotationLimit <no_of_files> service-name\n"
           "or -status service-name\n"
           "or -console service-name [-<orva-option>...]\n",
           parts.baseName);
    fflush(stdout);
    exit(1);
}

static bool sameWord(const char* a, const char* b)
{
    return _mbsicmp((const unsigned char*)a, (const unsigned char*)b) == 0;
}

// Values go into the context whole; one that does not fit is refused rather
// than cut, since a cut service name could name another service.
static void copyArgument(char* field, const char* value)
{
    if (!copyText(field, contextStringSize, value)) {
        printUsage();
    }
}

static int runInstall(int argc, char** argv)
{
    for (int i = 2; i < argc; i += 2) {
        if (i + 1 >= argc) {
            // An option name with nothing after it: the line is malformed.
            printUsage();
        }
        const char* name = argv[i];
        const char* value = argv[i + 1];
        if (sameWord(name, "-serviceName")) {
            copyArgument(serviceContext.serviceName, value);
        } else if (sameWord(name, "-displayName")) {
            copyArgument(serviceContext.displayName, value);
        } else if (sameWord(name, "-serviceDescription")) {
            copyArgument(serviceContext.serviceDescription, value);
        }
    }
    return installService();
}

static int runConsoleCommand(int argc, char** argv)
{
    copyArgument(serviceContext.serviceName, argv[2]);
    serviceContext.consoleMode = 1;
    runConsole(argc, argv);
    return 0;
}

// The service name, then nothing or -json: whether -json was given.
static bool takeNameAndJsonFlag(int argc, char** argv)
{
    if (argc > 4 || (argc == 4 && !sameWord(argv[3], "-json"))) {
        printUsage();
    }
    copyArgument(serviceContext.serviceName, argv[2]);
    return argc == 4;
}

static int runShow(int argc, char** argv)
{
    return showSettings(takeNameAndJsonFlag(argc, argv));
}

static int runQuery(int argc, char** argv)
{
    return queryService(takeNameAndJsonFlag(argc, argv));
}

// The setting, then its value's words, then the service name last.
static int runSet(int argc, char** argv)
{
    copyArgument(serviceContext.serviceName, argv[argc - 1]);
    return setSetting(argv[2], argv + 3, argc - 4);
}

static int runGet(int, char** argv)
{
    copyArgument(serviceContext.serviceName, argv[3]);
    return getSetting(argv[2]);
}

static int runUnset(int, char** argv)
{
    copyArgument(serviceContext.serviceName, argv[3]);
    return unsetSetting(argv[2]);
}

typedef int (*service_command)();
typedef int (*setting_command)(const char* text);

struct command_entry {
    const char* word;
    int argumentCount;      // including the program; -1: "at least minimumCount"
    int minimumCount;
    service_command serviceCommand;
    setting_command settingCommand;
    int (*customCommand)(int argc, char** argv);
};

static const command_entry commandTable[] = {
    {"install", -1, 2, NULL, NULL, runInstall},
    {"remove", 3, 0, removeService, NULL, NULL},
    {"start", 3, 0, startServiceAndWait, NULL, NULL},
    {"stop", 3, 0, stopService, NULL, NULL},
    {"status", 3, 0, printServiceStatus, NULL, NULL},
    {"starttimeout", 4, 0, NULL, setStartTimeout, NULL},
    {"stoptimeout", 4, 0, NULL, setStopTimeout, NULL},
    {"logfilesize", 4, 0, NULL, setLogFileSize, NULL},
    {"console", -1, 3, NULL, NULL, runConsoleCommand},
    {"logfileRotationLimit", 4, 0, NULL, setRotationLimit, NULL},
    // Beyond the usage text, which stays as scripts know it.
    {"query", -1, 3, NULL, NULL, runQuery},
    {"show", -1, 3, NULL, NULL, runShow},
    {"get", 4, 0, NULL, NULL, runGet},
    {"set", -1, 5, NULL, NULL, runSet},
    {"unset", 4, 0, NULL, NULL, runUnset},
    {"rotate", 3, 0, rotateServiceLogs, NULL, NULL},
};

static int runDispatcher()
{
    char* text = loadMessage(IDS_DISPATCHER_CALLED);
    if (text != NULL) {
        fputs(text, stdout);
        fflush(stdout);
        free(text);
    }
    SERVICE_TABLE_ENTRYA serviceTable[] = {
        {serviceContext.serviceName, serviceMain},
        {NULL, NULL},
    };
    if (!StartServiceCtrlDispatcherA(serviceTable)) {
        reportError(EVENTLOG_ERROR_TYPE, "StartServiceCtrlDispatcher", GetLastError());
    }
    // The dispatcher returns once SERVICE_STOPPED is reported; the stop
    // sequence may still be finishing its work.
    waitForStopSequence();
    return 0;
}

int main(int argc, char** argv)
{
    DWORD length = GetModuleFileNameA(NULL, serviceContext.modulePath, contextStringSize);
    if (length == 0 || length >= (DWORD)contextStringSize) {
        // A cut path would name the wrong launcher and message file.
        if (length != 0) {
            serviceContext.modulePath[0] = '\0';
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
        }
        printLastError("GetModuleFileName");
        return 1;
    }
    if (argc < 2) {
        return runDispatcher();
    }
    if (argv[1][0] != '-' && argv[1][0] != '/') {
        printUsage();
    }
    const char* word = argv[1] + 1;
    for (const command_entry& command : commandTable) {
        if (!sameWord(word, command.word)) {
            continue;
        }
        bool countOk = command.argumentCount < 0 ? argc >= command.minimumCount
                                                 : argc == command.argumentCount;
        if (!countOk) {
            printUsage();
        }
        if (command.customCommand != NULL) {
            return command.customCommand(argc, argv);
        }
        if (command.serviceCommand != NULL) {
            copyArgument(serviceContext.serviceName, argv[2]);
            return command.serviceCommand();
        }
        copyArgument(serviceContext.serviceName, argv[3]);
        return command.settingCommand(argv[2]);
    }
    printUsage();
}
