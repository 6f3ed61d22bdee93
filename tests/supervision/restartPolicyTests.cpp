// The restart policy an operator sets, in this process with the sample
// launcher as the server: what a look at the server's process tree
// measures, the exit codes through ExitActions and the fixed cases before
// them, and planned restarts made through the state machine (a dump first,
// the stop command, the relaunch) that a stop of the service overtakes.

#include <stdio.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <thread>

#include "recordingFixture.h"
#include "testFiles.h"
#include "testProcesses.h"
#include "win32Faults.h"
#include "platform/eventLog.h"
#include "platform/handles.h"
#include "platform/serviceContext.h"
#include "capture/triggerMailbox.h"
#include "settings/settings.h"
#include "supervision/exitPolicy.h"
#include "supervision/outputTriggerActions.h"
#include "supervision/plannedRestarts.h"
#include "supervision/resourceUsage.h"
#include "supervision/serverLaunch.h"
#include "supervision/supervision.h"
#include "supervision/supervisionState.h"

namespace {

const ULONGLONG mebibyte = 1048576;

class RestartPolicyTest : public RecordingTest {
protected:
    std::string dir;

    void SetUp() override
    {
        RecordingTest::SetUp();
        resetSupervisionState();
        resetExitPolicyReports();
        dir = createTestFolder();
        ASSERT_TRUE(setSetting("OrvaServer", "main"));
        ASSERT_TRUE(setSetting("SystemOut", dir + "\\out.log"));
        ASSERT_TRUE(setSetting("SystemErr", dir + "\\err.log"));
        setParameters("");
    }
    void TearDown() override
    {
        clearWin32Faults();
        removeTestFolder(dir, {"out.log", "err.log", "record.txt", "grandchild.pid", "once.marker", "gate"});
        resetSupervisionState();
        RecordingTest::TearDown();
    }

    // The launcher's options, behind an instance name of this test's own
    // and its record file.
    void setParameters(const std::string& tokens)
    {
        ASSERT_TRUE(setSetting("Parameters", std::string("-instance\t") + serviceContext.serviceName +
                                                  "\t-record\t" + dir + "\\record.txt" +
                                                  (tokens.empty() ? "" : "\t" + tokens)));
    }

    // The events of the run, without those of the refused status reports.
    std::vector<recorded_event> runEvents() const
    {
        std::vector<recorded_event> result;
        for (const recorded_event& event : events()) {
            if (!(event.id == MSG_CALL_FAILED && event.strings[0] == "SetServiceStatus")) {
                result.push_back(event);
            }
        }
        return result;
    }

    // The events of one id, from the from-th event of the run on.
    std::vector<recorded_event> eventsOf(DWORD id, size_t from = 0) const
    {
        std::vector<recorded_event> found;
        std::vector<recorded_event> all = runEvents();
        for (size_t i = from; i < all.size(); i++) {
            if (all[i].id == id) {
                found.push_back(all[i]);
            }
        }
        return found;
    }

    // Polls for up to 60 s until the run has raised the event (from the
    // from-th event on).
    bool waitForEvent(DWORD id, size_t from = 0) const
    {
        for (int i = 0; i < 1200; i++) {
            if (!eventsOf(id, from).empty()) {
                return true;
            }
            Sleep(50);
        }
        return false;
    }

    std::vector<std::string> recordKinds(int field = 0) const
    {
        return recordFileField(dir + "\\record.txt", field);
    }

    size_t records(const std::string& kind) const
    {
        std::vector<std::string> kinds = recordKinds();
        return (size_t)std::count(kinds.begin(), kinds.end(), kind);
    }

    // Polls for up to 60 s until the records hold count lines of kind.
    bool waitForRecords(const std::string& kind, size_t count) const
    {
        for (int i = 0; i < 1200; i++) {
            if (records(kind) >= count) {
                return true;
            }
            Sleep(50);
        }
        return false;
    }

    static void makeFile(const std::string& path)
    {
        HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, file);
        CloseHandle(file);
    }

