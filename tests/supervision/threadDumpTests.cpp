// Thread dumps in whole supervision runs in this process, with the sample
// launcher as the server: before a hang restart, on request (control 200)
// and, in the slow cases that run as ctest entries of their own, before a
// stop ends a server that outlived its stop timeout. ThreadDumpWait 0 turns
// them off; a dump that cannot be asked for (through the fault seam) is
// reported once and holds nothing up.

#include <windows.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "recordingFixture.h"
#include "testFiles.h"
#include "win32Faults.h"
#include "platform/eventLog.h"
#include "platform/serviceContext.h"
#include "supervision/serviceEntry.h"
#include "supervision/stopSequence.h"
#include "supervision/supervision.h"
#include "supervision/supervisionState.h"
#include "supervision/threadDump.h"

namespace {

// The first line of the sample launcher's dump after its time stamp.
const char dumpHeader[] = "Full thread dump of orva.exe";
// The hint of the report before the dump's wait: ThreadDumpWait's default,
// 5 s, and a margin of 2 s.
const DWORD dumpWaitHintMs = 7000;

class ThreadDumpTest : public RecordingTest {
protected:
    std::string dir;
    std::thread loop;
    // Where this row's reports and events begin.
    size_t firstStatus = 0;
    size_t firstEvent = 0;

    void SetUp() override
    {
        RecordingTest::SetUp();
        resetSupervisionState();
        installWin32Faults();
        dir = createTestFolder();
        ASSERT_TRUE(setSetting("OrvaServer", "main"));
        ASSERT_TRUE(setSetting("SystemOut", dir + "\\out.log"));
        ASSERT_TRUE(setSetting("SystemErr", dir + "\\err.log"));
        pretendService();
    }
    void TearDown() override
    {
        if (loop.joinable()) {
            stopRun();
        }
        clearWin32Faults();
        removeTestFolder(dir, {"out.log", "err.log", "record.txt"});
        resetSupervisionState();
        RecordingTest::TearDown();
    }

    // An instance name of its own: stop instances of other tests running
    // from the same folder must not reach this server.
    void setParameters(const std::string& tokens)
    {
        ASSERT_TRUE(setSetting("Parameters", std::string("-instance\t") + serviceContext.serviceName +
                                                  "\t-record\t" + dir + "\\record.txt\t" + tokens));
    }
    // Nobody listens on port 1: the first probe fails, and one failed probe
    // is a hang.
    void probeForAHang()
    {
        ASSERT_TRUE(setSetting("HealthCheck", "tcp://127.0.0.1:1"));
        ASSERT_TRUE(setDwordSetting("HealthCheckInterval", 5));
        ASSERT_TRUE(setDwordSetting("HealthCheckTimeout", 1));
        ASSERT_TRUE(setDwordSetting("HealthCheckFailures", 1));
    }
    void startRun()
    {
        loop = std::thread([] { superviseServer(0, NULL); });
    }
    void stopRun()
    {
        requestStop();
        loop.join();
        waitForStopSequence();
    }
    // The next row of a table: a new run with its own files.
    void nextRun()
    {
        for (const char* name : {"out.log", "err.log", "record.txt"}) {
            DeleteFileA((dir + "\\" + name).c_str());
        }
        resetSupervisionState();
        startNewRun();
        firstStatus = statuses().size();
        firstEvent = events().size();
    }

    bool waitUntil(const std::function<bool()>& holds, DWORD timeoutMs = 30000) const
    {
        for (ULONGLONG until = GetTickCount64() + timeoutMs; !holds(); Sleep(50)) {
            if (GetTickCount64() >= until) {
                return false;
            }
        }
        return true;
    }

