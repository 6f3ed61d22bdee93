#include "launcher.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

// 64-byte lines numbered with eight digits: beyond this the numbers outgrow them.
static const unsigned long long maxNumberedBytes = 64ULL * 100000000ULL;

static bool parseNumber(const char* option, const char* text, long long low, long long high,
                        long long* value)
{
    char* end = NULL;
    errno = 0;
    long long number = strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || number < low || number > high) {
        complain("%s needs a number from %lld to %lld, not \"%s\"", option, low, high, text);
        return false;
    }
    *value = number;
    return true;
}

// Exit codes are DWORDs; a negative value is taken as its two's complement.
static bool parseExitCode(const char* option, const char* text, DWORD* code)
{
    long long number = 0;
    if (!parseNumber(option, text, -2147483647LL - 1, 4294967295LL, &number)) {
        return false;
    }
    *code = (DWORD)(number & 0xFFFFFFFFLL);
    return true;
}

static bool parseMilliseconds(const char* option, const char* text, DWORD* ms)
{
    long long number = 0;
    if (!parseNumber(option, text, 0, (long long)INFINITE - 1, &number)) {
        return false;
    }
    *ms = (DWORD)number;
    return true;
}

static bool addOutput(launcher_options* options, launcher_output_kind kind, DWORD stdHandle,
                      const char* text, unsigned long long bytes)
{
    if (options->outputCount >= maxOutputs) {
        complain("more than %d output options", (int)maxOutputs);
        return false;
    }
    launcher_output* output = &options->outputs[options->outputCount++];
    output->kind = kind;
    output->stdHandle = stdHandle;
    output->text = text;
    output->bytes = bytes;
    return true;
}

static bool parseValueOption(launcher_options* options, const char* name, const char* value)
{
    long long number = 0;
    if (strcmp(name, "-instance") == 0) {
        options->instance = value;
    } else if (strcmp(name, "-record") == 0) {
        options->recordFile = value;
    } else if (strcmp(name, "-ntservice") == 0) {
        options->startEventName = value;
    } else if (strcmp(name, "-once") == 0) {
        options->onceMarker = value;
    } else if (strcmp(name, "-grandchild") == 0) {
        options->grandchildPidFile = value;
    } else if (strcmp(name, "-startdelay") == 0) {
        return parseMilliseconds(name, value, &options->startDelayMs);
    } else if (strcmp(name, "-runms") == 0) {
        return parseMilliseconds(name, value, &options->runMs);
    } else if (strcmp(name, "-stoplinger") == 0) {
        return parseMilliseconds(name, value, &options->stopLingerMs);
    } else if (strcmp(name, "-dumpdelay") == 0) {
        return parseMilliseconds(name, value, &options->dumpDelayMs);
    } else if (strcmp(name, "-exitbeforestart") == 0) {
        options->exitBeforeStart = true;
        return parseExitCode(name, value, &options->exitBeforeStartCode);
    } else if (strcmp(name, "-exitafterstart") == 0) {
        options->exitAfterStart = true;
        return parseExitCode(name, value, &options->exitAfterStartCode);
    } else if (strcmp(name, "-stopexit") == 0) {
        return parseExitCode(name, value, &options->stopExitCode);
    } else if (strcmp(name, "-listen") == 0 || strcmp(name, "-httpstatus") == 0) {
        if (!parseNumber(name, value, name[1] == 'l' ? 1 : 100, name[1] == 'l' ? 65535 : 999, &number)) {
            return false;
        }
        *(name[1] == 'l' ? &options->listenPort : &options->httpStatus) = (DWORD)number;
    } else if (strcmp(name, "-writehandle") == 0) {
        if (!parseNumber(name, value, 0, 0x7FFFFFFFLL, &number)) {
            return false;
        }
        options->writeHandle = true;
        options->writeHandleValue = (unsigned long long)number;
    } else if (strcmp(name, "-hangafter") == 0) {
        return parseMilliseconds(name, value, &options->hangAfterMs);
    } else if (strcmp(name, "-silentafter") == 0) {
        return parseMilliseconds(name, value, &options->silentAfterMs);
    } else if (strcmp(name, "-recoverafter") == 0) {
        return parseMilliseconds(name, value, &options->recoverAfterMs);
    } else if (strcmp(name, "-growkb") == 0 || strcmp(name, "-growhandles") == 0) {
        if (!parseNumber(name, value, 0, name[5] == 'k' ? 1048576 : 100000, &number)) {
            return false;
        }
        *(name[5] == 'k' ? &options->growKb : &options->growHandles) = (DWORD)number;
    } else if (strcmp(name, "-growms") == 0) {
        if (!parseNumber(name, value, 1, (long long)INFINITE - 1, &number)) {
            return false;
        }
        options->growMs = (DWORD)number;
    } else if (strcmp(name, "-waitfor") == 0) {
        options->gateFile = value;
    } else if (strcmp(name, "-pace") == 0) {
        return parseMilliseconds(name, value, &options->paceMs);
    } else if (strcmp(name, "-tag") == 0) {
        if (strlen(value) > maxLineTag) {
            complain("-tag takes at most %d characters", (int)maxLineTag);
            return false;
        }
        options->lineTag = value;
    } else if (strcmp(name, "-env") == 0) {
        if (options->recordedVariableCount >= maxRecordedVariables) {
            complain("too many -env options (at most %d)", (int)maxRecordedVariables);
            return false;
        }
        options->recordedVariables[options->recordedVariableCount++] = value;
    } else if (strcmp(name, "-outenv") == 0) {
        return addOutput(options, OUTPUT_VARIABLE, STD_OUTPUT_HANDLE, value, 0);
    } else if (strcmp(name, "-out") == 0) {
        return addOutput(options, OUTPUT_TEXT, STD_OUTPUT_HANDLE, value, 0);
    } else if (strcmp(name, "-err") == 0) {
        return addOutput(options, OUTPUT_TEXT, STD_ERROR_HANDLE, value, 0);
    } else if (strcmp(name, "-outbytes") == 0 || strcmp(name, "-errbytes") == 0) {
        if (!parseNumber(name, value, 0, (long long)maxNumberedBytes, &number)) {
            return false;
        }
        DWORD stdHandle = name[1] == 'o' ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
        return addOutput(options, OUTPUT_BYTES, stdHandle, NULL, (unsigned long long)number);
    }
    return true;
}