    // Joins the loop once it has ended the service itself, for up to 60 s;
    // one that goes on is a failure, and stopped.
    static void joinWhenOver(std::thread* loop, volatile LONG* over)
    {
        for (int i = 0; i < 1200 && InterlockedCompareExchange(over, 0, 0) == 0; i++) {
            Sleep(50);
        }
        if (InterlockedCompareExchange(over, 0, 0) == 0) {
            ADD_FAILURE() << "the run did not end by itself";
            requestStop();
        }
        loop->join();
        waitForStopSequence();
    }

    // Polls for up to 60 s until the state is the one asked for.
    static bool waitForState(supervision_state wanted)
    {
        for (int i = 0; i < 1200; i++) {
            if (currentSupervisionState() == wanted) {
                return true;
            }
            Sleep(50);
        }
        return false;
    }
};

// --- what a look measures ----------------------------------------------------

// The look sums the launcher's job: every process of the tree, private
// bytes that grow as the server leaks (the sample launcher touches what it
// commits), and handles as Windows counts them (played: Wine counts none).
// Without a job, the launcher alone. A counter that cannot be read fails
// the look, naming its call.
TEST_F(RestartPolicyTest, ALookMeasuresTheWholeTreeOnItsJob)
{
    installWin32Faults();
    playedHandleCount = 150;
    std::string pidFile = dir + "\\grandchild.pid";
    setParameters("-nosignal\t-grandchild\t" + pidFile + "\t-growkb\t8192\t-growms\t100");
    launcher_process server;
    ASSERT_TRUE(launchServer(startInstance, 0, NULL, "policytest-StartEvent", &server));
    ASSERT_TRUE(isOpenHandle(server.job));
    for (int i = 0; i < 600 && readFile(pidFile).empty(); i++) {
        Sleep(50);
    }
    resource_usage first;
    const char* failedCall = NULL;
    ASSERT_TRUE(measureServer(&server, true, true, &first, &failedCall)) << failedCall << " " << GetLastError();
    EXPECT_TRUE(first.wholeJob);
    EXPECT_EQ(2u, first.processes) << "the launcher and its grandchild";
    EXPECT_EQ(300u, first.handles);
    EXPECT_GT(first.privateBytes, 0u);
    // 8 MB every 100 ms: looks see it grow (for up to 30 s, however slowly
    // a loaded machine lets the server leak).
    resource_usage later;
    for (int i = 0; i < 300; i++) {
        ASSERT_TRUE(measureServer(&server, true, false, &later, &failedCall)) << failedCall;
        if (later.privateBytes >= first.privateBytes + 64 * mebibyte) {
            break;
        }
        Sleep(100);
    }
    EXPECT_GE(later.privateBytes, first.privateBytes + 64 * mebibyte);
    EXPECT_EQ(0u, later.handles) << "not asked for";

    armFault(&processMemoryFault, 1, 1, ERROR_ACCESS_DENIED);
    resource_usage refused;
    EXPECT_FALSE(measureServer(&server, true, false, &refused, &failedCall));
    EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, GetLastError());
    EXPECT_STREQ("GetProcessMemoryInfo", failedCall);
    EXPECT_EQ(0u, refused.processes);
    terminateServer(&server, serverStoppedExitCode);
    closeLauncherProcess(&server);

    ASSERT_TRUE(setDwordSetting("KillProcessTree", 0));
    DeleteFileA(pidFile.c_str());
    ASSERT_TRUE(launchServer(startInstance, 0, NULL, "policytest-StartEvent", &server));
    ASSERT_FALSE(isOpenHandle(server.job));
    for (int i = 0; i < 600 && readFile(pidFile).empty(); i++) {
        Sleep(50);
    }
    resource_usage alone;
    ASSERT_TRUE(measureServer(&server, true, true, &alone, &failedCall)) << failedCall;
    EXPECT_FALSE(alone.wholeJob);
    EXPECT_EQ(1u, alone.processes) << "the launcher alone";
    EXPECT_EQ(150u, alone.handles);
    DWORD grandchildId = strtoul(readFile(pidFile).c_str(), NULL, 10);
    terminateServer(&server, serverStoppedExitCode);
    closeLauncherProcess(&server);
    HANDLE grandchild = openProcessOf(grandchildId, "\\orva.exe", PROCESS_TERMINATE);
    if (grandchild != NULL) {
        TerminateProcess(grandchild, 1);
        CloseHandle(grandchild);
    }
}

