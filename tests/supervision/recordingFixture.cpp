#include "recordingFixture.h"

#include <stdio.h>
#include <string.h>

#include "eventLog.h"
#include "serviceContext.h"
#include "serviceStatus.h"
#include "settingsTable.h"
#include "supervisionState.h"

namespace {

// Reports may come from any thread; the seams record under one lock.
CRITICAL_SECTION recordLock;
const bool recordLockReady = (InitializeCriticalSection(&recordLock), true);
std::vector<SERVICE_STATUS> recordedStatuses;
std::vector<recorded_event> recordedEvents;
// The order rule: what the run has reported last, and what broke the rule.
SERVICE_STATUS lastOfRun = {};
std::vector<std::string> outOfOrder;

std::string describe(const SERVICE_STATUS& status)
{
    char text[96];
    snprintf(text, sizeof(text), "state %lu check-point %lu", (unsigned long)status.dwCurrentState,
             (unsigned long)status.dwCheckPoint);
    return text;
}

void recordStatus(const SERVICE_STATUS* status)
{
    EnterCriticalSection(&recordLock);
    recordedStatuses.push_back(*status);
    bool inOrder = true;
    if (lastOfRun.dwCurrentState == SERVICE_STOPPED) {
        inOrder = false;
    } else if (lastOfRun.dwCurrentState == SERVICE_STOP_PENDING) {
        inOrder = status->dwCurrentState == SERVICE_STOPPED ||
                  (status->dwCurrentState == SERVICE_STOP_PENDING && status->dwCheckPoint > lastOfRun.dwCheckPoint);
    }
    if (!inOrder) {
        outOfOrder.push_back(describe(*status) + " after " + describe(lastOfRun));
    }
    lastOfRun = *status;
    LeaveCriticalSection(&recordLock);
}

void recordEvent(WORD type, DWORD id, WORD count, const char* const* strings)
{
    recorded_event event{type, id, {}};
    for (WORD i = 0; i < count; i++) {
        event.strings.push_back(strings[i]);
    }
    EnterCriticalSection(&recordLock);
    recordedEvents.push_back(event);
    LeaveCriticalSection(&recordLock);
}

}  // namespace

void RecordingTest::SetUp()
{
    ASSERT_TRUE(recordLockReady);
    resetServiceContext();
    resetServiceStatus();
    resetSupervisionState();
    resetSettingReports();
    static int counter = 0;
    snprintf(serviceContext.serviceName, sizeof(serviceContext.serviceName), "orvasupervision%lu_%d",
             (unsigned long)GetCurrentProcessId(), ++counter);
    keyPath = std::string(servicesKeyPath) + "\\" + serviceContext.serviceName;
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, NULL, 0, KEY_ALL_ACCESS,
                                             NULL, &key, NULL));
    RegCloseKey(key);
    // As if orvasvc.exe ran from the bin folder: the launcher it derives is
    // the sample orva.exe built there (never this test program itself).
    snprintf(serviceContext.modulePath, sizeof(serviceContext.modulePath), "%s\\orvasvc.exe",
             binDirectory().c_str());
    EnterCriticalSection(&recordLock);
    recordedStatuses.clear();
    recordedEvents.clear();
    ZeroMemory(&lastOfRun, sizeof(lastOfRun));
    outOfOrder.clear();
    LeaveCriticalSection(&recordLock);
    statusObserver = recordStatus;
    eventObserver = recordEvent;
}

void RecordingTest::TearDown()
{
    statusObserver = NULL;
    eventObserver = NULL;
    EnterCriticalSection(&recordLock);
    for (const std::string& report : outOfOrder) {
        ADD_FAILURE() << "reported out of order: " << report;
    }
    LeaveCriticalSection(&recordLock);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, keyPath.c_str());
    resetServiceContext();
    resetServiceStatus();
}

std::vector<SERVICE_STATUS> RecordingTest::statuses() const
{
    EnterCriticalSection(&recordLock);
    std::vector<SERVICE_STATUS> copy = recordedStatuses;
    LeaveCriticalSection(&recordLock);
    return copy;
}

std::vector<recorded_event> RecordingTest::events() const
{
    EnterCriticalSection(&recordLock);
    std::vector<recorded_event> copy = recordedEvents;
    LeaveCriticalSection(&recordLock);
    return copy;
}

void RecordingTest::startNewRun()
{
    resetServiceStatus();
    EnterCriticalSection(&recordLock);
    ZeroMemory(&lastOfRun, sizeof(lastOfRun));
    LeaveCriticalSection(&recordLock);
}

void RecordingTest::pretendService()
{
    // Not a real status handle: SetServiceStatus refuses it, which is
    // itself reported, but the record reaches the observer first. It must
    // point at readable memory, which Wine's RPC layer inspects.
    static const unsigned char notAHandle[64] = {0};
    serviceContext.statusHandle = (SERVICE_STATUS_HANDLE)notAHandle;
}

void RecordingTest::deleteSetting(const char* valueName)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        RegDeleteValueA(key, valueName);
        RegCloseKey(key);
    }
}

namespace {

bool setValue(const std::string& keyPath, const char* valueName, DWORD type, const void* data, DWORD size)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
        return false;
    }
    LONG result = RegSetValueExA(key, valueName, 0, type, (const BYTE*)data, size);
    RegCloseKey(key);
    return result == ERROR_SUCCESS;
}

}  // namespace

bool RecordingTest::setSetting(const char* valueName, const std::string& text)
{
    return setValue(keyPath, valueName, REG_SZ, text.c_str(), (DWORD)text.size() + 1);
}

bool RecordingTest::setDwordSetting(const char* valueName, DWORD value)
{
    return setValue(keyPath, valueName, REG_DWORD, &value, sizeof(value));
}

std::string RecordingTest::tempPath(const std::string& suffix) const
{
    char temp[MAX_PATH];
    GetTempPathA(sizeof(temp), temp);
    return std::string(temp) + serviceContext.serviceName + suffix;
}

std::string RecordingTest::createTestFolder() const
{
    std::string dir = tempPath();
    CreateDirectoryA(dir.c_str(), NULL);
    return dir;
}

void RecordingTest::removeTestFolder(const std::string& dir, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        DeleteFileA((dir + "\\" + name).c_str());
    }
    RemoveDirectoryA(dir.c_str());
}
