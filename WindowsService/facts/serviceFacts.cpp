#include "serviceFacts.h"

#include <stddef.h>
#include <string.h>

#include <sddl.h>

#include "platform/eventLog.h"
#include "platform/ownAccount.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"
#include "settings/settings.h"

// Every value of the key: its name, its type and where the record holds it.
struct fact_value {
    const char* name;
    DWORD type;  // REG_DWORD, REG_QWORD or REG_SZ
    size_t offset;
    size_t size;
};

#define FACT(name, type, field) {name, type, offsetof(service_facts, field), sizeof(((service_facts*)0)->field)}
static const fact_value factValues[] = {
    FACT("Version", REG_DWORD, version),
    FACT("ControllerProcessId", REG_DWORD, controllerProcessId),
    FACT("ControllerStarted", REG_QWORD, controllerStarted),
    FACT("ServerProcessId", REG_DWORD, serverProcessId),
    FACT("ServerStarted", REG_QWORD, serverStarted),
    FACT("Launches", REG_DWORD, launches),
    FACT("LastLaunchReason", REG_SZ, lastLaunchReason),
    FACT("LastExitCode", REG_DWORD, lastExitCode),
    FACT("LastExitTime", REG_QWORD, lastExitTime),
    FACT("RestartDelay", REG_DWORD, restartDelayMs),
    FACT("Health", REG_SZ, health),
    FACT("HealthFailures", REG_DWORD, healthFailures),
    FACT("HealthDetail", REG_SZ, healthDetail),
    FACT("StdoutLog", REG_SZ, stdoutLog),
    FACT("StdoutLost", REG_QWORD, stdoutLost),
    FACT("StderrLog", REG_SZ, stderrLog),
    FACT("StderrLost", REG_QWORD, stderrLost),
    FACT("ThreadDumpTime", REG_QWORD, threadDumpTime),
    FACT("ThreadDumpReason", REG_SZ, threadDumpReason),
    FACT("ThreadDumpProblem", REG_SZ, threadDumpProblem),
    FACT("PlannedRestarts", REG_DWORD, plannedRestarts),
    FACT("PlannedRestartTime", REG_QWORD, plannedRestartTime),
    FACT("PlannedRestartReason", REG_SZ, plannedRestartReason),
    FACT("PlannedRestartsHeldUntil", REG_QWORD, plannedRestartsHeldUntil),
};
#undef FACT
static const char sequenceValue[] = "Sequence";

// Users read, and nothing that is not the service writes. The service's own
// account gets an entry of its own, unless it is SYSTEM.
static const char factsKeySddl[] = "D:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)";

// How often a reader tries for a whole change, and how long it waits
// between tries at most (about half a second in all).
static const int readAttempts = 24;
static const DWORD readLongestPauseMs = 32;

// All of it the service's, under factsLock: the key, the record as it
// stands, what the key holds, and the bytes each log's open failure
// episode has dropped so far.
static SRWLOCK factsLock = SRWLOCK_INIT;
static HKEY factsKey = NULL;
static service_facts facts;
static service_facts published;
static bool publishedAll = false;
static ULONGLONG episodeLost[2];
static bool failureReported = false;

static ULONGLONG now()
{
    FILETIME time;
    GetSystemTimeAsFileTime(&time);
    return ((ULONGLONG)time.dwHighDateTime << 32) | time.dwLowDateTime;
}

static void reportFailure(const char* callName, DWORD error)
{
    if (failureReported) {
        return;
    }
    failureReported = true;
    char text[systemErrorTextSize];
    systemErrorText(error, text, sizeof(text));
    reportEvent(EVENTLOG_WARNING_TYPE, MSG_FACTS_NOT_PUBLISHED, 3, serviceContext.serviceName, callName, text);
}

static bool writeValue(const char* name, DWORD type, const void* data)
{
    DWORD size = type == REG_DWORD ? sizeof(DWORD) : type == REG_QWORD ? sizeof(ULONGLONG)
                                                                      : (DWORD)strlen((const char*)data) + 1;
    LONG result = RegSetValueExA(factsKey, name, 0, type, (const BYTE*)data, size);
    if (result != ERROR_SUCCESS) {
        reportFailure("RegSetValueEx", (DWORD)result);
        return false;
    }
    return true;
}

// Writes what changed since the last change, inside an odd Sequence.
// Called with factsLock held.
static void publishLocked()
{
    if (factsKey == NULL) {
        return;
    }
    bool begun = false;
    for (const fact_value& value : factValues) {
        const char* current = (const char*)&facts + value.offset;
        const char* before = (const char*)&published + value.offset;
        if (publishedAll && memcmp(current, before, value.size) == 0) {
            continue;
        }
        if (!begun) {
            facts.sequence++;
            if (!writeValue(sequenceValue, REG_DWORD, &facts.sequence)) {
                facts.sequence--;
                return;
            }
            begun = true;
        }
        // A value that failed is reported; the change is closed all the
        // same, so readers are not kept waiting.
        writeValue(value.name, value.type, current);
    }
    if (begun) {
        facts.sequence++;
        writeValue(sequenceValue, REG_DWORD, &facts.sequence);
        published = facts;
        publishedAll = true;
    }
}

