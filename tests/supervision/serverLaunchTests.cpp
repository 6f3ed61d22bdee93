// The launcher's command lines piece by piece, the refusal of lines that do
// not fit, launchServer against the registry, and terminateServer on real
// processes (the sample launcher built beside the tests).

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "recordingFixture.h"
#include "testFiles.h"
#include "platform/eventLog.h"
#include "platform/serviceContext.h"
#include "supervision/serverLaunch.h"

namespace {

const char startTail[] = "-nohup -ntservice \"svc1-StartEvent\" -startByNTService ";

struct line_case {
    const char* what;
    const char* parameters;  // null: no Parameters value
    std::vector<std::string> extra;
    std::string start;       // expected start line
    std::string stop;        // expected stop line
    std::string stopShown;   // stop line as the console shows it (empty: as stop)
    const char* storedUserName = NULL;  // the Credentials key's
    const char* storedPassword = NULL;
};

const line_case lineCases[] = {
    {"two ordinary tokens", "-config\ta.xml", {},
     std::string("abc.exe -config a.xml ") + startTail, "abc.exe -config a.xml -nohup -stop ", ""},
    {"no parameters, no extra arguments", NULL, {}, std::string("abc.exe ") + startTail, "abc.exe -nohup -stop ", ""},
    {"credentials go to the stop line only", "-username\tu\t-x", {},
     std::string("abc.exe -x ") + startTail, "abc.exe -x -nohup -stop  -username u", ""},
    {"the password is masked on the console", "-password\tsecret\t-username\tu\t-x", {},
     std::string("abc.exe -x ") + startTail, "abc.exe -x -nohup -stop  -password secret -username u",
     "abc.exe -x -nohup -stop  -password ****** -username u"},
    {"capital -USERNAME is an ordinary token", "-USERNAME\tu", {},
     std::string("abc.exe -USERNAME u ") + startTail, "abc.exe -USERNAME u -nohup -stop ", ""},
    {"a trailing -password is an ordinary token", "-x\t-password", {},
     std::string("abc.exe -x -password ") + startTail, "abc.exe -x -password -nohup -stop ", ""},
    {"TAB runs and TABs at the ends make no empty argument", "\t\t-a\t\t\tb\t", {},
     std::string("abc.exe -a b ") + startTail, "abc.exe -a b -nohup -stop ", ""},
    {"a pair's value is the next token whatever it says", "-password\t-password\tx", {},
     std::string("abc.exe x ") + startTail, "abc.exe x -nohup -stop  -password -password",
     "abc.exe x -nohup -stop  -password *********"},
    {"extra arguments follow the parameters", "-a", {"x y", "-z"},
     std::string("abc.exe -a x y -z ") + startTail, "abc.exe -a x y -z -nohup -stop ", ""},
    {"the Credentials key's pairs go to the stop line only, masked on the console", "-x", {},
     std::string("abc.exe -x ") + startTail, "abc.exe -x -nohup -stop  -username u -password secret",
     "abc.exe -x -nohup -stop  -username u -password ******", "u", "secret"},
    {"a word the Credentials key holds comes from there alone", "-password\told\t-username\tv", {},
     std::string("abc.exe ") + startTail, "abc.exe -nohup -stop  -username v -password new",
     "abc.exe -nohup -stop  -username v -password ***", NULL, "new"},
};

std::vector<char*> argumentVector(const std::vector<std::string>& args)
{
    std::vector<char*> vector;
    for (const std::string& arg : args) {
        vector.push_back(const_cast<char*>(arg.c_str()));
    }
    return vector;
}

TEST(ServerCommandLine, PiecesOfTheStartAndStopLines)
{
    for (const line_case& c : lineCases) {
        SCOPED_TRACE(c.what);
        std::vector<char*> extra = argumentVector(c.extra);
        server_command_line line;
        server_command_inputs inputs = {startInstance, "abc.exe", c.parameters, (int)extra.size(), extra.data(),
                                        "svc1-StartEvent", c.storedUserName, c.storedPassword};
        ASSERT_TRUE(buildServerCommandLine(&inputs, &line));
        EXPECT_EQ(c.start, line.text);
        EXPECT_EQ(c.start, line.shown);
        inputs.variant = stopInstance;
        inputs.startEventName = NULL;
        ASSERT_TRUE(buildServerCommandLine(&inputs, &line));
        EXPECT_EQ(c.stop, line.text);
        EXPECT_EQ(c.stopShown.empty() ? c.stop : c.stopShown, line.shown);
    }
}

struct limit_case {
    const char* what;
    std::string parameters;
    bool fits;
};

TEST(ServerCommandLine, LinesAndCredentialsThatDoNotFitAreRefusedWhole)
{
    // "abc.exe " + token + " " + "-nohup -stop " is the token and 22 more.
    const size_t lineLimit = 4196;
    const std::string user = " -username ";
    const limit_case cases[] = {
        {"a stop line of 4196 characters", std::string(lineLimit - 22, 'p'), true},
        {"a stop line of 4197 characters", std::string(lineLimit - 21, 'p'), false},
        {"credentials of 259 characters", "-username\t" + std::string(259 - user.size(), 'u'), true},
        {"credentials of 260 characters", "-username\t" + std::string(260 - user.size(), 'u'), false},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.what);
        server_command_line line;
        server_command_inputs inputs = {stopInstance, "abc.exe", c.parameters.c_str(), 0, NULL, NULL};
        EXPECT_EQ(c.fits, buildServerCommandLine(&inputs, &line));
        if (c.fits) {
            EXPECT_LE(strlen(line.text), lineLimit);
        } else {
            EXPECT_STREQ("", line.text);
            EXPECT_STREQ("", line.shown);
        }
    }
    // Extra arguments count against the same limit.
    std::vector<std::string> longArgument = {std::string(lineLimit, 'x')};
    std::vector<char*> extra = argumentVector(longArgument);
    server_command_line line;
    server_command_inputs inputs = {startInstance, "abc.exe", NULL, 1, extra.data(), "svc1-StartEvent"};
    EXPECT_FALSE(buildServerCommandLine(&inputs, &line));
}

