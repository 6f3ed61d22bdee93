#include "recordingFixture.h"

#include <stdio.h>
#include <string.h>

#include "platform/eventLog.h"
#include "platform/serviceContext.h"
#include "settings/settingsTable.h"
#include "supervision/serviceStatus.h"
#include "supervision/supervisionState.h"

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
    key.reset(new test_service_key("orvasupervision"));
    keyPath = key->path;
    snprintf(serviceContext.serviceName, sizeof(serviceContext.serviceName), "%s", key->name.c_str());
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
    key.reset();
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
    key->remove(valueName);
}

bool RecordingTest::setSetting(const char* valueName, const std::string& text)
{
    return key->putText(valueName, text);
}

bool RecordingTest::setDwordSetting(const char* valueName, DWORD value)
{
    return key->putDword(valueName, value);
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