    // This row's reports.
    std::vector<SERVICE_STATUS> runStatuses() const
    {
        std::vector<SERVICE_STATUS> all = statuses();
        return std::vector<SERVICE_STATUS>(all.begin() + firstStatus, all.end());
    }
    // This row's events, without those of the refused status reports.
    std::vector<recorded_event> runEvents() const
    {
        std::vector<recorded_event> all = events();
        std::vector<recorded_event> result(all.begin() + firstEvent, all.end());
        result.erase(std::remove_if(result.begin(), result.end(),
                                    [](const recorded_event& event) {
                                        return event.id == MSG_CALL_FAILED && event.strings[0] == "SetServiceStatus";
                                    }),
                     result.end());
        return result;
    }
    std::vector<recorded_event> eventsOf(DWORD id) const
    {
        std::vector<recorded_event> found;
        for (const recorded_event& event : runEvents()) {
            if (event.id == id) {
                found.push_back(event);
            }
        }
        return found;
    }
    // Where the first event of id stands among the run's events; -1 if none.
    int positionOf(DWORD id) const
    {
        std::vector<recorded_event> all = runEvents();
        for (size_t i = 0; i < all.size(); i++) {
            if (all[i].id == id) {
                return (int)i;
            }
        }
        return -1;
    }

    // Field 0 (start or stop) or 1 (the process id) of each record line.
    std::vector<std::string> recordField(int field) const
    {
        return recordFileField(dir + "\\record.txt", field);
    }
    size_t launches() const
    {
        std::vector<std::string> kinds = recordField(0);
        return (size_t)std::count(kinds.begin(), kinds.end(), "start");
    }

    std::string outLog() const
    {
        return readFile(dir + "\\out.log");
    }
    size_t dumpsInLog() const
    {
        std::string log = outLog();
        size_t count = 0;
        for (size_t at = log.find(dumpHeader); at != std::string::npos; at = log.find(dumpHeader, at + 1)) {
            count++;
        }
        return count;
    }
    bool logHasDumpOf(const std::string& processId) const
    {
        return outLog().find(std::string(dumpHeader) + ", the sample launcher (process " + processId + "):") !=
               std::string::npos;
    }

    size_t reportsWithHint(DWORD state, DWORD waitHintMs) const
    {
        size_t count = 0;
        for (const SERVICE_STATUS& status : runStatuses()) {
            count += status.dwCurrentState == state && status.dwWaitHint == waitHintMs ? 1 : 0;
        }
        return count;
    }

