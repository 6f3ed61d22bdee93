// One whole supervision run in this process, with the sample launcher as
// the server: the order of reports and events of a start and a stop, and a
// stop asked for before the loop is ready.

#include <stdio.h>

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "recordingFixture.h"
#include "testFiles.h"
#include "win32Faults.h"
#include "platform/eventLog.h"
#include "platform/serviceContext.h"
#include "settings/settings.h"
#include "supervision/serviceEntry.h"
#include "supervision/supervision.h"
#include "supervision/supervisionState.h"

namespace {

class SupervisionRunTest : public RecordingTest {
protected:
    std::string dir;

    void SetUp() override
    {
        RecordingTest::SetUp();
        resetSupervisionState();
        dir = createTestFolder();
        ASSERT_TRUE(setSetting("OrvaServer", "main"));
        ASSERT_TRUE(setSetting("SystemOut", dir + "\\out.log"));
        ASSERT_TRUE(setSetting("SystemErr", dir + "\\err.log"));
        // An instance name of its own: stop instances of other tests
        // running from the same folder must not reach this server.
        ASSERT_TRUE(setSetting("Parameters", std::string("-instance\t") + serviceContext.serviceName +
                                                  "\t-record\t" + dir + "\\record.txt\t-out\thello"));
    }
    void TearDown() override
    {
        removeTestFolder(dir, {"out.log", "err.log", "record.txt"});
        resetSupervisionState();
        RecordingTest::TearDown();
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

    // Polls for up to 30 s until the run has raised the event.
    bool waitForEvent(DWORD id) const
    {
        for (int i = 0; i < 600; i++) {
            for (const recorded_event& event : runEvents()) {
                if (event.id == id) {
                    return true;
                }
            }
            Sleep(50);
        }
        return false;
    }

    void setParameters(const std::string& tokens)
    {
        ASSERT_TRUE(setSetting("Parameters", std::string("-instance\t") + serviceContext.serviceName +
                                                  "\t-record\t" + dir + "\\record.txt\t" + tokens));
    }

    // Polls for up to 60 s until the records hold count lines of kind.
    bool waitForRecords(const std::string& kind, size_t count) const
    {
        for (int i = 0; i < 1200; i++) {
            std::vector<std::string> kinds = recordKinds();
            if ((size_t)std::count(kinds.begin(), kinds.end(), kind) >= count) {
                return true;
            }
            Sleep(50);
        }
        return false;
    }

    // One supervision run on a thread of its own, ended by a stop asked
    // for once ready() holds; whoever ends the service, one STOPPED comes,
    // last (the fixture holds every report to the order).
    template <typename Ready>
    void runAndStopWhen(Ready ready)
    {
        pretendService();
        size_t before = statuses().size();
        std::thread loop([] { superviseServer(0, NULL); });
        bool wasReady = ready();
        requestStop();
        loop.join();
        waitForStopSequence();
        EXPECT_TRUE(wasReady);
        std::vector<SERVICE_STATUS> all = statuses();
        std::vector<SERVICE_STATUS> reported(all.begin() + before, all.end());
        ASSERT_FALSE(reported.empty());
        EXPECT_EQ((DWORD)SERVICE_STOPPED, reported.back().dwCurrentState);
        size_t stopped = 0;
        for (const SERVICE_STATUS& status : reported) {
            stopped += status.dwCurrentState == SERVICE_STOPPED ? 1 : 0;
        }
        EXPECT_EQ(1u, stopped);
    }

    // The first word of each launch's record line, or its second (the
    // process id) with field 1.
    std::vector<std::string> recordKinds(int field = 0) const
    {
        return recordFileField(dir + "\\record.txt", field);
    }
};

TEST_F(SupervisionRunTest, StartAndStopReportInOrder)
{
    pretendService();
    std::thread loop([] { superviseServer(0, NULL); });
    ASSERT_TRUE(waitForEvent(MSG_SERVER_STARTED));
    // A second request while the first stop runs is ignored.
    requestStop();
    requestStop();
    loop.join();
    waitForStopSequence();

    struct expected_report {
        DWORD state, waitHint, checkPoint, accepted;
    };
    const expected_report expected[] = {
        {SERVICE_START_PENDING, 20000, 1, 0}, {SERVICE_RUNNING, 0, 0, 5}, {SERVICE_STOP_PENDING, 5000, 2, 5},
        // The stop command's first slice of 15 s, and a margin.
        {SERVICE_STOP_PENDING, 17000, 3, 5},
        // Before each wait that follows: the server's end, the stop
        // command's end, the log writers.
        {SERVICE_STOP_PENDING, 12000, 4, 5}, {SERVICE_STOP_PENDING, 12000, 5, 5},
        {SERVICE_STOP_PENDING, 17000, 6, 5}, {SERVICE_STOPPED, 0, 0, 5},
    };
    std::vector<SERVICE_STATUS> reported = statuses();
    ASSERT_EQ(sizeof(expected) / sizeof(expected[0]), reported.size());
    for (size_t i = 0; i < reported.size(); i++) {
        SCOPED_TRACE(testing::Message() << "report " << i);
        EXPECT_EQ(expected[i].state, reported[i].dwCurrentState);
        EXPECT_EQ(expected[i].waitHint, reported[i].dwWaitHint);
        EXPECT_EQ(expected[i].checkPoint, reported[i].dwCheckPoint);
        EXPECT_EQ(expected[i].accepted, reported[i].dwControlsAccepted);
        EXPECT_EQ(0u, reported[i].dwWin32ExitCode);
    }

    std::vector<recorded_event> raised = runEvents();
    ASSERT_EQ(2u, raised.size());
    EXPECT_EQ(MSG_SERVER_STARTED, raised[0].id);
    ASSERT_EQ(3u, raised[0].strings.size());
    EXPECT_EQ("main", raised[0].strings[0]);
    EXPECT_EQ(serviceContext.serviceName, raised[0].strings[1]);
    EXPECT_EQ(recordKinds(1)[0], raised[0].strings[2]) << "the server's process id";
    EXPECT_EQ(MSG_SERVER_STOPPED, raised[1].id);

    EXPECT_EQ((std::vector<std::string>{"start", "stop"}), recordKinds());
    EXPECT_EQ("hello\n", readFile(dir + "\\out.log"));
    std::string startEventName = std::string(serviceContext.serviceName) + "-StartEvent";
    EXPECT_EQ(nullptr, OpenEventA(SYNCHRONIZE, FALSE, startEventName.c_str())) << "the start event was closed";
}

// The start event is reset before every launch: the signal of the launch
// before, still set when the next one is launched, is not taken for the
// next one's start.
TEST_F(SupervisionRunTest, TheLastLaunchsSignalIsNotTakenForTheNextStart)
{
    setParameters("");
    pretendService();
    std::thread loop([] { superviseServer(0, NULL); });
    ASSERT_TRUE(waitForEvent(MSG_SERVER_STARTED));
    // The next launch never signals; the first ends unexpectedly.
    setParameters("-nosignal");
    HANDLE first = OpenProcess(PROCESS_TERMINATE, FALSE, (DWORD)std::stoul(recordKinds(1)[0]));
    ASSERT_NE(nullptr, first);
    TerminateProcess(first, 3);
    CloseHandle(first);
    ASSERT_TRUE(waitForRecords("start", 2));
    Sleep(2000);
    size_t starts = 0;
    for (const recorded_event& event : runEvents()) {
        starts += event.id == MSG_SERVER_STARTED ? 1 : 0;
    }
    EXPECT_EQ(1u, starts) << "the relaunch has not signalled";
    EXPECT_EQ(supervisionStarting, currentSupervisionState());
    requestStop();
    loop.join();
    waitForStopSequence();
}

// An event of the start event's name that exists before the service makes
// it is someone else's (a squatter's, a process's left over from an earlier
// run): the start fails cleanly, naming it, and no server is launched to be
// taken for started on its signal. The event the service makes itself has
// an access list of its own.
TEST_F(SupervisionRunTest, AStartEventThatAlreadyExistsFailsTheStart)
{
    std::string name = std::string(serviceContext.serviceName) + "-StartEvent";
    HANDLE squatter = CreateEventA(NULL, TRUE, TRUE, name.c_str());
    ASSERT_NE(nullptr, squatter);
    pretendService();
    superviseServer(0, NULL);
    waitForStopSequence();
    CloseHandle(squatter);
    EXPECT_TRUE(recordKinds().empty()) << "nothing launched";
    SERVICE_STATUS last = statuses().back();
    EXPECT_EQ((DWORD)SERVICE_STOPPED, last.dwCurrentState);
    EXPECT_EQ((DWORD)ERROR_ALREADY_EXISTS, last.dwWin32ExitCode);
    std::vector<recorded_event> raised = runEvents();
    ASSERT_EQ(1u, raised.size());
    EXPECT_EQ(MSG_START_EVENT_EXISTS, raised[0].id);
    EXPECT_EQ((std::vector<std::string>{name, serviceContext.serviceName}), raised[0].strings);

    resetSupervisionState();
    startNewRun();
    setParameters("-nosignal");
    std::thread loop([] { superviseServer(0, NULL); });
    ASSERT_TRUE(waitForRecords("start", 1));
    HANDLE made = OpenEventA(READ_CONTROL, FALSE, name.c_str());
    ASSERT_NE(nullptr, made);
    char descriptor[1024];
    DWORD size = 0;
    ASSERT_TRUE(GetKernelObjectSecurity(made, DACL_SECURITY_INFORMATION, descriptor, sizeof(descriptor), &size));
    CloseHandle(made);
    char* text = NULL;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, &text, NULL));
    std::string dacl = text;
    LocalFree(text);
    requestStop();
    loop.join();
    waitForStopSequence();
    EXPECT_EQ(0u, dacl.rfind("D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;S-", 0)) << dacl << ": and the test's own account";
}

