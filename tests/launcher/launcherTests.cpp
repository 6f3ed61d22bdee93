// orva.exe run as the controller runs it: bare program name first, the
// launch directory as current directory, named start event, pipes.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "testFiles.h"
#include "testProcesses.h"
#include "testService.h"

namespace {

const DWORD waitMs = 30000;

bool fileExists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Exit code, or -1 while the process still runs after ms.
long long exitCodeWithin(HANDLE process, DWORD ms)
{
    if (WaitForSingleObject(process, ms) != WAIT_OBJECT_0) {
        return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return code;
}

struct PipeReader {
    HANDLE pipe;
    std::string text;
};

DWORD WINAPI readPipe(void* parameter)
{
    PipeReader* reader = static_cast<PipeReader*>(parameter);
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(reader->pipe, buffer, sizeof buffer, &got, NULL) && got > 0) {
        reader->text.append(buffer, got);
    }
    return 0;
}

class LauncherTest : public testing::Test {
protected:
    std::string dir;
    std::vector<PROCESS_INFORMATION> launched;
    std::string grandchildPidFile;  // its process is ended at teardown, whatever failed

    void SetUp() override
    {
        static int counter = 0;
        char temp[MAX_PATH];
        ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
        char name[MAX_PATH];
        snprintf(name, sizeof name, "%sorvalauncher-%lu-%d", temp, (unsigned long)GetCurrentProcessId(),
                 ++counter);
        dir = name;
        ASSERT_TRUE(CreateDirectoryA(dir.c_str(), NULL)) << dir;
    }

    void TearDown() override
    {
        for (PROCESS_INFORMATION& process : launched) {
            if (WaitForSingleObject(process.hProcess, 0) != WAIT_OBJECT_0) {
                TerminateProcess(process.hProcess, 727727);
                WaitForSingleObject(process.hProcess, waitMs);
            }
            CloseHandle(process.hProcess);
        }
        if (!grandchildPidFile.empty()) {
            HANDLE grandchild = openProcessOf(strtoul(readFile(grandchildPidFile).c_str(), NULL, 10),
                                              "\\orva.exe", SYNCHRONIZE | PROCESS_TERMINATE);
            if (grandchild != NULL) {
                TerminateProcess(grandchild, 0);
                WaitForSingleObject(grandchild, waitMs);
                CloseHandle(grandchild);
            }
        }
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA((dir + "\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                DeleteFileA((dir + "\\" + found.cFileName).c_str());
            } while (FindNextFileA(search, &found));
            FindClose(search);
        }
        RemoveDirectoryA(dir.c_str());
    }

    std::string path(const char* file) const { return dir + "\\" + file; }

    // Starts "orva.exe <args>" in the test directory; with pipes, as the
    // service does, through STARTF_USESTDHANDLES. Returns the process handle.
    HANDLE launch(const std::string& args, std::string* commandLine = NULL, DWORD* pid = NULL,
                  HANDLE out = NULL, HANDLE err = NULL)
    {
        std::string line = "orva.exe " + args;
        std::vector<char> writable(line.begin(), line.end());
        writable.push_back('\0');
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        if (out != NULL) {
            startup.dwFlags = STARTF_USESTDHANDLES;
            startup.hStdOutput = out;
            startup.hStdError = err;
        }
        PROCESS_INFORMATION process = {};
        std::string program = binDirectory() + "\\orva.exe";
        if (!CreateProcessA(program.c_str(), writable.data(), NULL, NULL, out != NULL, 0, NULL, dir.c_str(),
                            &startup, &process)) {
            ADD_FAILURE() << "CreateProcessA " << program << " failed: " << GetLastError();
            return NULL;
        }
        CloseHandle(process.hThread);
        launched.push_back(process);
        if (commandLine != NULL) {
            *commandLine = line;
        }
        if (pid != NULL) {
            *pid = process.dwProcessId;
        }
        return process.hProcess;
    }

