// The capture when a pipe or a writer thread cannot be made, through the
// fault seam: the failure is reported once, the other stream is captured
// whole, and the stop leaves no handle open.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "eventLog.h"
#include "handles.h"
#include "logSetup.h"
#include "logTestSupport.h"
#include "logWriter.h"
#include "serviceContext.h"
#include "testProcesses.h"
#include "win32Faults.h"

namespace {

struct capture_fault_case {
    const char* what;
    call_fault* fault;
    LONG failingCall;  // 1: the stdout pipe or writer, 2: the stderr one
    DWORD eventId;
    const char* eventText;  // the event's first string
};

const capture_fault_case captureFaultCases[] = {
    {"no stdout pipe", &createPipeFault, 1, MSG_CALL_FAILED, "SetStdHandle"},
    {"no stderr pipe", &createPipeFault, 2, MSG_CALL_FAILED, "SetStdHandle"},
    {"no stdout writer", &createThreadFault, 1, MSG_LOG_WRITER_NOT_STARTED, "8"},
    {"no stderr writer", &createThreadFault, 2, MSG_LOG_WRITER_NOT_STARTED, "8"},
};

class LogFaultTest : public LogTest {
protected:
    void SetUp() override
    {
        LogTest::SetUp();
        installWin32Faults();
    }
    void TearDown() override
    {
        clearWin32Faults();
        LogTest::TearDown();
    }
};

TEST_F(LogFaultTest, AStreamThatCannotBeCapturedLeavesTheOtherWhole)
{
    for (const capture_fault_case& c : captureFaultCases) {
        SCOPED_TRACE(c.what);
        std::string out = "out: " + std::string(c.what) + "\n";
        std::string err = "err: " + std::string(c.what) + "\n";
        DeleteFileA(path("out.log").c_str());
        DeleteFileA(path("err.log").c_str());
        size_t eventsBefore = eventsWithId(c.eventId).size();
        unsigned long handlesBefore = openHandleCount();

        armFault(c.fault, c.failingCall, 1, ERROR_NOT_ENOUGH_MEMORY);
        ASSERT_TRUE(setSetting("SystemOut", path("out.log")));
        ASSERT_TRUE(setSetting("SystemErr", path("err.log")));
        setupLogs(true);
        bool outLost = c.failingCall == 1;
        HANDLE lostWrite = outLost ? serviceContext.stdoutPipeWrite : serviceContext.stderrPipeWrite;
        HANDLE keptWrite = outLost ? serviceContext.stderrPipeWrite : serviceContext.stdoutPipeWrite;
        if (c.fault == &createPipeFault) {
            EXPECT_FALSE(isOpenHandle(lostWrite));
        }
        ASSERT_TRUE(writeAll(keptWrite, outLost ? err : out));
        stopCapture();

        std::vector<recorded_event> raised = eventsWithId(c.eventId);
        ASSERT_EQ(eventsBefore + 1, raised.size()) << "one event for the stream that is not captured";
        EXPECT_EQ(c.eventText, raised.back().strings[0]);
        EXPECT_FALSE(fileExists(path(outLost ? "out.log" : "err.log")));
        EXPECT_TRUE(sameText(readFile(path(outLost ? "err.log" : "out.log")), outLost ? err : out));
        EXPECT_EQ(handlesBefore, openHandleCount()) << "the stop closes every handle of the capture";
        armFault(c.fault, 0, 0, 0);
    }
}

}  // namespace