// A pre-shutdown runs the stop sequence, as a stop does; the shutdown that
// follows it changes nothing; other controls are not ours.
TEST_F(SupervisionRunTest, PreShutdownStopsTheServerLikeAStop)
{
    pretendService();
    std::thread loop([] { superviseServer(0, NULL); });
    ASSERT_TRUE(waitForEvent(MSG_SERVER_STARTED));
    EXPECT_EQ((DWORD)ERROR_CALL_NOT_IMPLEMENTED, serviceCtrlHandler(SERVICE_CONTROL_PAUSE, 0, NULL, NULL));
    EXPECT_EQ((DWORD)NO_ERROR, serviceCtrlHandler(SERVICE_CONTROL_PRESHUTDOWN, 0, NULL, NULL));
    EXPECT_EQ((DWORD)NO_ERROR, serviceCtrlHandler(SERVICE_CONTROL_SHUTDOWN, 0, NULL, NULL));
    loop.join();
    waitForStopSequence();
    EXPECT_EQ((std::vector<std::string>{"start", "stop"}), recordKinds()) << "one stop command";
    EXPECT_EQ((DWORD)SERVICE_STOPPED, statuses().back().dwCurrentState);
    EXPECT_TRUE(waitForEvent(MSG_SERVER_STOPPED));
}