// The key made afresh with its access list; null when it cannot be, with
// the failed call's name.
static HKEY makeFactsKey(const char** failedCall)
{
    char path[contextStringSize];
    *failedCall = "RegCreateKeyEx";
    if (!serviceKeyPath(factsKeyName, path)) {
        return NULL;
    }
    // What an earlier run left is not this run's; nor is a key made by
    // anyone else, with an access list of theirs.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, path);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, path);
    char sddl[512];
    char own[256];
    char entry[300];
    copyText(sddl, sizeof(sddl), factsKeySddl);
    if (ownAccountSidText(own, sizeof(own)) && formatText(entry, sizeof(entry), "(A;;KA;;;%s)", own)) {
        appendText(sddl, sizeof(sddl), entry);
    }
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor, NULL)) {
        *failedCall = "ConvertStringSecurityDescriptorToSecurityDescriptor";
        return NULL;
    }
    SECURITY_ATTRIBUTES security = {sizeof(security), descriptor, FALSE};
    HKEY key = NULL;
    LONG result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, NULL, REG_OPTION_VOLATILE,
                                  KEY_SET_VALUE | KEY_QUERY_VALUE | WRITE_DAC, &security, &key, NULL);
    if (result == ERROR_SUCCESS) {
        // Set again: a key that could not be deleted keeps the access list
        // it had, and Wine makes a key with a list of its own whatever it
        // is given.
        *failedCall = "RegSetKeySecurity";
        result = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, descriptor);
        if (result != ERROR_SUCCESS) {
            RegCloseKey(key);
            key = NULL;
        }
    }
    LocalFree(descriptor);
    SetLastError((DWORD)result);
    return result == ERROR_SUCCESS ? key : NULL;
}

void beginServiceFacts()
{
    if (serviceContext.consoleMode) {
        return;
    }
    AcquireSRWLockExclusive(&factsLock);
    if (factsKey != NULL) {
        RegCloseKey(factsKey);
    }
    ZeroMemory(&facts, sizeof(facts));
    ZeroMemory(&published, sizeof(published));
    ZeroMemory(episodeLost, sizeof(episodeLost));
    publishedAll = false;
    failureReported = false;
    const char* failedCall = NULL;
    factsKey = makeFactsKey(&failedCall);
    if (factsKey == NULL) {
        reportFailure(failedCall, GetLastError());
    }
    facts.version = factsVersion;
    facts.controllerProcessId = GetCurrentProcessId();
    facts.controllerStarted = now();
    publishLocked();
    ReleaseSRWLockExclusive(&factsLock);
}

void endServiceFacts()
{
    AcquireSRWLockExclusive(&factsLock);
    if (factsKey != NULL) {
        RegCloseKey(factsKey);
        factsKey = NULL;
    }
    ReleaseSRWLockExclusive(&factsLock);
}

void resetServiceFacts()
{
    endServiceFacts();
    AcquireSRWLockExclusive(&factsLock);
    ZeroMemory(&facts, sizeof(facts));
    ZeroMemory(&published, sizeof(published));
    ZeroMemory(episodeLost, sizeof(episodeLost));
    publishedAll = false;
    failureReported = false;
    ReleaseSRWLockExclusive(&factsLock);
}

// A change of the record: begun under the lock (false when no run
// publishes: the change is skipped), ended by publishing it.
static bool beginChange()
{
    AcquireSRWLockExclusive(&factsLock);
    return factsKey != NULL;
}

static void endChange()
{
    publishLocked();
    ReleaseSRWLockExclusive(&factsLock);
}

static void serverLaunched(DWORD processId)
{
    copyText(facts.lastLaunchReason, sizeof(facts.lastLaunchReason),
             facts.launches == 0 ? "start" : facts.lastLaunchReason);
    facts.launches++;
    facts.serverProcessId = processId;
    facts.serverStarted = now();
    // The health of a server that has just been launched is not known yet.
    facts.health[0] = '\0';
    facts.healthFailures = 0;
    facts.healthDetail[0] = '\0';
}

void factServerLaunched(DWORD processId)
{
    if (beginChange()) {
        serverLaunched(processId);
    }
    endChange();
}

static void serverEnded(DWORD exitCode, const char* nextLaunchReason)
{
    facts.serverProcessId = 0;
    facts.lastExitCode = exitCode;
    facts.lastExitTime = now();
    // The reason of the launch that follows, if one does.
    copyText(facts.lastLaunchReason, sizeof(facts.lastLaunchReason), nextLaunchReason);
}

void factServerEnded(DWORD exitCode, const char* nextLaunchReason)
{
    if (beginChange()) {
        serverEnded(exitCode, nextLaunchReason);
    }
    endChange();
}

void factRestartDelay(DWORD delayMs)
{
    if (beginChange()) {
        facts.restartDelayMs = delayMs;
    }
    endChange();
}

