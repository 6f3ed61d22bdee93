// Launches in jobs, on real processes under Wine: what terminateServer and
// the closing of a launch end, the KillProcessTree switch, a launcher that
// tries to leave its job, and a stop that first asks the server to end.
// Every process a test starts is ended before the test ends: one left
// running would hold the test program's output open.

#include <stdio.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "recordingFixture.h"
#include "testFiles.h"
#include "testProcesses.h"
#include "platform/eventLog.h"
#include "platform/handles.h"
#include "platform/serviceContext.h"
#include "settings/settings.h"
#include "supervision/serverLaunch.h"
#include "supervision/supervision.h"
#include "supervision/supervisionState.h"

namespace {

const char* const launcherImage = "\\orva.exe";
const char* const probeImage = "\\jobprobe.exe";

// Waits for a file that is written whole (renamed into place).
std::string waitForFile(const std::string& path)
{
    for (int i = 0; i < 600; i++) {
        std::string text = readFile(path);
        if (!text.empty()) {
            return text;
        }
        Sleep(50);
    }
    return "";
}

std::vector<char*> argumentVector(const std::vector<std::string>& args)
{
    std::vector<char*> vector;
    for (const std::string& arg : args) {
        vector.push_back(const_cast<char*>(arg.c_str()));
    }
    return vector;
}

// A process the test watches and, if still running at the end, ends; taken
// only while the id is still one of the program named.
struct watched_process {
    HANDLE handle = NULL;

    watched_process(DWORD pid, const char* program)
    {
        handle = openProcessOf(pid, program, SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION);
    }
    ~watched_process()
    {
        if (handle != NULL) {
            TerminateProcess(handle, 1);
            CloseHandle(handle);
        }
    }
    bool opened() const { return handle != NULL; }
    bool endsWithin(DWORD ms) const { return WaitForSingleObject(handle, ms) == WAIT_OBJECT_0; }
    bool running() const { return !endsWithin(0); }
    bool inJob(HANDLE job) const
    {
        BOOL in = FALSE;
        return IsProcessInJob(handle, job, &in) && in;
    }
    DWORD exitCode() const
    {
        DWORD code = 0;
        GetExitCodeProcess(handle, &code);
        return code;
    }
};

class JobLaunchTest : public RecordingTest {
protected:
    std::string dir;
    std::string pidFile;

    void SetUp() override
    {
        RecordingTest::SetUp();
        resetSupervisionState();
        dir = createTestFolder();
        pidFile = dir + "\\grandchild.pid";
    }
    void TearDown() override
    {
        removeTestFolder(dir, {"grandchild.pid", "record.txt", "escape.txt", "out.log", "err.log"});
        resetSupervisionState();
        RecordingTest::TearDown();
    }

    // The sample launcher with these options (after -instance of its own),
    // started as the server; it starts a grandchild that writes pidFile.
    bool launchWithGrandchild(const std::string& options, launcher_process* server)
    {
        if (!setSetting("Parameters", std::string("-instance\t") + serviceContext.serviceName +
                                          "\t-grandchild\t" + pidFile + "\t" + options)) {
            return false;
        }
        return launchServer(startInstance, 0, NULL, "jobtest-StartEvent", server);
    }

    DWORD grandchildId() { return strtoul(waitForFile(pidFile).c_str(), NULL, 10); }