// A server that dies right after its start is relaunched over and over; a
// stop at any moment of that loop (between launches, during one, while its
// end is handled) ends it with one STOPPED, last.
TEST_F(SupervisionRunTest, AStopRacingRelaunchesEndsWithOneStoppedLast)
{
    for (size_t starts : {1, 2, 3, 5}) {
        SCOPED_TRACE(testing::Message() << "stop after " << starts << " launches");
        setParameters("-exitafterstart\t0");
        runAndStopWhen([&] { return waitForRecords("start", starts); });
        DeleteFileA((dir + "\\record.txt").c_str());
        resetSupervisionState();
        startNewRun();
    }
}

// The first start fails (exit code 10) while a stop is asked for: the stop
// or the failure ends the service, never both.
TEST_F(SupervisionRunTest, AStopRacingAStartFailureEndsWithOneStoppedLast)
{
    for (int delayMs : {0, 20, 200}) {
        SCOPED_TRACE(testing::Message() << "stop after " << delayMs << " ms");
        setParameters("-startdelay\t100\t-exitbeforestart\t10");
        runAndStopWhen([&] {
            Sleep(delayMs);
            return true;
        });
        SERVICE_STATUS last = statuses().back();
        EXPECT_TRUE(last.dwServiceSpecificExitCode == 4 || last.dwServiceSpecificExitCode == 0)
            << last.dwServiceSpecificExitCode;
        resetSupervisionState();
        startNewRun();
    }
}

