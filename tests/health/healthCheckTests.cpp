// The health check's own thread against a probe that never ends (a resolver
// that never answers, through the fault seam): the probe is held to its
// timeout from outside, counts as failed again at each interval while it
// still runs, and no second probe starts beside it, up to the hang.

#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "recordingFixture.h"
#include "testProcesses.h"
#include "win32Faults.h"
#include "health/healthCheck.h"
#include "platform/eventLog.h"

namespace {

class HealthCheckTest : public RecordingTest {
protected:
    void TearDown() override
    {
        resetWin32Calls();
        RecordingTest::TearDown();
    }

    std::vector<recorded_event> eventsOf(DWORD id) const
    {
        std::vector<recorded_event> found;
        for (const recorded_event& event : events()) {
            if (event.id == id) {
                found.push_back(event);
            }
        }
        return found;
    }
};

TEST_F(HealthCheckTest, AProbeThatNeverEndsFailsAtEachIntervalUntilTheHang)
{
    // The smallest interval and timeout the settings allow.
    ASSERT_TRUE(setSetting("HealthCheck", "http://health.invalid:8080/ready"));
    ASSERT_TRUE(setDwordSetting("HealthCheckInterval", 5));
    ASSERT_TRUE(setDwordSetting("HealthCheckTimeout", 1));
    ASSERT_TRUE(setDwordSetting("HealthCheckFailures", 2));
    resolverRelease = CreateEventA(NULL, TRUE, FALSE, NULL);
    lookupsBegun = 0;
    win32.getaddrinfo = resolverThatNeverAnswers;
    unsigned long handlesBefore = openHandleCount();

    HANDLE hang = setupHealthCheck();
    ASSERT_NE(INVALID_HANDLE_VALUE, hang);
    startProbing();
    EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(hang, 60000));
    char failures[16];
    char detail[256];
    char target[MAX_PATH];
    describeHang(failures, sizeof(failures), detail, sizeof(detail), target, sizeof(target));
    EXPECT_STREQ("2", failures);
    EXPECT_EQ(0, strncmp(detail, "no answer within 1 s (still none after ", 39)) << detail;
    EXPECT_EQ(1, lookupsBegun) << "a second probe beside the first";
    std::vector<recorded_event> failing = eventsOf(MSG_HEALTH_CHECK_FAILING);
    ASSERT_EQ(1u, failing.size());
    EXPECT_EQ("no answer within 1 s", failing[0].strings[3]);
    EXPECT_TRUE(eventsOf(MSG_HEALTH_CHECK_RECOVERED).empty());

    // The end of the run does not wait for the probe; the probe closes what
    // it opened once the lookup returns.
    stopProbing();
    endHealthCheck();
    SetEvent(resolverRelease);
    ULONGLONG until = GetTickCount64() + 20000;
    while (openHandleCount() > handlesBefore && GetTickCount64() < until) {
        Sleep(50);
    }
    EXPECT_EQ(handlesBefore, openHandleCount());
    CloseHandle(resolverRelease);
}

}  // namespace
