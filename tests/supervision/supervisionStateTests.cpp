// The supervision state: its transition table against the guide's, the
// reports each change makes, and the stop request's hand-over, without a
// server (the whole runs are supervisionRunTests.cpp's).

#include <gtest/gtest.h>

#include "recordingFixture.h"
#include "win32Faults.h"
#include "platform/eventLog.h"
#include "supervision/supervisionState.h"

namespace {

const supervision_state refused = (supervision_state)-1;

const supervision_state idle = supervisionIdle, first = supervisionFirstStart, starting = supervisionStarting,
                        running = supervisionRunning, delay = supervisionRestartDelay,
                        hang = supervisionHangRestart, planned = supervisionPlannedRestart,
                        stopping = supervisionStopping, ending = supervisionEnding, stopped = supervisionStopped,
                        no = refused;

const supervision_event eventsInOrder[] = {eventLaunching, eventStartPoll, eventStarted,   eventServerEnded,
                                           eventHung,      eventProgress,  eventStopAsked, eventFailed,
                                           eventNoRestart, eventFinished,  eventDumpAsked, eventPlanned,
                                           eventExitAction};

// What each event leads to from each state, written from the guide (4.5):
// a stop takes over from every state of the loop and is ignored from then
// on; only a stop or the loop's own end leads to STOPPED, and nothing
// leaves STOPPED. A dump is asked for on request of a running server only
// (4.9). A planned restart takes a running server only, and only a server
// that ended on its own has an exit code for ExitActions (4.2, 4.10).
struct state_row {
    supervision_state from;
    supervision_state next[13];  // in the order of eventsInOrder
};
const state_row expectedTable[] = {
    //           launch    poll      started  ended  hung  progress  stop      failed  noRestart finished dump     planned  exit
    {idle,      {first,    no,       no,      no,    no,   no,       stopping, ending, no,       no,      no,      no,      no}},
    {first,     {no,       first,    running, no,    no,   no,       stopping, ending, no,       no,      no,      no,      no}},
    {starting,  {no,       starting, running, no,    no,   no,       stopping, ending, no,       no,      no,      no,      no}},
    {running,   {no,       no,       no,      delay, hang, no,       stopping, ending, ending,   no,      running, planned, ending}},
    {delay,     {starting, no,       no,      no,    no,   delay,    stopping, no,     no,       no,      no,      no,      no}},
    {hang,      {no,       no,       no,      delay, no,   hang,     stopping, ending, ending,   no,      no,      no,      no}},
    {planned,   {no,       no,       no,      delay, no,   planned,  stopping, no,     no,       no,      no,      no,      no}},
    {stopping,  {no,       no,       no,      no,    no,   stopping, no,       no,     no,       stopped, no,      no,      no}},
    {ending,    {no,       no,       no,      no,    no,   ending,   no,       no,     no,       stopped, no,      no,      no}},
    {stopped,   {no,       no,       no,      no,    no,   no,       no,       no,     no,       no,      no,      no,      no}},
};

TEST(SupervisionTransitions, AreTheGuidesTable)
{
    for (const state_row& row : expectedTable) {
        for (size_t e = 0; e < sizeof(eventsInOrder) / sizeof(eventsInOrder[0]); e++) {
            supervision_state to = refused;
            if (!nextSupervisionState(row.from, eventsInOrder[e], &to)) {
                to = refused;
            }
            EXPECT_EQ(row.next[e], to) << "from state " << row.from << " on event " << eventsInOrder[e];
        }
    }
}

// What the manager sees of each state.
TEST(SupervisionTransitions, EachStateHasItsPublicState)
{
    const struct {
        supervision_state state;
        DWORD publicState;
        bool acceptsStop;
    } rows[] = {
        {idle, 0, false},
        {first, SERVICE_START_PENDING, false},
        {starting, SERVICE_START_PENDING, true},
        {running, SERVICE_RUNNING, true},
        {delay, SERVICE_START_PENDING, true},
        {hang, SERVICE_START_PENDING, true},
        {planned, SERVICE_START_PENDING, true},
        {stopping, SERVICE_STOP_PENDING, true},
        {ending, SERVICE_STOP_PENDING, true},
        {stopped, SERVICE_STOPPED, true},
    };
    for (const auto& row : rows) {
        bool accepts = !row.acceptsStop;
        EXPECT_EQ(row.publicState, publicStateOf(row.state, &accepts)) << row.state;
        EXPECT_EQ(row.acceptsStop, accepts) << row.state;
    }
}

// A stop body that ends at once and counts its runs.
volatile LONG stopRuns = 0;
DWORD WINAPI countedStop(LPVOID)
{
    InterlockedIncrement(&stopRuns);
    supervisionFinished(0, 0);
    stopSequenceEnded();
    return 0;
}

class SupervisionStateTest : public RecordingTest {
protected:
    HANDLE stopEvent = INVALID_HANDLE_VALUE;