// RestartThrottle holds a relaunch back; a stop during the delay ends it at
// once: no server runs, so no stop command runs (one would linger here for
// the whole stop timeout), STOPPED follows the log writers, and nothing more
// is launched. The delays double from 1 s: the stop comes in the fourth, 8 s
// long.
TEST_F(SupervisionRunTest, AStopDuringARestartDelayEndsItWithoutAStopCommand)
{
    setParameters("-exitafterstart\t0\t-stoplinger\t60000");
    ASSERT_TRUE(setDwordSetting("RestartThrottle", 60000));
    ASSERT_TRUE(setSetting("StopTimeout", "60"));
    size_t stopFrom = 0;
    runAndStopWhen([&] {
        for (int i = 0; i < 600; i++) {
            for (const recorded_event& event : runEvents()) {
                if (event.id == MSG_SERVER_RESTART_DELAYED && event.strings[3] == "8") {
                    stopFrom = statuses().size();
                    return true;
                }
            }
            Sleep(50);
        }
        return false;
    });
    std::vector<std::string> kinds = recordKinds();
    EXPECT_EQ(4, std::count(kinds.begin(), kinds.end(), "start")) << "nothing launched after the stop";
    EXPECT_EQ(0, std::count(kinds.begin(), kinds.end(), "stop")) << "no stop command";
    bool delayReported = false;
    for (const SERVICE_STATUS& status : statuses()) {
        delayReported |= status.dwCurrentState == SERVICE_START_PENDING && status.dwWaitHint > 20000;
    }
    EXPECT_TRUE(delayReported) << "the delay reported with a hint that covers it";
    // The stop's own reports: its request, the log writers' copy, STOPPED.
    std::vector<SERVICE_STATUS> all = statuses();
    std::vector<DWORD> stopHints;
    for (size_t i = stopFrom; i < all.size(); i++) {
        if (all[i].dwCurrentState != SERVICE_START_PENDING) {
            stopHints.push_back(all[i].dwCurrentState == SERVICE_STOPPED ? 0 : all[i].dwWaitHint);
        }
    }
    EXPECT_EQ((std::vector<DWORD>{5000, 17000, 0}), stopHints);
    EXPECT_EQ(0u, all.back().dwWin32ExitCode);
}

// A stop that arrives while a hung server is being stopped for its relaunch
// takes the server over: one stop sequence ends it, nothing is relaunched.
TEST_F(SupervisionRunTest, AStopDuringAHangRestartTakesTheServerOver)
{
    // Nobody listens on the port: the first probe fails, and one failure is
    // a hang. The hang's stop command lingers, so the stop arrives during it.
    setParameters("-stoplinger\t5000");
    ASSERT_TRUE(setSetting("HealthCheck", "tcp://127.0.0.1:1"));
    ASSERT_TRUE(setDwordSetting("HealthCheckInterval", 5));
    ASSERT_TRUE(setDwordSetting("HealthCheckTimeout", 1));
    ASSERT_TRUE(setDwordSetting("HealthCheckFailures", 1));
    runAndStopWhen([&] { return waitForEvent(MSG_SERVER_HUNG) && waitForRecords("stop", 1); });
    std::vector<std::string> kinds = recordKinds();
    EXPECT_EQ(1, std::count(kinds.begin(), kinds.end(), "start")) << "no relaunch";
    size_t ends = 0;
    for (const recorded_event& event : runEvents()) {
        ends += event.id == MSG_SERVER_STOPPED || event.id == MSG_SERVER_STOPPED_WITH_ERROR ? 1 : 0;
    }
    EXPECT_EQ(1u, ends) << "one stop sequence ended it";
}