    size_t terminatedEvents() const
    {
        size_t count = 0;
        for (const recorded_event& event : events()) {
            if (event.id == MSG_PROCESS_TERMINATED) {
                count++;
            }
        }
        return count;
    }
};

TEST_F(JobLaunchTest, TerminateServerEndsTheLauncherAndWhatItStarted)
{
    launcher_process server;
    ASSERT_TRUE(launchWithGrandchild("-nosignal", &server));
    ASSERT_TRUE(isOpenHandle(server.job));
    watched_process launcher(server.processId, launcherImage);
    watched_process grandchild(grandchildId(), launcherImage);
    ASSERT_TRUE(grandchild.opened());
    EXPECT_TRUE(launcher.inJob(server.job));
    EXPECT_TRUE(grandchild.inJob(server.job)) << "started after the launcher was put into its job";

    EXPECT_TRUE(terminateServer(&server, serverStoppedExitCode));
    EXPECT_TRUE(launcher.endsWithin(0)) << "ended when terminateServer returns";
    EXPECT_TRUE(grandchild.endsWithin(0));
    EXPECT_EQ(serverStoppedExitCode, launcher.exitCode());
    EXPECT_EQ(serverStoppedExitCode, grandchild.exitCode());
    ASSERT_EQ(1u, terminatedEvents());
    EXPECT_EQ(std::to_string(server.processId), events()[0].strings[1]) << "the launcher's id, as before";
    closeLauncherProcess(&server);
    EXPECT_FALSE(isOpenHandle(server.job));
}

TEST_F(JobLaunchTest, WhatAnEndedLauncherLeftIsEndedWithoutAnEvent)
{
    launcher_process server;
    ASSERT_TRUE(launchWithGrandchild("-exitbeforestart\t3", &server));
    watched_process grandchild(grandchildId(), launcherImage);
    ASSERT_TRUE(grandchild.opened());
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(server.process, 30000));
    EXPECT_TRUE(grandchild.running());

    EXPECT_FALSE(terminateServer(&server, serverStoppedExitCode)) << "the launcher itself had ended";
    EXPECT_TRUE(grandchild.endsWithin(0));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(server.process, &code));
    EXPECT_EQ(3u, code) << "the launcher's own exit code stays";
    EXPECT_EQ(0u, terminatedEvents());
    closeLauncherProcess(&server);
}

TEST_F(JobLaunchTest, ClosingALaunchEndsWhatRunsInItsJob)
{
    // What happens to the server when this program dies: its handles close.
    launcher_process server;
    ASSERT_TRUE(launchWithGrandchild("-nosignal", &server));
    watched_process launcher(server.processId, launcherImage);
    watched_process grandchild(grandchildId(), launcherImage);
    ASSERT_TRUE(grandchild.opened());
    closeLauncherProcess(&server);
    EXPECT_TRUE(launcher.endsWithin(5000));
    EXPECT_TRUE(grandchild.endsWithin(5000));
}

TEST_F(JobLaunchTest, KillProcessTreeZeroAloneLaunchesWithoutAJob)
{
    struct tree_case {
        const char* what;
        bool set;
        DWORD value;
        bool job;
    };
    const tree_case cases[] = {
        {"absent", false, 0, true},
        {"1", true, 1, true},
        {"7", true, 7, true},
        {"0", true, 0, false},
    };
    for (const tree_case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.set) {
            ASSERT_TRUE(setDwordSetting("KillProcessTree", c.value));
        }
        DeleteFileA(pidFile.c_str());
        launcher_process server;
        ASSERT_TRUE(launchWithGrandchild("-nosignal", &server));
        watched_process launcher(server.processId, launcherImage);
        watched_process grandchild(grandchildId(), launcherImage);
        ASSERT_TRUE(grandchild.opened());
        EXPECT_EQ(c.job, isOpenHandle(server.job));
        EXPECT_EQ(c.job, launcher.inJob(NULL));

        EXPECT_TRUE(terminateServer(&server, serverStoppedExitCode));
        EXPECT_TRUE(launcher.endsWithin(0));
        EXPECT_EQ(c.job, grandchild.endsWithin(0)) << "without a job the grandchild outlives the launcher";
        closeLauncherProcess(&server);
    }
    // The stop instance too: jobprobe.exe, which sleeps, as the launcher of
    // a controller named jobprobesvc.exe.
    snprintf(serviceContext.modulePath, sizeof(serviceContext.modulePath), "%s\\jobprobesvc.exe",
             binDirectory().c_str());
    ASSERT_TRUE(setSetting("Parameters", "sleep"));
    for (DWORD value : {1u, 0u}) {
        SCOPED_TRACE(value);
        ASSERT_TRUE(setDwordSetting("KillProcessTree", value));
        launcher_process stopCommand;
        ASSERT_TRUE(launchServer(stopInstance, 0, NULL, NULL, &stopCommand));
        watched_process command(stopCommand.processId, probeImage);
        EXPECT_EQ(value != 0, isOpenHandle(stopCommand.job));
        EXPECT_EQ(value != 0, command.inJob(NULL));
        EXPECT_TRUE(terminateServer(&stopCommand, serverStoppedExitCode));
        closeLauncherProcess(&stopCommand);
    }
}