// --- exit codes -----------------------------------------------------------

// One server end through the policy: the server's options (each case's
// server waits for the gate file before it ends, which the test makes once
// the service runs, so the end never races the start), and what must come
// of it.
struct exit_case {
    const char* what;
    const char* options;
    bool stopAsked;        // a stop of the service ends the server
    DWORD win32ExitCode;   // of the one STOPPED
    DWORD serviceExitCode;
    size_t launches;
    DWORD eventId;         // the end's own event
};

// ExitActions against the fixed meanings of exit codes: 3 restarts, 0
// stops the service cleanly, 1 and an NTSTATUS code fail it with the
// server's code; 10 before the start, 727727 and an end during a stop keep
// their meaning whatever the table says.
TEST_F(RestartPolicyTest, ExitCodesGoThroughTheTableAfterTheFixedCases)
{
    std::string gate = dir + "\\gate";
    std::string marker = dir + "\\once.marker";
    static const char list[] = "3=restart\0" "0=stop\0" "1 = fail\0" "0xC0000005=fail\0" "10=restart\0"
                               "727727=restart\0" "default=restart\0";
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetKeyValueA(HKEY_LOCAL_MACHINE, keyPath.c_str(), "ExitActions", REG_MULTI_SZ, list, sizeof(list)));
    const exit_case cases[] = {
        {"3: restart", "-exitafterstart\t3\t-once\t", false, 0, 0, 2, MSG_SERVER_RESTARTING},
        {"0: stop", "-exitafterstart\t0", false, 0, 0, 1, MSG_EXIT_ACTION_STOP},
        {"1: fail", "-exitafterstart\t1", false, ERROR_SERVICE_SPECIFIC_ERROR, 1, 1, MSG_EXIT_ACTION_FAIL},
        {"0xC0000005: fail", "-exitafterstart\t-1073741819", false, ERROR_SERVICE_SPECIFIC_ERROR, 0xC0000005, 1,
         MSG_EXIT_ACTION_FAIL},
        {"10 before the start", "-exitbeforestart\t10", false, ERROR_SERVICE_SPECIFIC_ERROR, 4, 1,
         MSG_SERVER_START_FAILED_10},
        {"727727", "-exitafterstart\t727727", false, ERROR_SERVICE_SPECIFIC_ERROR, 727727, 1,
         MSG_SERVER_STOPPED_WITH_ERROR},
        // The stop command's stop ends the server with 1: a stop, not a failure.
        {"1 during a stop", "-stopexit\t1", true, ERROR_BUSY, 0, 1, MSG_SERVER_STOPPED_WITH_ERROR},
    };
    for (const exit_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string options = c.options;
        if (options.back() == '\t') {
            options += marker;
        }
        setParameters(options + "\t-waitfor\t" + gate + "\t-out\tgo");
        size_t from = runEvents().size();
        pretendService();
        volatile LONG over = 0;
        std::thread loop([&over] {
            superviseServer(0, NULL);
            InterlockedExchange(&over, 1);
        });
        if (c.eventId != MSG_SERVER_START_FAILED_10) {
            EXPECT_TRUE(waitForState(supervisionRunning));
            makeFile(gate);
        }
        if (c.launches > 1) {
            EXPECT_TRUE(waitForRecords("start", c.launches));
            EXPECT_TRUE(waitForState(supervisionRunning));
        }
        if (c.stopAsked || c.launches > 1) {
            requestStop();
        }
        joinWhenOver(&loop, &over);

        std::vector<SERVICE_STATUS> reported = statuses();
        ASSERT_FALSE(reported.empty());
        EXPECT_EQ((DWORD)SERVICE_STOPPED, reported.back().dwCurrentState);
        EXPECT_EQ(c.win32ExitCode, reported.back().dwWin32ExitCode);
        EXPECT_EQ(c.serviceExitCode, reported.back().dwServiceSpecificExitCode);
        EXPECT_EQ(c.launches, records("start")) << "relaunched or not";
        EXPECT_EQ(c.stopAsked || c.launches > 1 ? 1u : 0u, records("stop")) << "a stop command for a stop only";
        std::vector<recorded_event> own = eventsOf(c.eventId, from);
        ASSERT_EQ(1u, own.size());
        if (c.eventId == MSG_EXIT_ACTION_STOP || c.eventId == MSG_EXIT_ACTION_FAIL) {
            ASSERT_EQ(5u, own[0].strings.size());
            char hex[16];
            snprintf(hex, sizeof(hex), "0x%08lX", (unsigned long)c.serviceExitCode);
            EXPECT_EQ(c.eventId == MSG_EXIT_ACTION_STOP ? "0" : std::to_string(c.serviceExitCode), own[0].strings[2]);
            EXPECT_EQ(c.eventId == MSG_EXIT_ACTION_STOP ? "0x00000000" : std::string(hex), own[0].strings[3]);
        }
        size_t actions = eventsOf(MSG_EXIT_ACTION_STOP, from).size() + eventsOf(MSG_EXIT_ACTION_FAIL, from).size();
        EXPECT_EQ(c.eventId == MSG_EXIT_ACTION_STOP || c.eventId == MSG_EXIT_ACTION_FAIL ? 1u : 0u, actions);
        EXPECT_TRUE(eventsOf(MSG_EXIT_ACTIONS_IGNORED, from).empty()) << "every string is used";

        DeleteFileA((dir + "\\record.txt").c_str());
        DeleteFileA(gate.c_str());
        DeleteFileA(marker.c_str());
        resetSupervisionState();
        startNewRun();
    }
}