    void SetUp() override
    {
        RecordingTest::SetUp();
        InterlockedExchange(&stopRuns, 0);
        stopEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
        pretendService();
    }
    void TearDown() override
    {
        supervisionEnded();
        waitForStopSequence();
        CloseHandle(stopEvent);
        resetSupervisionState();
        RecordingTest::TearDown();
    }
    // The reports since SetUp, without the events of the refused reports.
    struct seen_report {
        DWORD state, accepted, waitHint, win32, service;
        bool pending;
    };
    std::vector<seen_report> reports() const
    {
        std::vector<seen_report> result;
        for (const SERVICE_STATUS& s : statuses()) {
            result.push_back({s.dwCurrentState, s.dwControlsAccepted, s.dwWaitHint, s.dwWin32ExitCode,
                              s.dwServiceSpecificExitCode, s.dwCheckPoint != 0});
        }
        return result;
    }
};

const DWORD stop = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;

TEST_F(SupervisionStateTest, ARunReportsWhatEachChangeSays)
{
    supervisionWatching(stopEvent, countedStop);
    ASSERT_TRUE(beginLaunch());
    endLaunch(NULL);
    EXPECT_TRUE(supervisionChange(eventStartPoll, 17000));
    EXPECT_TRUE(supervisionChange(eventStarted, 0));
    EXPECT_TRUE(supervisionChange(eventServerEnded, 0)) << "silent";
    EXPECT_TRUE(supervisionChange(eventProgress, 21000)) << "a throttle delay";
    ASSERT_TRUE(beginLaunch());
    endLaunch(NULL);
    EXPECT_TRUE(supervisionChange(eventStarted, 0));
    EXPECT_TRUE(supervisionChange(eventHung, 20000));
    EXPECT_TRUE(supervisionChange(eventProgress, 17000));
    EXPECT_TRUE(supervisionEnds(eventFailed, ERROR_SERVICE_SPECIFIC_ERROR, 2, 12000))
        << "STOP_PENDING before the waits of the end, with its codes";
    EXPECT_FALSE(supervisionChange(eventLaunching, 20000)) << "nothing is launched once the end is taken";
    EXPECT_TRUE(supervisionChange(eventProgress, 17000));
    EXPECT_TRUE(supervisionFinished(ERROR_SERVICE_SPECIFIC_ERROR, 2));
    EXPECT_FALSE(supervisionFinished(0, 0)) << "STOPPED once";
    EXPECT_FALSE(supervisionChange(eventProgress, 1000));

    const seen_report expected[] = {
        {SERVICE_START_PENDING, 0, 20000, 0, 0, true},     {SERVICE_START_PENDING, 0, 17000, 0, 0, true},
        {SERVICE_RUNNING, stop, 0, 0, 0, false},           {SERVICE_START_PENDING, stop, 21000, 0, 0, true},
        {SERVICE_START_PENDING, stop, 20000, 0, 0, true},  {SERVICE_RUNNING, stop, 0, 0, 0, false},
        {SERVICE_START_PENDING, stop, 20000, 0, 0, true},  {SERVICE_START_PENDING, stop, 17000, 0, 0, true},
        {SERVICE_STOP_PENDING, stop, 12000, 1066, 2, true}, {SERVICE_STOP_PENDING, stop, 17000, 1066, 2, true},
        {SERVICE_STOPPED, stop, 0, 1066, 2, false},
    };
    std::vector<seen_report> seen = reports();
    ASSERT_EQ(sizeof(expected) / sizeof(expected[0]), seen.size());
    for (size_t i = 0; i < seen.size(); i++) {
        SCOPED_TRACE(testing::Message() << "report " << i);
        EXPECT_EQ(expected[i].state, seen[i].state);
        EXPECT_EQ(expected[i].accepted, seen[i].accepted);
        EXPECT_EQ(expected[i].waitHint, seen[i].waitHint);
        EXPECT_EQ(expected[i].win32, seen[i].win32);
        EXPECT_EQ(expected[i].service, seen[i].service);
        EXPECT_EQ(expected[i].pending, seen[i].pending);
    }
    EXPECT_EQ(0, stopRuns);
}

// A stop takes over once: STOP_PENDING, the stop event set, the stop body
// run once; the loop's changes are refused from then on.
TEST_F(SupervisionStateTest, AStopTakesOverOnceAndRefusesTheLoop)
{
    supervisionWatching(stopEvent, countedStop);
    ASSERT_TRUE(beginLaunch());
    endLaunch(NULL);
    EXPECT_TRUE(supervisionChange(eventStarted, 0));
    requestStop();
    requestStop();
    EXPECT_FALSE(supervisionLeaving()) << "the stop finishes, not the loop";
    supervisionEnded();
    waitForStopSequence();
    EXPECT_EQ(1, stopRuns);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(stopEvent, 0));
    EXPECT_FALSE(supervisionChange(eventServerEnded, 0));
    EXPECT_FALSE(beginLaunch());
    EXPECT_FALSE(supervisionChange(eventFailed, 0));
    std::vector<seen_report> seen = reports();
    ASSERT_EQ(4u, seen.size());
    EXPECT_EQ((DWORD)SERVICE_STOP_PENDING, seen[2].state);
    EXPECT_EQ(5000u, seen[2].waitHint);
    EXPECT_EQ((DWORD)SERVICE_STOPPED, seen[3].state);
}