// The stop command cannot be launched: the server is ended all the same,
// and the one STOPPED, after every wait, carries the launch's error.
TEST_F(SupervisionRunTest, AStopCommandThatCannotBeLaunchedEndsWithItsError)
{
    installWin32Faults();
    armFault(&createProcessFault, 2, 1, ERROR_ACCESS_DENIED);
    runAndStopWhen([&] { return waitForEvent(MSG_SERVER_STARTED); });
    clearWin32Faults();
    SERVICE_STATUS last = statuses().back();
    EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, last.dwWin32ExitCode);
    EXPECT_TRUE(waitForEvent(MSG_PROCESS_TERMINATED));
    EXPECT_EQ((std::vector<std::string>{"start"}), recordKinds());
}

// The stop command's credentials from the Credentials key: on the stop
// line only, masked on the console; the key as -install makes it stays
// guarded at the start, so that only SYSTEM and the Administrators can read
// it (settingsTest.cpp shows how a key made otherwise is completed).
TEST_F(SupervisionRunTest, StoredCredentialsReachTheStopCommandOnly)
{
    std::string credentials = keyPath + "\\Credentials";
    const char* failedCall = NULL;
    ASSERT_TRUE(protectCredentialsKey(true, &failedCall)) << failedCall;
    ASSERT_TRUE(setSetting("Credentials\\UserName", "operator"));
    ASSERT_TRUE(setSetting("Credentials\\Password", "s3cret"));
    serviceContext.consoleMode = 1;
    testing::internal::CaptureStdout();
    std::thread loop([] { superviseServer(0, NULL); });
    bool started = waitForRecords("start", 1);
    requestStop();
    loop.join();
    waitForStopSequence();
    std::string shown = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started);
    std::string records = readFile(dir + "\\record.txt");
    size_t stopLine = records.find("\nstop ");
    ASSERT_NE(std::string::npos, stopLine) << records;
    EXPECT_EQ(std::string::npos, records.substr(0, stopLine).find("s3cret")) << "not on the start line";
    EXPECT_NE(std::string::npos, records.find("-stop  -username operator -password s3cret", stopLine)) << records;
    EXPECT_EQ(std::string::npos, shown.find("s3cret")) << shown;
    EXPECT_NE(std::string::npos, shown.find("-username operator -password ******")) << shown;

    HKEY guarded;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, credentials.c_str(), 0, READ_CONTROL, &guarded));
    char descriptor[1024];
    DWORD size = sizeof(descriptor);
    ASSERT_EQ(ERROR_SUCCESS, RegGetKeySecurity(guarded, DACL_SECURITY_INFORMATION, descriptor, &size));
    RegCloseKey(guarded);
    char* text = NULL;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, &text, NULL));
    EXPECT_STREQ("D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)", text);
    LocalFree(text);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, credentials.c_str());
}