// --- planned restarts -------------------------------------------------------

// A server over its handle limit (counted as Windows counts them, played
// through the seam) for ResourceCheckFailures checks in a row: one warning
// at the first, then a planned restart, START_PENDING (accepting a stop)
// while a thread dump is asked for and the stop command stops the server,
// and a relaunch at once. Nothing is terminated, nothing counts as an
// unexpected end, and the throttle's delay stays 0.
TEST_F(RestartPolicyTest, AServerOverItsHandleLimitIsRestartedAsPlannedThroughItsStopCommand)
{
    installWin32Faults();
    playedHandleCount = 500;
    ASSERT_TRUE(setDwordSetting("RestartMaxHandles", 100));
    ASSERT_TRUE(setDwordSetting("ResourceCheckInterval", 5));
    ASSERT_TRUE(setDwordSetting("ResourceCheckFailures", 2));
    ASSERT_TRUE(setDwordSetting("ThreadDumpWait", 1));
    ASSERT_TRUE(setDwordSetting("RestartThrottle", 600000));
    pretendService();
    std::thread loop([] { superviseServer(0, NULL); });
    bool planned = waitForEvent(MSG_PLANNED_RESTART);
    // The relaunched server stays under the limit.
    playedHandleCount = 50;
    bool relaunched = waitForRecords("start", 2) && waitForState(supervisionRunning);
    requestStop();
    loop.join();
    waitForStopSequence();
    ASSERT_TRUE(planned);
    ASSERT_TRUE(relaunched);

    EXPECT_EQ((std::vector<std::string>{"start", "stop", "start", "stop"}), recordKinds());
    std::vector<DWORD> ids;
    for (const recorded_event& event : runEvents()) {
        ids.push_back(event.id);
    }
    std::vector<DWORD> expected = {MSG_SERVER_STARTED, MSG_RESOURCE_OVER_LIMIT, MSG_PLANNED_RESTART,
                                   MSG_THREAD_DUMP_ASKED, MSG_SERVER_STARTED, MSG_SERVER_STOPPED};
    EXPECT_EQ(expected, ids) << "no termination, no unexpected end";
    std::vector<std::string> over = eventsOf(MSG_RESOURCE_OVER_LIMIT)[0].strings;
    EXPECT_EQ((std::vector<std::string>{"main", serviceContext.serviceName, "handles", "500",
                                        "RestartMaxHandles 100", "its job, 1 process", "2"}),
              over);
    std::vector<std::string> restart = eventsOf(MSG_PLANNED_RESTART)[0].strings;
    ASSERT_EQ(7u, restart.size());
    EXPECT_EQ(recordKinds(1)[0], restart[2]) << "the first server's process id";
    EXPECT_EQ("handles", restart[3]);
    EXPECT_EQ("handles 500 over RestartMaxHandles 100 at 2 checks in a row, measured on its job, 1 process",
              restart[4]);
    EXPECT_EQ("1", restart[5]);
    EXPECT_EQ("3", restart[6]) << "PlannedRestartsPerHour's default";
    EXPECT_EQ("planned restart", eventsOf(MSG_THREAD_DUMP_ASKED)[0].strings[3]);

    // RUNNING, then the planned restart's START_PENDING reports (a stop
    // accepted in each), then RUNNING again.
    std::vector<DWORD> states;
    for (const SERVICE_STATUS& status : statuses()) {
        if (states.empty() || states.back() != status.dwCurrentState) {
            states.push_back(status.dwCurrentState);
        }
        if (status.dwCurrentState == SERVICE_START_PENDING && states.size() > 2) {
            EXPECT_NE(0u, status.dwControlsAccepted & SERVICE_ACCEPT_STOP);
        }
    }
    EXPECT_EQ((std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_START_PENDING, SERVICE_RUNNING,
                                  SERVICE_STOP_PENDING, SERVICE_STOPPED}),
              states);
}