    // A manual-reset event like the controller's "<service>-StartEvent".
    HANDLE startEvent(std::string* name)
    {
        static int counter = 0;
        char text[64];
        snprintf(text, sizeof text, "orvalauncher%lu-%d-StartEvent", (unsigned long)GetCurrentProcessId(),
                 ++counter);
        *name = text;
        return CreateEventA(NULL, TRUE, FALSE, text);
    }

    void stopAndExpect(const std::string& stopArgs, HANDLE server, long long serverExit)
    {
        HANDLE stop = launch(stopArgs + " -nohup -stop");
        ASSERT_NE(stop, (HANDLE)NULL);
        EXPECT_EQ(exitCodeWithin(stop, waitMs), 0);
        EXPECT_EQ(exitCodeWithin(server, waitMs), serverExit);
    }
};

TEST_F(LauncherTest, signalsTheStartEventAndEndsWithTheStopExitCodeWhenAStopInstanceAsks)
{
    std::string eventName;
    HANDLE started = startEvent(&eventName);
    ASSERT_NE(started, (HANDLE)NULL);
    std::string record = path("record.txt");
    std::string startLine;
    std::string stopLine;
    DWORD startPid = 0;
    DWORD stopPid = 0;
    // No -instance: both instances find each other through their common directory.
    HANDLE server = launch("-record " + record + " -stopexit 7 -nohup -ntservice \"" + eventName +
                               "\" -startByNTService ",
                           &startLine, &startPid);
    ASSERT_NE(server, (HANDLE)NULL);
    EXPECT_EQ(WaitForSingleObject(started, waitMs), WAIT_OBJECT_0);
    EXPECT_EQ(exitCodeWithin(server, 0), -1) << "the server keeps running once started";

    HANDLE stop = launch("-record " + record + " -nohup -stop  -username u -password p", &stopLine, &stopPid);
    ASSERT_NE(stop, (HANDLE)NULL);
    EXPECT_EQ(exitCodeWithin(stop, waitMs), 0);
    EXPECT_EQ(exitCodeWithin(server, waitMs), 7);
    CloseHandle(started);

    char expected[8192];
    snprintf(expected, sizeof expected, "start %lu %s %s\nstop %lu %s %s\n", (unsigned long)startPid,
             dir.c_str(), startLine.c_str(), (unsigned long)stopPid, dir.c_str(), stopLine.c_str());
    EXPECT_EQ(readFile(record), expected);
}

TEST_F(LauncherTest, exitsBeforeOrAfterStartOnlyWhileTheOnceMarkerIsMissing)
{
    struct Case {
        const char* misbehaviour;
        long long exitCode;
        bool signalsFirst;
    } cases[] = {
        {"-exitbeforestart 10", 10, false},
        {"-exitafterstart 727727 -runms 200", 727727, true},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.misbehaviour);
        std::string marker = path(("marker" + std::to_string(++row)).c_str());
        for (int run = 1; run <= 2; run++) {
            SCOPED_TRACE(run);
            std::string eventName;
            HANDLE started = startEvent(&eventName);
            ASSERT_NE(started, (HANDLE)NULL);
            HANDLE server = launch(std::string(c.misbehaviour) + " -once " + marker + " -nohup -ntservice \"" +
                                   eventName + "\" -startByNTService ");
            ASSERT_NE(server, (HANDLE)NULL);
            if (run == 1) {
                EXPECT_EQ(exitCodeWithin(server, waitMs), c.exitCode);
                EXPECT_EQ(WaitForSingleObject(started, 0) == WAIT_OBJECT_0, c.signalsFirst);
                EXPECT_TRUE(fileExists(marker));
            } else {
                // The restarted server finds the marker and behaves.
                EXPECT_EQ(WaitForSingleObject(started, waitMs), WAIT_OBJECT_0);
                stopAndExpect("", server, 0);
            }
            CloseHandle(started);
        }
    }
}