    static DWORD askForADump()
    {
        return serviceCtrlHandler(threadDumpControl, 0, NULL, NULL);
    }
};

TEST_F(ThreadDumpTest, AHangRestartDumpsTheThreadsFirstUnlessTurnedOff)
{
    const struct {
        const char* what;
        bool turnedOff;
    } rows[] = {
        {"ThreadDumpWait absent: 5 s", false},
        {"ThreadDumpWait 0", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.turnedOff) {
            ASSERT_TRUE(setDwordSetting("ThreadDumpWait", 0));
        } else {
            deleteSetting("ThreadDumpWait");
        }
        // The dump comes a second late: only a wait for it lets it reach the
        // log before the stop command ends the server.
        setParameters("-dumpdelay\t1000");
        probeForAHang();
        startRun();
        ASSERT_TRUE(waitUntil([&] { return launches() >= 2; }, 60000)) << "relaunched after the hang";
        stopRun();

        std::vector<recorded_event> hangs = eventsOf(MSG_SERVER_HUNG);
        std::vector<recorded_event> asked = eventsOf(MSG_THREAD_DUMP_ASKED);
        ASSERT_FALSE(hangs.empty());
        EXPECT_TRUE(eventsOf(MSG_THREAD_DUMP_FAILED).empty());
        if (row.turnedOff) {
            EXPECT_TRUE(asked.empty());
            EXPECT_EQ(0u, dumpsInLog()) << outLog();
            EXPECT_EQ(0u, reportsWithHint(SERVICE_START_PENDING, dumpWaitHintMs)) << "no wait";
        } else {
            // One dump for each hang (a second hang may come before the stop).
            ASSERT_EQ(hangs.size(), asked.size());
            std::string firstServer = recordField(1)[0];
            EXPECT_EQ((std::vector<std::string>{"main", serviceContext.serviceName, firstServer, "hang"}),
                      asked[0].strings);
            EXPECT_TRUE(logHasDumpOf(firstServer)) << outLog();
            EXPECT_LT(positionOf(MSG_SERVER_HUNG), positionOf(MSG_THREAD_DUMP_ASKED));
            EXPECT_LT(positionOf(MSG_THREAD_DUMP_ASKED), positionOf(MSG_SERVER_RESTARTING));
            EXPECT_EQ(hangs.size(), reportsWithHint(SERVICE_START_PENDING, dumpWaitHintMs))
                << "START_PENDING with a new check-point before the wait";
        }
        nextRun();
    }
}

TEST_F(ThreadDumpTest, ControlTwoHundredDumpsTheRunningServerAndStopsNothing)
{
    setParameters("-out\thello");
    startRun();
    ASSERT_TRUE(waitUntil([&] { return !eventsOf(MSG_SERVER_STARTED).empty(); }));
    size_t reportsBefore = runStatuses().size();
    for (size_t asked = 1; asked <= 2; asked++) {
        EXPECT_EQ((DWORD)NO_ERROR, askForADump());
        EXPECT_TRUE(waitUntil([&] { return dumpsInLog() == asked; }, 10000)) << outLog();
    }
    EXPECT_EQ(reportsBefore, runStatuses().size()) << "nothing reported";
    EXPECT_EQ(supervisionRunning, currentSupervisionState());
    EXPECT_EQ(std::vector<std::string>{"start"}, recordField(0)) << "nothing stopped or launched";
    std::string server = recordField(1)[0];
    EXPECT_TRUE(logHasDumpOf(server)) << outLog();
    std::vector<recorded_event> asked = eventsOf(MSG_THREAD_DUMP_ASKED);
    ASSERT_EQ(2u, asked.size());
    EXPECT_EQ((std::vector<std::string>{"main", serviceContext.serviceName, server, "request"}), asked[1].strings);

    stopRun();
    EXPECT_EQ((DWORD)SERVICE_STOPPED, statuses().back().dwCurrentState);
    EXPECT_EQ(0u, statuses().back().dwWin32ExitCode) << "the server stopped as asked";
    EXPECT_EQ(1u, eventsOf(MSG_SERVER_STOPPED).size());
}

// Refused wherever no started server runs, and when dumps are turned off;
// each situation is one the run holds for as long as the test needs it.
TEST_F(ThreadDumpTest, ControlTwoHundredIsRefusedWhereNoStartedServerRuns)
{
    setParameters("-nosignal");
    EXPECT_EQ((DWORD)ERROR_SERVICE_CANNOT_ACCEPT_CTRL, askForADump()) << "before the run";
    startRun();
    ASSERT_TRUE(waitUntil([&] { return launches() == 1; }));
    EXPECT_EQ(supervisionFirstStart, currentSupervisionState());
    EXPECT_EQ((DWORD)ERROR_SERVICE_CANNOT_ACCEPT_CTRL, askForADump()) << "while the server starts";
    // STOP_PENDING from the moment requestStop returns.
    requestStop();
    EXPECT_EQ((DWORD)ERROR_SERVICE_CANNOT_ACCEPT_CTRL, askForADump()) << "while the stop runs";
    loop.join();
    waitForStopSequence();
    EXPECT_EQ((DWORD)ERROR_SERVICE_CANNOT_ACCEPT_CTRL, askForADump()) << "after the stop";

    nextRun();
    setParameters("");
    ASSERT_TRUE(setDwordSetting("ThreadDumpWait", 0));
    startRun();
    ASSERT_TRUE(waitUntil([&] { return !eventsOf(MSG_SERVER_STARTED).empty(); }));
    EXPECT_EQ((DWORD)ERROR_INVALID_SERVICE_CONTROL, askForADump()) << "dumps turned off";
    stopRun();

    EXPECT_TRUE(eventsOf(MSG_THREAD_DUMP_ASKED).empty());
    EXPECT_TRUE(eventsOf(MSG_THREAD_DUMP_FAILED).empty());
    EXPECT_EQ(0u, dumpsInLog());
}

struct dump_fault_case {
    const char* what;
    call_fault* fault;
    DWORD error;          // what control 200 answers
    const char* problem;  // how the event's last string begins
};

const dump_fault_case dumpFaultCases[] = {
    {"CreateRemoteThread refused", &createRemoteThreadFault, ERROR_ACCESS_DENIED, "CreateRemoteThread failed: "},
    {"no CtrlRoutine in kernelbase or kernel32", &getProcAddressFault, ERROR_PROC_NOT_FOUND,
     "GetProcAddress for CtrlRoutine failed: "},
    {"a 32-bit launcher", &otherBitnessFault, ERROR_NOT_SUPPORTED,
     "the server is a 32-bit process and the service a 64-bit one."},
};

// On request: the control's sender gets the error, the event says what
// failed, once per request; the server runs on, and the next request
// without the fault dumps.
TEST_F(ThreadDumpTest, ADumpThatCannotBeAskedForOnRequestIsReportedOnce)
{
    setParameters("");
    startRun();
    ASSERT_TRUE(waitUntil([&] { return !eventsOf(MSG_SERVER_STARTED).empty(); }));
    for (const dump_fault_case& c : dumpFaultCases) {
        SCOPED_TRACE(c.what);
        armFault(c.fault, 1, 1000, c.error);
        EXPECT_EQ(c.error, askForADump());
        armFault(c.fault, 0, 0, 0);
    }
    std::vector<recorded_event> failed = eventsOf(MSG_THREAD_DUMP_FAILED);
    ASSERT_EQ(sizeof(dumpFaultCases) / sizeof(dumpFaultCases[0]), failed.size());
    for (size_t i = 0; i < failed.size(); i++) {
        SCOPED_TRACE(dumpFaultCases[i].what);
        ASSERT_EQ(5u, failed[i].strings.size());
        EXPECT_EQ("request", failed[i].strings[3]);
        EXPECT_EQ(0u, failed[i].strings[4].rfind(dumpFaultCases[i].problem, 0)) << failed[i].strings[4];
    }
    EXPECT_TRUE(eventsOf(MSG_THREAD_DUMP_ASKED).empty());
    EXPECT_EQ((DWORD)NO_ERROR, askForADump());
    EXPECT_TRUE(waitUntil([&] { return dumpsInLog() == 1; }, 10000)) << "only the last request dumped";
    EXPECT_EQ(std::vector<std::string>{"start"}, recordField(0));
}

// Where current Windows keeps the console control routine, and which
// machine the server runs as, played through the fault seam (Wine's
// kernel32 forwards CtrlRoutine to kernelbase, and Wine runs on x64 only):
// the dump reaches a server of the service's own machine wherever the
// routine is exported, and no thread is ever sent into a server of another
// machine.
TEST_F(ThreadDumpTest, ADumpFindsTheRoutineAndTheMachineOfCurrentWindows)
{
    const struct {
        const char* what;
        call_fault* fault;
        USHORT emulatedServer;  // 0: an x64 system
        DWORD answer;
        const char* problem;
    } rows[] = {
        {"Windows 10 and 11: no CtrlRoutine in kernel32", &kernel32ExportFault, 0, NO_ERROR, NULL},
        {"Windows 7: no CtrlRoutine in kernelbase", &kernelbaseExportFault, 0, NO_ERROR, NULL},
        {"ARM64 Windows 11: an x64 server, emulated as the service is", NULL, IMAGE_FILE_MACHINE_AMD64, NO_ERROR,
         NULL},
        {"ARM64 Windows 11: an ARM64 server beside the emulated service", NULL, IMAGE_FILE_MACHINE_ARM64,
         ERROR_NOT_SUPPORTED, "the server is an ARM64 process and the service an x64 one (emulated)."},
    };
    setParameters("");
    startRun();
    ASSERT_TRUE(waitUntil([&] { return !eventsOf(MSG_SERVER_STARTED).empty(); }));
    size_t dumps = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.fault != NULL) {
            armFault(row.fault, 1, 1000, ERROR_PROC_NOT_FOUND);
        }
        emulatedServerMachine = row.emulatedServer;
        EXPECT_EQ(row.answer, askForADump());
        if (row.answer == NO_ERROR) {
            dumps++;
            EXPECT_TRUE(waitUntil([&] { return dumpsInLog() == dumps; }, 10000)) << outLog();
        } else {
            std::vector<recorded_event> failed = eventsOf(MSG_THREAD_DUMP_FAILED);
            ASSERT_EQ(1u, failed.size());
            EXPECT_EQ(row.problem, failed[0].strings[4]);
        }
        emulatedServerMachine = 0;
        if (row.fault != NULL) {
            armFault(row.fault, 0, 0, 0);
        }
    }
    EXPECT_EQ(dumps, eventsOf(MSG_THREAD_DUMP_ASKED).size());
    EXPECT_EQ(std::vector<std::string>{"start"}, recordField(0)) << "the server ran on";
}