// A stop of the service while a planned restart stops the server takes it
// over at once: while the service waits for the thread dump, or while the
// planned restart's stop command runs. One stop sequence ends the server,
// nothing is launched again, one STOPPED comes last.
TEST_F(RestartPolicyTest, AStopDuringAPlannedRestartWins)
{
    struct moment {
        const char* what;
        DWORD threadDumpWait;
        const char* options;
        size_t stopCommandsBefore;  // of the planned restart, when the stop is asked for
    };
    const moment moments[] = {
        {"during the dump's wait", 30, "", 0},
        {"during the stop command", 0, "-stoplinger\t5000", 1},
    };
    installWin32Faults();
    playedHandleCount = 500;
    ASSERT_TRUE(setDwordSetting("RestartMaxHandles", 100));
    ASSERT_TRUE(setDwordSetting("ResourceCheckInterval", 5));
    ASSERT_TRUE(setDwordSetting("ResourceCheckFailures", 1));
    for (const moment& m : moments) {
        SCOPED_TRACE(m.what);
        ASSERT_TRUE(setDwordSetting("ThreadDumpWait", m.threadDumpWait));
        setParameters(m.options);
        size_t from = runEvents().size();
        size_t reportsFrom = statuses().size();
        pretendService();
        std::thread loop([] { superviseServer(0, NULL); });
        bool planned = waitForEvent(MSG_PLANNED_RESTART, from);
        bool reached =
            m.stopCommandsBefore > 0 ? waitForRecords("stop", 1) : waitForEvent(MSG_THREAD_DUMP_ASKED, from);
        EXPECT_EQ(supervisionPlannedRestart, currentSupervisionState());
        requestStop();
        loop.join();
        waitForStopSequence();
        EXPECT_TRUE(planned && reached);

        EXPECT_EQ(1u, records("start")) << "nothing launched again";
        EXPECT_EQ(m.stopCommandsBefore + 1, records("stop")) << "the stop's own stop command, and no other";
        EXPECT_EQ(1u, eventsOf(MSG_SERVER_STOPPED, from).size() + eventsOf(MSG_SERVER_STOPPED_WITH_ERROR, from).size());
        std::vector<SERVICE_STATUS> all = statuses();
        all.erase(all.begin(), all.begin() + reportsFrom);
        EXPECT_EQ((DWORD)SERVICE_STOPPED, all.back().dwCurrentState);
        EXPECT_EQ(1, std::count_if(all.begin(), all.end(),
                                   [](const SERVICE_STATUS& s) { return s.dwCurrentState == SERVICE_STOPPED; }));
        DeleteFileA((dir + "\\record.txt").c_str());
        resetSupervisionState();
        startNewRun();
    }
}