TEST_F(LauncherTest, writesItsOutputWholeAndInOrderToInheritedPipes)
{
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, NULL, TRUE};
    PipeReader out = {};
    PipeReader err = {};
    HANDLE outWrite = NULL;
    HANDLE errWrite = NULL;
    ASSERT_TRUE(CreatePipe(&out.pipe, &outWrite, &inheritable, 0));
    ASSERT_TRUE(CreatePipe(&err.pipe, &errWrite, &inheritable, 0));
    SetHandleInformation(out.pipe, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err.pipe, HANDLE_FLAG_INHERIT, 0);

    HANDLE server = launch("-out first -outbytes 100001 -err \"two words\" -errbytes 6500 -outspace "
                           "-exitafterstart 0",
                           NULL, NULL, outWrite, errWrite);
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    ASSERT_NE(server, (HANDLE)NULL);
    HANDLE errThread = CreateThread(NULL, 0, readPipe, &err, 0, NULL);
    ASSERT_NE(errThread, (HANDLE)NULL);
    readPipe(&out);
    WaitForSingleObject(errThread, waitMs);
    CloseHandle(errThread);
    CloseHandle(out.pipe);
    CloseHandle(err.pipe);

    EXPECT_EQ(exitCodeWithin(server, waitMs), 0);
    EXPECT_TRUE(out.text == "first\n" + numberedLines(100001) + " ") << out.text.size() << " bytes on stdout";
    EXPECT_EQ(err.text, "two words\n" + numberedLines(6500));
}

// -tag marks the numbered lines of one server, -pace spaces its writes out,
// -timewrites records its longest write.
TEST_F(LauncherTest, tagsPacesAndTimesItsNumberedLines)
{
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, NULL, TRUE};
    PipeReader out = {};
    HANDLE outWrite = NULL;
    ASSERT_TRUE(CreatePipe(&out.pipe, &outWrite, &inheritable, 0));
    SetHandleInformation(out.pipe, HANDLE_FLAG_INHERIT, 0);
    std::string record = path("record.txt");
    DWORD pid = 0;
    HANDLE server = launch("-tag B2 -pace 20 -timewrites -record " + record + " -outbytes 20000 -exitafterstart 0",
                           NULL, &pid, outWrite, NULL);
    CloseHandle(outWrite);
    ASSERT_NE(server, (HANDLE)NULL);
    DWORD began = GetTickCount();
    readPipe(&out);
    DWORD tookMs = GetTickCount() - began;
    CloseHandle(out.pipe);
    EXPECT_EQ(exitCodeWithin(server, waitMs), 0);
    EXPECT_EQ(out.text, numberedLines(20000, "B2"));
    EXPECT_EQ(out.text.substr(0, 14), "00000000 B2cde");
    EXPECT_GE(tookMs, 4u * 20u) << "five writes, each followed by a pause";
    std::string text = readFile(record);
    std::string writes = "writes " + std::to_string(pid) + " out ";
    size_t at = text.find(writes);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_LT(strtoul(text.c_str() + at + writes.size(), NULL, 10), (unsigned long)waitMs);
}

TEST_F(LauncherTest, startsAGrandchildThatOutlivesItAndRecordsItsProcessId)
{
    grandchildPidFile = path("grandchild.pid");
    DWORD launcherPid = 0;
    HANDLE server = launch("-grandchild " + grandchildPidFile + " -exitafterstart 3", NULL, &launcherPid);
    ASSERT_NE(server, (HANDLE)NULL);
    EXPECT_EQ(exitCodeWithin(server, waitMs), 3);

    std::string text = readFile(grandchildPidFile);
    ASSERT_FALSE(text.empty());
    DWORD pid = strtoul(text.c_str(), NULL, 10);
    EXPECT_EQ(std::to_string(pid), text);
    EXPECT_NE(pid, launcherPid);
    HANDLE grandchild = OpenProcess(SYNCHRONIZE, FALSE, pid);
    ASSERT_NE(grandchild, (HANDLE)NULL) << "no live process " << pid;
    EXPECT_EQ(exitCodeWithin(grandchild, 0), -1) << "the grandchild sleeps until it is ended";
    CloseHandle(grandchild);
}

}  // namespace