// A Credentials key the service's account cannot read (its access list
// leaves the account out; the fault seam plays Windows' refusal): the start
// says the key cannot be guarded, and the stop runs no stop command without
// the credentials, which the server would refuse until the stop timeout: it
// says why and ends the server at once, STOPPED carrying the error.
TEST_F(SupervisionRunTest, ACredentialsKeyThatCannotBeReadFailsTheStopCommand)
{
    ASSERT_TRUE(setSetting("Credentials\\UserName", "operator"));
    ASSERT_TRUE(setSetting("Credentials\\Password", "s3cret"));
    installWin32Faults();
    armFault(&credentialsOpenFault, 1, 1000, ERROR_ACCESS_DENIED);
    runAndStopWhen([&] { return waitForEvent(MSG_SERVER_STARTED); });
    clearWin32Faults();
    EXPECT_EQ((std::vector<std::string>{"start"}), recordKinds()) << "no stop command";
    std::vector<DWORD> ids;
    for (const recorded_event& event : runEvents()) {
        ids.push_back(event.id);
        if (event.id == MSG_CREDENTIALS_NOT_GUARDED) {
            ASSERT_EQ(3u, event.strings.size());
            EXPECT_EQ(serviceContext.serviceName, event.strings[0]);
            EXPECT_EQ(0u, event.strings[2].rfind("RegOpenKeyEx failed: ", 0)) << event.strings[2];
        }
        if (event.id == MSG_CREDENTIALS_UNREADABLE) {
            EXPECT_EQ(serviceContext.serviceName, event.strings[0]);
        }
    }
    auto at = [&](DWORD id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
    ASSERT_EQ(1, std::count(ids.begin(), ids.end(), MSG_CREDENTIALS_NOT_GUARDED));
    ASSERT_EQ(1, std::count(ids.begin(), ids.end(), MSG_CREDENTIALS_UNREADABLE));
    EXPECT_LT(at(MSG_CREDENTIALS_NOT_GUARDED), at(MSG_SERVER_STARTED)) << "said at the start";
    EXPECT_LT(at(MSG_CREDENTIALS_UNREADABLE), at(MSG_PROCESS_TERMINATED)) << "then the server is ended";
    EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, statuses().back().dwWin32ExitCode);
}

// Held, the stop finds no server: it launches neither the server nor a
// stop command, which could reach no server.
TEST_F(SupervisionRunTest, StopAskedBeforeTheLoopIsReadyIsHeldAndLaunchesNoServer)
{
    serviceContext.consoleMode = 1;
    requestStop();
    testing::internal::CaptureStdout();
    superviseServer(0, NULL);
    waitForStopSequence();
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(std::string::npos, out.find("-ntservice")) << out;
    EXPECT_EQ(std::string::npos, out.find("-nohup -stop ")) << out;
    const std::string last = "Stop exit code is 0.\n";
    ASSERT_GE(out.size(), last.size());
    EXPECT_EQ(last, out.substr(out.size() - last.size()));
    EXPECT_TRUE(recordKinds().empty());
}

// A closing console starts the stop at once (Windows ends the program about
// 5 s after the close, and as soon as the handler returns), and the handler
// holds the program for as long as the stop runs.
TEST_F(SupervisionRunTest, ConsoleCloseReturnsOnlyOnceTheStopHasFinished)
{
    // The stop command lingers: the handler is still inside when the stop
    // command's record shows that the stop has begun.
    setParameters("-stoplinger\t5000");
    serviceContext.consoleMode = 1;
    testing::internal::CaptureStdout();
    std::thread loop([] { superviseServer(0, NULL); });
    for (int i = 0; i < 600 && recordKinds().empty(); i++) {
        Sleep(50);
    }
    // Ctrl+Break is left to the system's handler and starts no stop.
    EXPECT_FALSE(consoleCtrlHandler(CTRL_BREAK_EVENT));
    volatile LONG returned = 0;
    std::thread closing([&] {
        EXPECT_TRUE(consoleCtrlHandler(CTRL_CLOSE_EVENT));
        InterlockedExchange(&returned, 1);
    });
    bool begun = waitForRecords("stop", 1);
    bool stillInside = InterlockedCompareExchange(&returned, 0, 0) == 0;
    // The system ends the process once the handler returns: by then the
    // stop has run to its end.
    closing.join();
    std::string out = testing::internal::GetCapturedStdout();
    loop.join();
    EXPECT_TRUE(begun);
    EXPECT_TRUE(stillInside) << "the stop began while the handler held the program";
    const std::string last = "Stop exit code is 0.\n";
    ASSERT_GE(out.size(), last.size()) << out;
    EXPECT_EQ(last, out.substr(out.size() - last.size()));
    EXPECT_EQ((std::vector<std::string>{"start", "stop"}), recordKinds());
}

}  // namespace