static bool takesValue(const char* token)
{
    static const char* const valueOptions[] = {
        "-instance", "-record",          "-ntservice",     "-once",     "-grandchild",
        "-startdelay", "-runms",         "-stoplinger",    "-exitbeforestart",
        "-exitafterstart", "-stopexit",  "-out",           "-err",      "-outbytes",
        "-errbytes", "-env", "-outenv", "-listen", "-httpstatus", "-hangafter", "-silentafter", "-writehandle",
        "-recoverafter", "-dumpdelay", "-pace", "-tag", "-waitfor", "-growkb", "-growhandles", "-growms",
    };
    for (size_t i = 0; i < sizeof valueOptions / sizeof valueOptions[0]; i++) {
        if (strcmp(token, valueOptions[i]) == 0) {
            return true;
        }
    }
    return false;
}

bool parseOptions(int argc, char** argv, launcher_options* options)
{
    memset(options, 0, sizeof *options);
    options->httpStatus = 200;
    options->growMs = 1000;
    for (int i = 1; i < argc; i++) {
        const char* token = argv[i];
        if (strcmp(token, "-stop") == 0) {
            options->stop = true;
        } else if (strcmp(token, "-nosignal") == 0) {
            options->noSignal = true;
        } else if (strcmp(token, "-ignorestop") == 0) {
            options->ignoreStop = true;
        } else if (strcmp(token, "-together") == 0) {
            options->together = true;
        } else if (strcmp(token, "-timewrites") == 0) {
            options->timeWrites = true;
        } else if (strcmp(token, "-sleepforever") == 0) {
            options->sleepForever = true;
        } else if (strcmp(token, "-nohup") == 0) {
            options->noHangup = true;
        } else if (strcmp(token, "-outspace") == 0) {
            if (!addOutput(options, OUTPUT_SPACE, STD_OUTPUT_HANDLE, NULL, 0)) {
                return false;
            }
        } else if (takesValue(token)) {
            if (i + 1 >= argc) {
                complain("%s needs a value", token);
                return false;
            }
            if (!parseValueOption(options, token, argv[++i])) {
                return false;
            }
        }
    }
    return true;
}