// Before a hang restart: the failure is reported once for each hang and the
// restart goes on at once, without waiting for a dump that never comes.
// (The two failing calls; a 32-bit launcher takes the same way out.)
TEST_F(ThreadDumpTest, ADumpThatCannotBeAskedForHoldsUpNoHangRestart)
{
    for (const dump_fault_case& c : {dumpFaultCases[0], dumpFaultCases[1]}) {
        SCOPED_TRACE(c.what);
        armFault(c.fault, 1, 1000, c.error);
        setParameters("");
        probeForAHang();
        startRun();
        ASSERT_TRUE(waitUntil([&] { return launches() >= 2; }, 60000)) << "relaunched after the hang";
        stopRun();
        armFault(c.fault, 0, 0, 0);

        std::vector<recorded_event> failed = eventsOf(MSG_THREAD_DUMP_FAILED);
        ASSERT_FALSE(failed.empty());
        EXPECT_EQ(eventsOf(MSG_SERVER_HUNG).size(), failed.size()) << "once for each hang";
        EXPECT_EQ("hang", failed[0].strings[3]);
        EXPECT_EQ(0u, failed[0].strings[4].rfind(c.problem, 0)) << failed[0].strings[4];
        EXPECT_TRUE(eventsOf(MSG_THREAD_DUMP_ASKED).empty());
        EXPECT_EQ(0u, reportsWithHint(SERVICE_START_PENDING, dumpWaitHintMs)) << "no wait";
        EXPECT_EQ(0u, dumpsInLog());
        nextRun();
    }
}