// Another thread (the capture's output rules) asks for a planned restart.
// Asked while the server starts, it is made once the server runs, with the
// reason and detail given; asked again within the hour with
// PlannedRestartsPerHour 1, it is held back (said once) and the server runs
// on. No run, no request taken.
TEST_F(RestartPolicyTest, ARequestFromAnotherThreadIsMadeOnceTheServerRunsWithinTheHourlyCap)
{
    EXPECT_FALSE(requestPlannedRestart(plannedForOutputTrigger, "no run")) << "nobody takes it";
    ASSERT_TRUE(setDwordSetting("PlannedRestartsPerHour", 1));
    ASSERT_TRUE(setDwordSetting("ThreadDumpWait", 0));
    setParameters("-startdelay\t2000");
    pretendService();
    std::thread loop([] { superviseServer(0, NULL); });
    bool starting = waitForRecords("start", 1);
    bool taken = requestPlannedRestart(plannedForOutputTrigger, "java.lang.OutOfMemoryError in out.log");
    EXPECT_EQ(supervisionFirstStart, currentSupervisionState()) << "asked while the server starts";
    bool planned = waitForEvent(MSG_PLANNED_RESTART);
    bool relaunched = waitForRecords("start", 2) && waitForState(supervisionRunning);
    bool askedAgain = requestPlannedRestart(plannedForOutputTrigger, "the second line");
    bool capped = waitForEvent(MSG_PLANNED_RESTARTS_CAPPED);
    requestPlannedRestart(plannedForOutputTrigger, "the third line");
    Sleep(500);
    supervision_state after = currentSupervisionState();
    requestStop();
    loop.join();
    waitForStopSequence();
    ASSERT_TRUE(starting && taken && planned && relaunched && askedAgain && capped);

    EXPECT_EQ(supervisionRunning, after) << "the cap leaves the server running";
    EXPECT_EQ((std::vector<std::string>{"start", "stop", "start", "stop"}), recordKinds());
    std::vector<std::string> restart = eventsOf(MSG_PLANNED_RESTART)[0].strings;
    ASSERT_EQ(7u, restart.size());
    EXPECT_EQ("output trigger", restart[3]);
    EXPECT_EQ("java.lang.OutOfMemoryError in out.log", restart[4]);
    EXPECT_EQ(1u, eventsOf(MSG_PLANNED_RESTART).size());
    std::vector<recorded_event> held = eventsOf(MSG_PLANNED_RESTARTS_CAPPED);
    ASSERT_EQ(1u, held.size()) << "said once";
    EXPECT_EQ((std::vector<std::string>{"main", serviceContext.serviceName, "output trigger", "the second line", "1",
                                        "60"}),
              held[0].strings);
    EXPECT_FALSE(requestPlannedRestart(plannedForOutputTrigger, "after the run"));
}

// A trigger's restart mutes its rule until the new server has started; one
// the hour's cap holds says so in its match's event, asks the rule's dump
// alone, and leaves the rule listening: its next match after the cooldown
// is taken.
TEST_F(RestartPolicyTest, ATriggerRestartTheHourlyCapHoldsLeavesItsRuleListening)
{
    static const char rules[] = "out|boom|event,restart|1\0";
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetKeyValueA(HKEY_LOCAL_MACHINE, keyPath.c_str(), "OutputTriggers", REG_MULTI_SZ, rules, sizeof(rules)));
    const struct {
        bool allowed;
        const char* outcome;
        bool listening;  // a match after the cooldown is taken
    } cases[] = {
        {true, "The server is restarted (reason: output trigger).", false},
        {false,
         "The server is not restarted: the planned restarts of the last hour reached PlannedRestartsPerHour.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.allowed ? "allowed" : "capped");
        loadOutputTriggers();
        size_t from = runEvents().size();
        postTriggerMatch(0, triggerStreamOut, "boom", 4);
        trigger_restart restart = actOnOutputTriggers(true, c.allowed);
        EXPECT_TRUE(restart.wanted) << "handed to the loop either way: its request tells the cap";
        std::vector<recorded_event> matched = eventsOf(MSG_OUTPUT_TRIGGER_MATCHED, from);
        ASSERT_EQ(1u, matched.size());
        EXPECT_EQ(c.outcome, matched[0].strings[6]);
        Sleep(1100);
        postTriggerMatch(0, triggerStreamOut, "boom again", 10);
        trigger_match match;
        EXPECT_EQ(c.listening, takeTriggerMatch(&match));
        endTriggerRestartMutes();
    }
}

}  // namespace