TEST_F(JobLaunchTest, ALauncherCannotLeaveItsJob)
{
    // jobprobe.exe is the launcher of a controller named jobprobesvc.exe.
    snprintf(serviceContext.modulePath, sizeof(serviceContext.modulePath), "%s\\jobprobesvc.exe",
             binDirectory().c_str());
    std::string resultFile = dir + "\\escape.txt";
    std::vector<std::string> args = {"escape", resultFile};
    std::vector<char*> extra = argumentVector(args);
    launcher_process server;
    ASSERT_TRUE(launchServer(startInstance, (int)extra.size(), extra.data(), "jobtest-StartEvent", &server));
    std::string result = waitForFile(resultFile);
    unsigned long breakawayPid = 0, breakawayError = 0, nestedError = 0, childPid = 0, childError = 0;
    ASSERT_EQ(5, sscanf(result.c_str(), "breakaway %lu %lu\nnested %lu\nchild %lu %lu", &breakawayPid,
                        &breakawayError, &nestedError, &childPid, &childError))
        << result;
    watched_process escaped((DWORD)breakawayPid, probeImage);
    watched_process child((DWORD)childPid, probeImage);
    EXPECT_EQ(0u, breakawayPid) << "a child left the job";
    EXPECT_EQ((unsigned long)ERROR_ACCESS_DENIED, breakawayError);
    // Nested jobs exist from Windows 8 on (and under Wine); where they do
    // not, a launcher's own job fails and its children stay in ours.
    printf("A launcher's own job inside ours: %s (error %lu)\n", nestedError == 0 ? "made" : "refused",
           nestedError);
    ASSERT_NE(0u, childPid) << childError;
    EXPECT_TRUE(child.inJob(server.job));

    EXPECT_TRUE(terminateServer(&server, serverStoppedExitCode));
    EXPECT_TRUE(child.endsWithin(0)) << "ended with ours, also from a job of its own";
    closeLauncherProcess(&server);
}

TEST_F(JobLaunchTest, AStopAsksTheServerFirstThenEndsWhatItLeft)
{
    // The loop lets go of its handle of the job when a stop begins; the
    // server must live on until its stop instance has asked it to end.
    ASSERT_TRUE(setSetting("OrvaServer", "main"));
    ASSERT_TRUE(setSetting("SystemOut", dir + "\\out.log"));
    ASSERT_TRUE(setSetting("SystemErr", dir + "\\err.log"));
    ASSERT_TRUE(setSetting("Parameters", std::string("-instance\t") + serviceContext.serviceName + "\t-record\t" +
                                              dir + "\\record.txt\t-grandchild\t" + pidFile + "\t-stopexit\t7"));
    serviceContext.consoleMode = 1;
    testing::internal::CaptureStdout();
    std::thread loop([] { superviseServer(0, NULL); });
    watched_process grandchild(grandchildId(), launcherImage);
    requestStop();
    loop.join();
    waitForStopSequence();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(grandchild.opened()) << out;
    EXPECT_NE(std::string::npos, out.find("Stop exit code is 7.\n")) << "the launcher ended on request:\n" << out;
    EXPECT_TRUE(grandchild.endsWithin(5000));
    EXPECT_EQ(0u, terminatedEvents()) << "the launcher was not terminated";
}

}  // namespace
