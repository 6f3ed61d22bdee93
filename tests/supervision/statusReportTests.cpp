// setServiceState: the record handed over for each report, the check-point
// rule, the controls-accepted rule, and its serialisation.

#include <set>
#include <thread>

#include "recordingFixture.h"
#include "platform/eventLog.h"
#include "platform/serviceContext.h"
#include "supervision/serviceStatus.h"

namespace {

struct report_case {
    DWORD state, win32ExitCode, serviceExitCode, waitHint;          // reported
    DWORD expectWin32, expectService, expectCheckPoint, expectAccepted;  // handed over
};

// One service run in order: the counter runs on across running, restart and stop.
const report_case runOfReports[] = {
    {SERVICE_START_PENDING, 0, 0, 20000, 0, 0, 1, 0},
    {SERVICE_START_PENDING, 0, 0, 15000, 0, 0, 2, 0},
    {SERVICE_START_PENDING, 0, 0, 15000, 0, 0, 3, 0},
    {SERVICE_RUNNING, 0, 0, 0, 0, 0, 0, 5},
    {SERVICE_START_PENDING, 0, 0, 20000, 0, 0, 4, 0},
    {SERVICE_RUNNING, 0, 0, 0, 0, 0, 0, 5},
    {SERVICE_STOP_PENDING, 0, 0, 5000, 0, 0, 5, 5},
    {SERVICE_STOP_PENDING, 0, 0, 15000, 0, 0, 6, 5},
    {SERVICE_STOPPED, ERROR_BUSY, 0, 0, ERROR_BUSY, 0, 0, 5},
};

// The last report of a run each: a service-specific code forces 1066,
// whatever Win32 code came with it.
const report_case lastReports[] = {
    {SERVICE_STOPPED, 0, 4, 0, ERROR_SERVICE_SPECIFIC_ERROR, 4, 0, 5},
    {SERVICE_STOPPED, ERROR_BUSY, 727727, 0, ERROR_SERVICE_SPECIFIC_ERROR, 727727, 0, 5},
    {SERVICE_STOPPED, ERROR_FILE_NOT_FOUND, 0, 0, ERROR_FILE_NOT_FOUND, 0, 0, 5},
    {SERVICE_STOP_PENDING, 0, 0, 0, 0, 0, 1, 5},
};

class StatusReportTest : public RecordingTest {
protected:
    void expectReport(const report_case& c, size_t index)
    {
        setServiceState(c.state, c.win32ExitCode, c.serviceExitCode, c.waitHint);
        std::vector<SERVICE_STATUS> seen = statuses();
        ASSERT_EQ(index + 1, seen.size());
        const SERVICE_STATUS& s = seen.back();
        SCOPED_TRACE(testing::Message() << "report " << index);
        EXPECT_EQ((DWORD)SERVICE_WIN32_OWN_PROCESS, s.dwServiceType);
        EXPECT_EQ(c.state, s.dwCurrentState);
        EXPECT_EQ(c.expectAccepted, s.dwControlsAccepted);
        EXPECT_EQ(c.expectWin32, s.dwWin32ExitCode);
        EXPECT_EQ(c.expectService, s.dwServiceSpecificExitCode);
        EXPECT_EQ(c.expectCheckPoint, s.dwCheckPoint);
        EXPECT_EQ(c.waitHint, s.dwWaitHint);
        SERVICE_STATUS kept = lastReportedStatus();
        EXPECT_EQ(0, memcmp(&s, &kept, sizeof(s))) << "the record kept for interrogation";
    }
};

TEST_F(StatusReportTest, EachReportFillsTheWholeRecordWithItsCheckPoint)
{
    pretendService();
    size_t i = 0;
    for (const report_case& c : runOfReports) {
        expectReport(c, i++);
    }
    for (const report_case& c : lastReports) {
        startNewRun();
        expectReport(c, i++);
    }
}

TEST_F(StatusReportTest, RefusedReportIsRaisedAsAFailedCall)
{
    pretendService();
    EXPECT_FALSE(setServiceState(SERVICE_RUNNING, 0, 0, 0));
    std::vector<recorded_event> raised = events();
    ASSERT_EQ(1u, raised.size());
    EXPECT_EQ(MSG_CALL_FAILED, raised[0].id);
    EXPECT_EQ(EVENTLOG_ERROR_TYPE, raised[0].type);
    ASSERT_EQ(2u, raised[0].strings.size());
    EXPECT_EQ("SetServiceStatus", raised[0].strings[0]);
}

TEST_F(StatusReportTest, NothingIsReportedInConsoleModeOrWithoutAHandle)
{
    serviceContext.consoleMode = 1;
    pretendService();
    EXPECT_TRUE(setServiceState(SERVICE_START_PENDING, 0, 0, 20000));
    serviceContext.consoleMode = 0;
    serviceContext.statusHandle = NULL;
    EXPECT_FALSE(setServiceState(SERVICE_START_PENDING, 0, 0, 20000));
    EXPECT_TRUE(statuses().empty());
    EXPECT_TRUE(events().empty());
    serviceContext.consoleMode = 0;
    pretendService();
    setServiceState(SERVICE_START_PENDING, 0, 0, 20000);
    ASSERT_EQ(1u, statuses().size());
    EXPECT_EQ(1u, statuses()[0].dwCheckPoint) << "no check-point was spent before";
}

TEST_F(StatusReportTest, ReportsFromManyThreadsTakeEachCheckPointOnce)
{
    pretendService();
    const int threads = 4;
    const int perThread = 50;
    std::vector<std::thread> reporters;
    for (int t = 0; t < threads; t++) {
        reporters.emplace_back([t] {
            for (int i = 0; i < perThread; i++) {
                setServiceState(SERVICE_START_PENDING, (DWORD)t, 0, (DWORD)t * 1000);
            }
        });
    }
    for (std::thread& reporter : reporters) {
        reporter.join();
    }
    std::vector<SERVICE_STATUS> seen = statuses();
    ASSERT_EQ((size_t)(threads * perThread), seen.size());
    std::set<DWORD> checkPoints;
    for (size_t i = 0; i < seen.size(); i++) {
        // A record filled by two reports at once would mix their fields.
        EXPECT_EQ(seen[i].dwWin32ExitCode * 1000, seen[i].dwWaitHint);
        EXPECT_EQ(i + 1, seen[i].dwCheckPoint) << "handed over in check-point order";
        checkPoints.insert(seen[i].dwCheckPoint);
    }
    EXPECT_EQ(seen.size(), checkPoints.size());
}

// The designed form accepts no control while starting; the supervision
// state says otherwise for a relaunch, whose START_PENDING accepts a stop.
TEST_F(StatusReportTest, AStartPendingAcceptsAStopOnlyWhenTold)
{
    pretendService();
    setServiceState(SERVICE_START_PENDING, 0, 0, 20000);
    reportServiceState(SERVICE_START_PENDING, true, 0, 0, 20000);
    std::vector<SERVICE_STATUS> seen = statuses();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(0u, seen[0].dwControlsAccepted) << "the first start accepts nothing";
    EXPECT_EQ((DWORD)(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN), seen[1].dwControlsAccepted);
}

// Interrogate hands over the current record, whole and under the lock: while
// the loop moves on from START_PENDING to RUNNING, the last report is never
// the older state, and each re-report keeps its record's wait hint.
TEST_F(StatusReportTest, InterrogateNeverBringsBackAnOlderState)
{
    pretendService();
    for (int round = 0; round < 200; round++) {
        setServiceState(SERVICE_START_PENDING, 0, 0, 20000);
        std::thread interrogate([] {
            for (int i = 0; i < 5; i++) {
                reportCurrentState();
            }
        });
        setServiceState(SERVICE_RUNNING, 0, 0, 0);
        interrogate.join();
        SERVICE_STATUS last = statuses().back();
        ASSERT_EQ((DWORD)SERVICE_RUNNING, last.dwCurrentState) << "round " << round;
    }
    for (const SERVICE_STATUS& seen : statuses()) {
        EXPECT_EQ(seen.dwCurrentState == SERVICE_START_PENDING ? 20000u : 0u, seen.dwWaitHint);
    }
}

// A pending state re-reported takes the next check-point, so a waiting
// client sees progress; after STOPPED there is nothing to re-report.
TEST_F(StatusReportTest, InterrogateTakesANewCheckPointAndEndsWithStopped)
{
    pretendService();
    EXPECT_TRUE(reportCurrentState()) << "nothing reported yet: nothing to hand over";
    EXPECT_TRUE(statuses().empty());
    setServiceState(SERVICE_STOP_PENDING, 0, 0, 5000);
    reportCurrentState();
    setServiceState(SERVICE_STOPPED, 0, 0, 0);
    reportCurrentState();
    std::vector<SERVICE_STATUS> seen = statuses();
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ((DWORD)SERVICE_STOP_PENDING, seen[1].dwCurrentState);
    EXPECT_EQ(2u, seen[1].dwCheckPoint);
    EXPECT_EQ(5000u, seen[1].dwWaitHint);
    EXPECT_EQ((DWORD)SERVICE_STOPPED, seen[2].dwCurrentState);
}

// PRESHUTDOWN is accepted wherever STOP is, unless PreShutdown is 0.
TEST_F(StatusReportTest, PreShutdownIsAcceptedWithTheStopUnlessTurnedOff)
{
    pretendService();
    const DWORD stop = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    struct {
        bool preShutdown;
        DWORD state;
        DWORD accepted;
    } rows[] = {
        {false, SERVICE_RUNNING, stop},
        {true, SERVICE_START_PENDING, 0},
        {true, SERVICE_RUNNING, stop | SERVICE_ACCEPT_PRESHUTDOWN},
        {true, SERVICE_STOP_PENDING, stop | SERVICE_ACCEPT_PRESHUTDOWN},
        {false, SERVICE_STOP_PENDING, stop},
    };
    for (const auto& row : rows) {
        acceptPreShutdown(row.preShutdown);
        setServiceState(row.state, 0, 0, 0);
        EXPECT_EQ(row.accepted, statuses().back().dwControlsAccepted) << row.preShutdown << " " << row.state;
    }
}

}  // namespace