class ServerLaunchTest : public RecordingTest {
protected:
    std::string recordPath;

    void SetUp() override
    {
        RecordingTest::SetUp();
        recordPath = tempPath("-record.txt");
        DeleteFileA(recordPath.c_str());
    }
    void TearDown() override
    {
        DeleteFileA(recordPath.c_str());
        RecordingTest::TearDown();
    }

    // The orva.exe of the bin folder, started by hand (inheriting every
    // inheritable handle when told to).
    launcher_process startLauncher(const std::string& options, BOOL inherit = FALSE)
    {
        launcher_process server;
        clearLauncherProcess(&server);
        std::string commandLine = "orva.exe " + options;
        std::string application = binDirectory() + "\\orva.exe";
        STARTUPINFOA startup = {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info = {};
        if (CreateProcessA(application.c_str(), &commandLine[0], NULL, NULL, inherit, 0, NULL, NULL, &startup,
                           &info)) {
            server.process = info.hProcess;
            server.thread = info.hThread;
            server.processId = info.dwProcessId;
            server.threadId = info.dwThreadId;
        }
        return server;
    }
};

TEST_F(ServerLaunchTest, RefusedLaunchIsReportedLikeAFailedCreation)
{
    const std::string cases[] = {
        "-username\t" + std::string(300, 'u'),  // credentials over 259 characters
        std::string(4190, 'p'),                 // a value that fits, a line that does not
    };
    pretendService();
    size_t round = 0;
    for (const std::string& parameters : cases) {
        ASSERT_TRUE(setSetting("Parameters", parameters));
        launcher_process server = {NULL, NULL, 1, 1};
        serviceContext.consoleMode = 1;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(launchServer(stopInstance, 0, NULL, NULL, &server));
        EXPECT_EQ("CreateProcess error is 206\n", testing::internal::GetCapturedStdout());
        EXPECT_EQ(INVALID_HANDLE_VALUE, server.process);
        EXPECT_EQ(0u, server.processId);

        serviceContext.consoleMode = 0;
        EXPECT_FALSE(launchServer(stopInstance, 0, NULL, NULL, &server));
        EXPECT_EQ((DWORD)ERROR_FILENAME_EXCED_RANGE, GetLastError()) << "for the caller's report";
        round++;
        // The seam sees console mode's event too (ReportEventA does not).
        size_t createProcessEvents = 0;
        for (const recorded_event& event : events()) {
            if (event.id == MSG_CALL_FAILED && event.strings[0] == "CreateProcess") {
                createProcessEvents++;
            }
        }
        EXPECT_EQ(2 * round, createProcessEvents);
        EXPECT_TRUE(statuses().empty()) << "what the service reports is the caller's";
    }
}

// A setting too long for its buffer is refused, never read as absent: a
// server without its parameters (or under no name) is not the one configured.
TEST_F(ServerLaunchTest, OverLongSettingsRefuseTheLaunch)
{
    struct {
        const char* valueName;
        std::string value;
        const char* limit;
    } rows[] = {
        {"Parameters", std::string(5000, 'p'), "4195"},
        {"OrvaServer", std::string(300, 'n'), "259"},
    };
    pretendService();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.valueName);
        deleteSetting("Parameters");
        deleteSetting("OrvaServer");
        serviceContext.serverName[0] = '\0';
        ASSERT_TRUE(setSetting(row.valueName, row.value));
        size_t before = events().size();
        serviceContext.consoleMode = 1;
        testing::internal::CaptureStdout();
        launcher_process server;
        EXPECT_FALSE(launchServer(startInstance, 0, NULL, "svc9-StartEvent", &server));
        EXPECT_EQ("CreateProcess error is 206\n", testing::internal::GetCapturedStdout());
        EXPECT_EQ(INVALID_HANDLE_VALUE, server.process);
        serviceContext.consoleMode = 0;
        EXPECT_FALSE(launchServer(startInstance, 0, NULL, "svc9-StartEvent", &server));
        EXPECT_EQ((DWORD)ERROR_FILENAME_EXCED_RANGE, GetLastError()) << "for the caller's report";