// A dump on request gets a handle of its own of the server, and only while
// a started server runs: not while it starts, is being stopped for a hang
// or by a stop, nor once the loop has let it go.
TEST_F(SupervisionStateTest, ADumpIsHandedOnlyAStartedServer)
{
    launcher_process server;
    clearLauncherProcess(&server);
    server.processId = GetCurrentProcessId();
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &server.process, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
    launcher_process copy;
    auto refusedWhen = [&](const char* when) {
        EXPECT_EQ((DWORD)ERROR_SERVICE_CANNOT_ACCEPT_CTRL, serverForDump(&copy)) << when;
        EXPECT_EQ(INVALID_HANDLE_VALUE, copy.process) << when;
    };
    supervisionWatching(stopEvent, countedStop);
    refusedWhen("before a launch");
    ASSERT_TRUE(beginLaunch());
    endLaunch(&server);
    refusedWhen("while it starts");
    EXPECT_TRUE(supervisionChange(eventStarted, 0));
    ASSERT_EQ((DWORD)NO_ERROR, serverForDump(&copy));
    EXPECT_EQ(server.processId, copy.processId);
    EXPECT_NE(server.process, copy.process) << "a handle of its own";
    EXPECT_EQ(GetCurrentProcessId(), GetProcessId(copy.process));
    closeLauncherProcess(&copy);
    EXPECT_TRUE(supervisionChange(eventHung, 20000));
    refusedWhen("during a hang restart");
    EXPECT_TRUE(supervisionChange(eventServerEnded, 0));
    EXPECT_TRUE(beginLaunch());
    endLaunch(&server);
    EXPECT_TRUE(supervisionChange(eventStarted, 0));
    requestStop();
    refusedWhen("while a stop runs, the loop still holding the server");
    launcher_process forStop;
    takeServerForStop(&forStop);
    closeLauncherProcess(&forStop);
    releaseSupervisedServer();
    refusedWhen("once the loop has let it go");
}

// Asked for before the loop watches, a stop is held and starts when the
// loop does; asked for once the loop ends the service itself, it is
// refused, as the manager itself refuses a stop while one is pending.
TEST_F(SupervisionStateTest, AStopIsHeldBeforeTheLoopAndRefusedAtItsEnd)
{
    EXPECT_EQ((DWORD)NO_ERROR, requestStop());
    EXPECT_EQ(0, stopRuns);
    EXPECT_EQ(supervisionIdle, currentSupervisionState());
    supervisionWatching(stopEvent, countedStop);
    EXPECT_FALSE(beginLaunch()) << "no server once the held stop began";
    supervisionEnded();
    waitForStopSequence();
    EXPECT_EQ(1, stopRuns);

    resetSupervisionState();
    startNewRun();
    InterlockedExchange(&stopRuns, 0);
    supervisionWatching(stopEvent, countedStop);
    ASSERT_TRUE(beginLaunch());
    endLaunch(NULL);
    EXPECT_TRUE(supervisionChange(eventFailed, 12000));
    EXPECT_EQ((DWORD)ERROR_SERVICE_CANNOT_ACCEPT_CTRL, requestStop());
    EXPECT_EQ(0, stopRuns);
    EXPECT_TRUE(supervisionLeaving()) << "the loop finishes what it ended";
    EXPECT_TRUE(supervisionFinished(ERROR_SERVICE_SPECIFIC_ERROR, 4));
}

// A stop whose thread cannot be made changes nothing and says so: the
// control's sender gets the error, the event says the server keeps running,
// and the next request starts the stop.
TEST_F(SupervisionStateTest, AStopWithoutItsThreadAnswersItsError)
{
    supervisionWatching(stopEvent, countedStop);
    ASSERT_TRUE(beginLaunch());
    endLaunch(NULL);
    EXPECT_TRUE(supervisionChange(eventStarted, 0));
    installWin32Faults();
    armFault(&createThreadFault, 1, 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ((DWORD)ERROR_NOT_ENOUGH_MEMORY, requestStop());
    EXPECT_EQ(supervisionRunning, currentSupervisionState());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(stopEvent, 0));
    size_t failures = 0;
    for (const recorded_event& event : events()) {
        failures += event.id == MSG_STOP_THREAD_FAILED ? 1 : 0;
    }
    EXPECT_EQ(1u, failures);
    EXPECT_EQ((DWORD)NO_ERROR, requestStop());
    EXPECT_EQ((DWORD)NO_ERROR, requestStop()) << "the stop runs already";
    clearWin32Faults();
    supervisionEnded();
    waitForStopSequence();
    EXPECT_EQ(1, stopRuns);
}

}  // namespace