// Under -console no event is written: a line says why the dump that
// follows on the console came, or why none comes.
TEST_F(ThreadDumpTest, UnderConsoleALineSaysWhy)
{
    serviceContext.consoleMode = 1;
    setParameters("");
    testing::internal::CaptureStdout();
    launcher_process server;
    bool launched = launchServer(startInstance, 0, NULL, "dumptest-StartEvent", &server);
    std::string shown = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(launched) << shown;
    const struct {
        call_fault* fault;
        dump_reason reason;
        const char* line;  // after "Thread dump of process <pid> "
    } rows[] = {
        {NULL, dumpForHang, "asked (hang).\n"},
        {&createRemoteThreadFault, dumpForStopTimeout, "not asked (stop timeout): CreateRemoteThread failed: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        if (row.fault != NULL) {
            armFault(row.fault, 1, 1, ERROR_ACCESS_DENIED);
        }
        testing::internal::CaptureStdout();
        askForThreadDump(&server, row.reason);
        shown = testing::internal::GetCapturedStdout();
        std::string expected = "Thread dump of process " + std::to_string(server.processId) + " " + row.line;
        EXPECT_EQ(0u, shown.rfind(expected, 0)) << shown;
    }
    terminateServer(&server, serverStoppedExitCode);
    closeLauncherProcess(&server);
}