static void healthResult(bool healthy, DWORD failuresInARow, const char* detail)
{
    copyText(facts.health, sizeof(facts.health), healthy ? "healthy" : "failing");
    facts.healthFailures = failuresInARow;
    if (!healthy) {
        copyText(facts.healthDetail, sizeof(facts.healthDetail), detail != NULL ? detail : "");
    }
}

void factHealthResult(bool healthy, DWORD failuresInARow, const char* detail)
{
    if (beginChange()) {
        healthResult(healthy, failuresInARow, detail);
    }
    endChange();
}

void factLogPaths(const char* stdoutPath, const char* stderrPath)
{
    if (beginChange()) {
        copyText(facts.stdoutLog, sizeof(facts.stdoutLog), stdoutPath);
        copyText(facts.stderrLog, sizeof(facts.stderrLog), stderrPath);
    }
    endChange();
}

static void logBytesLost(const char* path, ULONGLONG bytes, bool episodeOver)
{
    // Two streams may share one log: its losses are counted with the first.
    ULONGLONG* lost = _stricmp(path, facts.stdoutLog) == 0   ? &facts.stdoutLost
                      : _stricmp(path, facts.stderrLog) == 0 ? &facts.stderrLost
                                                              : NULL;
    if (lost == NULL) {
        return;
    }
    int stream = lost == &facts.stdoutLost ? 0 : 1;
    *lost = *lost - episodeLost[stream] + bytes;
    episodeLost[stream] = episodeOver ? 0 : bytes;
}

void factLogBytesLost(const char* path, ULONGLONG bytes, bool episodeOver)
{
    if (beginChange()) {
        logBytesLost(path, bytes, episodeOver);
    }
    endChange();
}

static void threadDump(const char* reason, const char* problem)
{
    facts.threadDumpTime = now();
    copyText(facts.threadDumpReason, sizeof(facts.threadDumpReason), reason);
    copyText(facts.threadDumpProblem, sizeof(facts.threadDumpProblem), problem != NULL ? problem : "");
}

void factThreadDump(const char* reason, const char* problem)
{
    if (beginChange()) {
        threadDump(reason, problem);
    }
    endChange();
}

static void plannedRestart(const char* reason)
{
    facts.plannedRestarts++;
    facts.plannedRestartTime = now();
    copyText(facts.plannedRestartReason, sizeof(facts.plannedRestartReason), reason);
    facts.plannedRestartsHeldUntil = 0;
}

void factPlannedRestart(const char* reason)
{
    if (beginChange()) {
        plannedRestart(reason);
    }
    endChange();
}

void factPlannedRestartsHeld(ULONGLONG untilUtc)
{
    if (beginChange()) {
        facts.plannedRestartsHeldUntil = untilUtc;
    }
    endChange();
}

// --- the reader ------------------------------------------------------------------

// One value into its field; an absent one (an older controller's key) is
// left "none".
static void readValue(HKEY key, const fact_value& value, service_facts* into)
{
    char* field = (char*)into + value.offset;
    DWORD type = REG_NONE;
    DWORD size = (DWORD)value.size;
    ZeroMemory(field, value.size);
    LONG result = RegQueryValueExA(key, value.name, NULL, &type, (BYTE*)field, &size);
    if (result != ERROR_SUCCESS || type != value.type) {
        ZeroMemory(field, value.size);
    } else if (value.type == REG_SZ) {
        field[value.size - 1] = '\0';
    }
}

static bool readSequence(HKEY key, DWORD* sequence)
{
    DWORD type = REG_NONE;
    DWORD size = sizeof(*sequence);
    return RegQueryValueExA(key, sequenceValue, NULL, &type, (BYTE*)sequence, &size) == ERROR_SUCCESS &&
           type == REG_DWORD;
}

bool readServiceFacts(service_facts* into)
{
    ZeroMemory(into, sizeof(*into));
    char path[contextStringSize];
    if (!serviceKeyPath(factsKeyName, path)) {
        return false;
    }
    HKEY key = NULL;
    LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key);
    if (result != ERROR_SUCCESS) {
        SetLastError((DWORD)result);
        return false;
    }
    // A change the service is writing is waited out, for a while: one left
    // unfinished (a write that failed) makes the facts unreadable until the
    // next change.
    DWORD pauseMs = 1;
    for (int attempt = 0; attempt < readAttempts; attempt++) {
        DWORD before = 0;
        DWORD after = 0;
        if (!readSequence(key, &before)) {
            break;
        }
        if (before % 2 == 0) {
            for (const fact_value& value : factValues) {
                readValue(key, value, into);
            }
            into->sequence = before;
            if (readSequence(key, &after) && after == before) {
                RegCloseKey(key);
                return true;
            }
        }
        Sleep(pauseMs);
        pauseMs = pauseMs < readLongestPauseMs ? pauseMs * 2 : readLongestPauseMs;
    }
    RegCloseKey(key);
    ZeroMemory(into, sizeof(*into));
    SetLastError(ERROR_BUSY);
    return false;
}
