// Launches whose system calls fail, through the fault seam: what each
// failure says on the console, in the event log and to the service control
// manager, and that no handle of the failed launch stays open.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recordingFixture.h"
#include "testProcesses.h"
#include "win32Faults.h"
#include "health/healthCheck.h"
#include "platform/eventLog.h"
#include "platform/handles.h"
#include "platform/serviceContext.h"
#include "supervision/serverLaunch.h"

namespace {

struct launch_fault_case {
    const char* what;
    call_fault* fault;
    bool launched;           // the launch goes on without what failed
    const char* failedCall;  // the name in the MSG_CALL_FAILED event
};

const launch_fault_case launchFaultCases[] = {
    {"CreateProcessA refused", &createProcessFault, false, "CreateProcess"},
    {"ResumeThread fails: the suspended launcher is ended", &resumeThreadFault, false, "ResumeThread"},
    {"AssignProcessToJobObject refused: the server runs without a job", &assignProcessFault, true,
     "AssignProcessToJobObject"},
    {"UpdateProcThreadAttribute refused: nothing is launched that would get every handle",
     &updateAttributeFault, false, "UpdateProcThreadAttribute"},
};

class LaunchFaultTest : public RecordingTest {
protected:
    HANDLE startEvent = NULL;

    void SetUp() override
    {
        RecordingTest::SetUp();
        installWin32Faults();
        // As the loop has it: the start instance gets a handle of it.
        startEvent = CreateEventA(NULL, TRUE, FALSE, "faulttest-StartEvent");
    }
    void TearDown() override
    {
        CloseHandle(startEvent);
        clearWin32Faults();
        RecordingTest::TearDown();
    }

    size_t eventsNaming(const char* callName) const
    {
        size_t count = 0;
        for (const recorded_event& event : events()) {
            if (event.id == MSG_CALL_FAILED && event.strings[0] == callName) {
                count++;
            }
        }
        return count;
    }
};

TEST_F(LaunchFaultTest, EachFailedCallIsReportedAndLeavesNoHandle)
{
    ASSERT_TRUE(setSetting("Parameters", "-sleepforever"));
    pretendService();
    // The first launch makes handles the system keeps for good (the
    // directory of named objects): counts start after one.
    launcher_process first;
    ASSERT_TRUE(launchServer(startInstance, 0, NULL, "faulttest-StartEvent", &first));
    EXPECT_TRUE(terminateServer(&first, serverStoppedExitCode));
    closeLauncherProcess(&first);
    for (const launch_fault_case& c : launchFaultCases) {
        SCOPED_TRACE(c.what);
        for (int consoleMode = 1; consoleMode >= 0; consoleMode--) {
            serviceContext.consoleMode = consoleMode;
            size_t statusesBefore = statuses().size();
            unsigned long handlesBefore = openHandleCount();
            armFault(c.fault, 1, 1, ERROR_ACCESS_DENIED);
            lastCreatedProcessId = 0;
            launcher_process server;
            if (consoleMode) {
                testing::internal::CaptureStdout();
            }
            bool launched = launchServer(startInstance, 0, NULL, "faulttest-StartEvent", &server);
            DWORD error = GetLastError();
            if (consoleMode) {
                std::string shown = testing::internal::GetCapturedStdout();
                bool saysError = shown.find("CreateProcess error is 5\n") != std::string::npos;
                EXPECT_EQ(!c.launched, saysError) << shown;
            } else if (!c.launched) {
                EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, error) << "for the caller's report";
            }
            EXPECT_EQ(statusesBefore, statuses().size()) << "what the service reports is the caller's";
            ASSERT_EQ(c.launched, launched);
            if (launched) {
                EXPECT_FALSE(isOpenHandle(server.job));
                EXPECT_TRUE(terminateServer(&server, serverStoppedExitCode));
                closeLauncherProcess(&server);
            } else {
                EXPECT_FALSE(isOpenHandle(server.process));
                EXPECT_FALSE(isOpenHandle(server.thread));
                EXPECT_FALSE(isOpenHandle(server.job));
                // A launcher created before the failure must not live on.
                HANDLE left = openProcessOf(lastCreatedProcessId, "orva.exe", SYNCHRONIZE);
                if (left != NULL) {
                    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(left, 5000));
                    CloseHandle(left);
                }
            }
            EXPECT_EQ(handlesBefore, openHandleCount());
        }
        // The job failure is a warning, raised once in the program's life:
        // every restart would only repeat it.
        EXPECT_EQ(c.launched ? 1u : 2u, eventsNaming(c.failedCall));
    }
}

// The health check's thread cannot be made: said once, no signal for the
// loop to wait on, nothing left open; the server runs unprobed.
TEST_F(LaunchFaultTest, AHealthCheckWithoutItsThreadIsReportedAndProbesNothing)
{
    ASSERT_TRUE(setSetting("HealthCheck", "tcp://127.0.0.1:9"));
    unsigned long handlesBefore = openHandleCount();
    armFault(&createThreadFault, 1, 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(INVALID_HANDLE_VALUE, setupHealthCheck());
    startProbing();
    stopProbing();
    endHealthCheck();
    EXPECT_EQ(1u, eventsNaming("CreateThread"));
    EXPECT_EQ(handlesBefore, openHandleCount());

    // With the thread: a signal to wait on, and everything closed at the end.
    armFault(&createThreadFault, 0, 0, 0);
    HANDLE hang = setupHealthCheck();
    EXPECT_NE(INVALID_HANDLE_VALUE, hang);
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(hang, 0));
    endHealthCheck();
    EXPECT_EQ(handlesBefore, openHandleCount());
}

}  // namespace