// The pre-shutdown timeout covers the dump's wait, to the millisecond.
TEST(LongestStop, TakesTheThreadDumpsWaitOnTop)
{
    const struct {
        DWORD stopTimeoutMs;
        ULONGLONG threadDumpWaitMs;
        ULONGLONG longestMs;
    } rows[] = {
        // 12 slices of 15 s, two terminations of 10 s, two writer slices of
        // 15 s and a margin of 10 s, and then the dump's wait.
        {180000, 0, 240000},
        {180000, 5000, 245000},
        {180000, 60000, 300000},
        {60000, 5000, 125000},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.longestMs, longestStopMs(row.stopTimeoutMs, row.threadDumpWaitMs))
            << row.stopTimeoutMs << " " << row.threadDumpWaitMs;
    }
}

// The slow cases: a server that ignores its stop outlives the shortest stop
// timeout there is, 60 s. Each runs as a ctest entry of its own, beside the
// rest (supervision_tests leaves them out).
class SlowForcedStop : public ThreadDumpTest {
protected:
    void runForcedStop()
    {
        // The dump comes a second late: only a wait for it lets it reach the
        // log before the server is terminated.
        setParameters("-ignorestop\t-dumpdelay\t1000");
        ASSERT_TRUE(setSetting("StopTimeout", "60"));
        startRun();
        ASSERT_TRUE(waitUntil([&] { return !eventsOf(MSG_SERVER_STARTED).empty(); }));
        stopRun();
        EXPECT_EQ((DWORD)SERVICE_STOPPED, statuses().back().dwCurrentState);
        EXPECT_EQ((DWORD)ERROR_BUSY, statuses().back().dwWin32ExitCode) << "the server was terminated";
        std::vector<recorded_event> terminated = eventsOf(MSG_PROCESS_TERMINATED);
        ASSERT_FALSE(terminated.empty());
        EXPECT_EQ(recordField(1)[0], terminated[0].strings[1]);
    }
    // The wait hints of the stop's reports, in order.
    std::vector<DWORD> stopHints() const
    {
        std::vector<DWORD> hints;
        for (const SERVICE_STATUS& status : runStatuses()) {
            if (status.dwCurrentState == SERVICE_STOP_PENDING) {
                hints.push_back(status.dwWaitHint);
            }
        }
        return hints;
    }
};

TEST_F(SlowForcedStop, DumpsTheServerBeforeEndingIt)
{
    runForcedStop();
    std::string server = recordField(1)[0];
    EXPECT_TRUE(logHasDumpOf(server)) << outLog();
    EXPECT_EQ(1u, dumpsInLog());
    std::vector<recorded_event> asked = eventsOf(MSG_THREAD_DUMP_ASKED);
    ASSERT_EQ(1u, asked.size());
    EXPECT_EQ((std::vector<std::string>{"main", serviceContext.serviceName, server, "stop timeout"}),
              asked[0].strings);
    EXPECT_LT(positionOf(MSG_THREAD_DUMP_ASKED), positionOf(MSG_PROCESS_TERMINATED));
    // The stop's reports: its request, the command, four slices (15 s and a
    // margin each), the dump's wait on top of them, then the terminations
    // and the log writers.
    std::vector<DWORD> expected = {5000, 17000, 17000, 17000, 17000, 17000, dumpWaitHintMs, 12000, 12000, 17000};
    EXPECT_EQ(expected, stopHints());
}

TEST_F(SlowForcedStop, AFailedDumpHoldsNothingUp)
{
    armFault(&createRemoteThreadFault, 1, 1000, ERROR_ACCESS_DENIED);
    runForcedStop();
    std::vector<recorded_event> failed = eventsOf(MSG_THREAD_DUMP_FAILED);
    ASSERT_EQ(1u, failed.size());
    EXPECT_EQ("stop timeout", failed[0].strings[3]);
    EXPECT_LT(positionOf(MSG_THREAD_DUMP_FAILED), positionOf(MSG_PROCESS_TERMINATED));
    EXPECT_TRUE(eventsOf(MSG_THREAD_DUMP_ASKED).empty());
    EXPECT_EQ(0u, dumpsInLog());
    std::vector<DWORD> expected = {5000, 17000, 17000, 17000, 17000, 17000, 12000, 12000, 17000};
    EXPECT_EQ(expected, stopHints());
}

}  // namespace