        // The seam sees console mode's event too (ReportEventA does not).
        std::vector<recorded_event> refusals;
        std::vector<recorded_event> raised = events();
        for (size_t i = before; i < raised.size(); i++) {
            EXPECT_FALSE(raised[i].id == MSG_CALL_FAILED && raised[i].strings[0] == "CreateProcess");
            if (raised[i].id == MSG_SETTING_TOO_LONG) {
                refusals.push_back(raised[i]);
            }
        }
        ASSERT_EQ(2u, refusals.size());
        EXPECT_EQ((std::vector<std::string>{row.valueName, serviceContext.serviceName, row.limit}),
                  refusals.back().strings);
        EXPECT_TRUE(statuses().empty()) << "what the service reports is the caller's";
        EXPECT_STREQ("", serviceContext.serverName);
    }
}

// The server gets its standard handles and start event, nothing else: a
// handle the controller holds open, inheritable, while it launches (as a
// probe's socket or an older build's log file was) does not reach it. The
// launcher writes a line into the handle's value; it arrives only where the
// handle was handed on, as a launch that hands on everything shows.
TEST_F(ServerLaunchTest, AHandleTheControllerHoldsDoesNotReachTheServer)
{
    for (int consoleMode = 0; consoleMode <= 1; consoleMode++) {
        for (bool listed : {true, false}) {
            SCOPED_TRACE(testing::Message() << (listed ? "launchServer" : "a launch handing on everything")
                                            << (consoleMode ? " under -console" : ""));
            SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), NULL, TRUE};
            HANDLE readEnd = NULL;
            HANDLE writeEnd = NULL;
            ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inheritable, 0));
            SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
            std::string options = "-writehandle " + std::to_string((ULONG_PTR)writeEnd) + " -exitbeforestart 3";
            launcher_process server;
            serviceContext.consoleMode = consoleMode;
            if (listed) {
                ASSERT_TRUE(setSetting("Parameters", "-writehandle\t" + std::to_string((ULONG_PTR)writeEnd) +
                                                         "\t-exitbeforestart\t3"));
                testing::internal::CaptureStdout();
                ASSERT_TRUE(launchServer(startInstance, 0, NULL, "handletest-StartEvent", &server));
                testing::internal::GetCapturedStdout();
            } else {
                server = startLauncher(options, TRUE);
            }
            serviceContext.consoleMode = 0;
            ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(server.process, 30000));
            closeLauncherProcess(&server);
            CloseHandle(writeEnd);
            char text[64] = "";
            DWORD got = 0;
            ReadFile(readEnd, text, sizeof(text) - 1, &got, NULL);
            CloseHandle(readEnd);
            text[got] = '\0';
            EXPECT_EQ(listed, got == 0) << text;
        }
    }
}

TEST_F(ServerLaunchTest, TerminateServerEndsOnlyAProcessThatStillRuns)
{
    launcher_process running = startLauncher("-sleepforever");
    ASSERT_NE(INVALID_HANDLE_VALUE, running.process);
    launcher_process ended = startLauncher("-exitbeforestart 3");
    ASSERT_NE(INVALID_HANDLE_VALUE, ended.process);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ended.process, 30000));
    launcher_process none;
    clearLauncherProcess(&none);

    EXPECT_FALSE(terminateServer(&none, 2));
    EXPECT_FALSE(terminateServer(&ended, 2));
    EXPECT_TRUE(events().empty()) << "an ended process is not reported";
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(ended.process, &code));
    EXPECT_EQ(3u, code);

    EXPECT_TRUE(terminateServer(&running, serverStoppedExitCode));
    EXPECT_TRUE(GetExitCodeProcess(running.process, &code));
    EXPECT_EQ(serverStoppedExitCode, code) << "the exit code is there when terminateServer returns";
    std::vector<recorded_event> raised = events();
    ASSERT_EQ(1u, raised.size());
    EXPECT_EQ(MSG_PROCESS_TERMINATED, raised[0].id);
    EXPECT_EQ(EVENTLOG_ERROR_TYPE, raised[0].type);
    std::vector<std::string> strings = {serviceContext.serviceName, std::to_string(running.processId)};
    EXPECT_EQ(strings, raised[0].strings);
    closeLauncherProcess(&running);
    closeLauncherProcess(&ended);
}

}  // namespace
