// setServiceState: the record handed over for each report, the check-point
// rule, the controls-accepted rule, and its serialisation.

#include <set>
#include <thread>

#include "recordingFixture.h"
#include "eventLog.h"
#include "serviceContext.h"
#include "serviceStatus.h"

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
    // A service-specific code forces 1066, whatever Win32 code came with it.
    {SERVICE_STOPPED, 0, 4, 0, ERROR_SERVICE_SPECIFIC_ERROR, 4, 0, 5},
    {SERVICE_STOPPED, ERROR_BUSY, 727727, 0, ERROR_SERVICE_SPECIFIC_ERROR, 727727, 0, 5},
    {SERVICE_STOPPED, ERROR_FILE_NOT_FOUND, 0, 0, ERROR_FILE_NOT_FOUND, 0, 0, 5},
    {SERVICE_STOP_PENDING, 0, 0, 0, 0, 0, 7, 5},
};

class StatusReportTest : public RecordingTest {};

TEST_F(StatusReportTest, EachReportFillsTheWholeRecordWithItsCheckPoint)
{
    pretendService();
    size_t i = 0;
    for (const report_case& c : runOfReports) {
        setServiceState(c.state, c.win32ExitCode, c.serviceExitCode, c.waitHint);
        std::vector<SERVICE_STATUS> seen = statuses();
        ASSERT_EQ(i + 1, seen.size());
        const SERVICE_STATUS& s = seen.back();
        SCOPED_TRACE(testing::Message() << "report " << i);
        EXPECT_EQ((DWORD)SERVICE_WIN32_OWN_PROCESS, s.dwServiceType);
        EXPECT_EQ(c.state, s.dwCurrentState);
        EXPECT_EQ(c.expectAccepted, s.dwControlsAccepted);
        EXPECT_EQ(c.expectWin32, s.dwWin32ExitCode);
        EXPECT_EQ(c.expectService, s.dwServiceSpecificExitCode);
        EXPECT_EQ(c.expectCheckPoint, s.dwCheckPoint);
        EXPECT_EQ(c.waitHint, s.dwWaitHint);
        EXPECT_EQ(0, memcmp(&s, &serviceContext.serviceStatus, sizeof(s))) << "the record kept for interrogation";
        i++;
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
    EXPECT_EQ(1u, serviceContext.checkPoint) << "no check-point is spent";
}

TEST_F(StatusReportTest, ReportsFromManyThreadsTakeEachCheckPointOnce)
{
    pretendService();
    const int threads = 4;
    const int perThread = 50;
    std::vector<std::thread> reporters;
    for (int t = 0; t < threads; t++) {
        reporters.emplace_back([t] {
            DWORD state = t % 2 == 0 ? SERVICE_START_PENDING : SERVICE_STOP_PENDING;
            for (int i = 0; i < perThread; i++) {
                setServiceState(state, 0, 0, state * 1000);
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
        EXPECT_EQ(seen[i].dwCurrentState * 1000, seen[i].dwWaitHint);
        EXPECT_EQ(i + 1, seen[i].dwCheckPoint) << "handed over in check-point order";
        checkPoints.insert(seen[i].dwCheckPoint);
    }
    EXPECT_EQ(seen.size(), checkPoints.size());
}

// Once the server has run, a relaunch's START_PENDING accepts a stop: a
// server that keeps dying must not lock the stop out.
TEST_F(StatusReportTest, RelaunchesAcceptAStopOnceTheServerHasRun)
{
    pretendService();
    setServiceState(SERVICE_START_PENDING, 0, 0, 20000);
    acceptStopWhileStarting();
    setServiceState(SERVICE_RUNNING, 0, 0, 0);
    setServiceState(SERVICE_START_PENDING, 0, 0, 20000);
    std::vector<SERVICE_STATUS> seen = statuses();
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ(0u, seen[0].dwControlsAccepted) << "the first start accepts nothing";
    EXPECT_EQ((DWORD)(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN), seen[2].dwControlsAccepted);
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
        {true, SERVICE_START_PENDING, 0},
        {true, SERVICE_RUNNING, stop | SERVICE_ACCEPT_PRESHUTDOWN},
        {true, SERVICE_STOP_PENDING, stop | SERVICE_ACCEPT_PRESHUTDOWN},
        {false, SERVICE_RUNNING, stop},
        {false, SERVICE_STOP_PENDING, stop},
    };
    for (const auto& row : rows) {
        serviceContext.preShutdownAccepted = row.preShutdown;
        setServiceState(row.state, 0, 0, 0);
        EXPECT_EQ(row.accepted, statuses().back().dwControlsAccepted) << row.preShutdown << " " << row.state;
    }
}

}  // namespace
