// Capture of a server's output into the two log files: setupLogs, the pipes,
// the hand-over to a child process, the writers and their stop.
#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "eventLog.h"
#include "logFiles.h"
#include "logSetup.h"
#include "logTestSupport.h"
#include "logWriter.h"
#include "serviceContext.h"
#include "textBuffers.h"

namespace {

const DWORD childWaitMs = 60000;

class LogCaptureTest : public LogTest {
protected:
    // Runs logchild.exe with args the way launchServer does (inheritance on,
    // the record filled by fillServerStartupInfo) and waits for its end.
    // Returns its exit code, or -1.
    long long runChild(const std::string& args)
    {
        std::string program = binDirectory() + "\\logchild.exe";
        std::string line = "logchild.exe " + args;
        std::vector<char> writable(line.begin(), line.end());
        writable.push_back('\0');
        STARTUPINFOA startup;
        ZeroMemory(&startup, sizeof startup);
        startup.cb = sizeof startup;
        fillServerStartupInfo(&startup);
        PROCESS_INFORMATION process;
        if (!CreateProcessA(program.c_str(), writable.data(), NULL, NULL, TRUE, 0, NULL, NULL, &startup,
                            &process)) {
            ADD_FAILURE() << "CreateProcessA " << GetLastError();
            return -1;
        }
        CloseHandle(process.hThread);
        DWORD code = (DWORD)-1;
        if (WaitForSingleObject(process.hProcess, childWaitMs) == WAIT_OBJECT_0) {
            GetExitCodeProcess(process.hProcess, &code);
        } else {
            TerminateProcess(process.hProcess, 727727);
            ADD_FAILURE() << "logchild did not end";
        }
        CloseHandle(process.hProcess);
        return code;
    }
};

DWORD WINAPI stopInBackground(LPVOID)
{
    stopLogWriters(15000);
    return 0;
}

DWORD WINAPI stopInBackground200(LPVOID)
{
    stopLogWriters(200);
    return 0;
}

// Writes text through a write end of its own, as a process that inherited
// the pipe does, and closes it.
struct pipe_feed {
    HANDLE pipe;
    std::string text;
};

DWORD WINAPI feedPipe(LPVOID parameter)
{
    pipe_feed* feed = static_cast<pipe_feed*>(parameter);
    bool written = writeAll(feed->pipe, feed->text);
    CloseHandle(feed->pipe);
    return written ? 0 : 1;
}

HANDLE ownWriteEnd(HANDLE writeEnd)
{
    HANDLE copy = NULL;
    DuplicateHandle(GetCurrentProcess(), writeEnd, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    return copy;
}

bool isInheritable(HANDLE handle)
{
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
}

bool isOpenHandle(HANDLE handle)
{
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != FALSE;
}

TEST_F(LogCaptureTest, ChildOutputLandsInBothLogsOnceAndInOrder)
{
    startCapture();
    // A lone space mid-stream and a space at the very end are the server's
    // own output; the pause makes the lone space a read of its own.
    EXPECT_EQ(runChild("out first err one outraw \" \" sleep 300 out second errraw \"two \" sleep 300 errraw \" \" "
                       "outbytes 100000 outraw \"end \""),
              0);
    stopCapture();
    EXPECT_TRUE(sameText(readFile(path("out.log")), "first\n second\n" + numberedLines(100000) + "end "));
    EXPECT_EQ(readFile(path("err.log")), "one\ntwo  ");
    EXPECT_TRUE(events().empty());
}

TEST_F(LogCaptureTest, LargeBurstJustBeforeTheStopIsWrittenWhole)
{
    ASSERT_TRUE(setSetting("LogFileSize", "100000"));
    startCapture();
    // More than the pipe holds, so the writers are still busy at the stop.
    EXPECT_EQ(runChild("outbytes 3000000 errbytes 1500000"), 0);
    stopCapture();
    EXPECT_TRUE(sameText(readFile(path("out.log")), numberedLines(3000000)));
    EXPECT_TRUE(sameText(readFile(path("err.log")), numberedLines(1500000)));
}

TEST_F(LogCaptureTest, ChildReadsTheNulDeviceAsItsStandardInput)
{
    startCapture();
    EXPECT_EQ(runChild("stdin"), 0);
    stopCapture();
    EXPECT_EQ(readFile(path("out.log")), "stdin:0\n");
}

TEST_F(LogCaptureTest, LoneSpaceWhileRunningIsKeptAndTheWakeUpByteNeverLands)
{
    startCapture();
    ASSERT_TRUE(writeAll(serviceContext.stdoutPipeWrite, " "));
    ASSERT_TRUE(waitForSize(path("out.log"), 1));
    ASSERT_TRUE(writeAll(serviceContext.stdoutPipeWrite, "tail "));
    ASSERT_TRUE(writeAll(serviceContext.stderrPipeWrite, " "));
    stopCapture();
    EXPECT_EQ(readFile(path("out.log")), " tail ");
    EXPECT_EQ(readFile(path("err.log")), " ");
}

TEST_F(LogCaptureTest, NoOutputMakesNoLogFile)
{
    startCapture();
    stopCapture();
    EXPECT_FALSE(fileExists(path("out.log")));
    EXPECT_FALSE(fileExists(path("err.log")));
}

// The stop arrives while the pipe holds more than one read takes: the writer
// is held while 1.5 MB and then the wake-up byte go in. Everything is
// written, the server's trailing space too, and the wake-up byte is not.
TEST_F(LogCaptureTest, OutputStillInThePipeAtTheStopIsWrittenAndTheWakeUpByteDropped)
{
    ASSERT_TRUE(setSetting("LogFileSize", "100000"));
    startCapture();
    pipe_feed feed = {ownWriteEnd(serviceContext.stdoutPipeWrite),
                      numberedLines(logChunkSize + logChunkSize / 2) + "last words "};
    ASSERT_TRUE(writeAll(serviceContext.stdoutPipeWrite, "ready\n"));
    ASSERT_TRUE(waitForSize(path("out.log"), 6));
    Sleep(200);  // lets the writer settle in its next read before it is held
    ASSERT_NE(SuspendThread(serviceContext.stdoutWriterThread), (DWORD)-1);
    HANDLE feeder = CreateThread(NULL, 0, feedPipe, &feed, 0, NULL);
    ASSERT_NE(feeder, (HANDLE)NULL);
    Sleep(300);
    HANDLE stopper = CreateThread(NULL, 0, stopInBackground, NULL, 0, NULL);
    ASSERT_NE(stopper, (HANDLE)NULL);
    Sleep(300);
    ResumeThread(serviceContext.stdoutWriterThread);
    EXPECT_EQ(WaitForSingleObject(feeder, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(stopper, 60000), WAIT_OBJECT_0);
    CloseHandle(feeder);
    CloseHandle(stopper);
    stopCapture();
    EXPECT_TRUE(sameText(readFile(path("out.log")), "ready\n" + feed.text));
}

TEST_F(LogCaptureTest, StopEndsBothWritersAndClosesEveryPipeHandle)
{
    startCapture();
    HANDLE handles[] = {serviceContext.stdoutPipeRead, serviceContext.stdoutPipeWrite,
                        serviceContext.stderrPipeRead, serviceContext.stderrPipeWrite};
    ASSERT_TRUE(writeAll(serviceContext.stdoutPipeWrite, "to stdout\n"));
    ASSERT_TRUE(writeAll(serviceContext.stderrPipeWrite, "to stderr\n"));
    stopLogWriters(15000);
    EXPECT_EQ(WaitForSingleObject(serviceContext.stdoutWriterThread, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(serviceContext.stderrWriterThread, 0), WAIT_OBJECT_0);
    EXPECT_EQ(serviceContext.stdoutPipeRead, INVALID_HANDLE_VALUE);
    EXPECT_EQ(serviceContext.stdoutPipeWrite, INVALID_HANDLE_VALUE);
    EXPECT_EQ(serviceContext.stderrPipeRead, INVALID_HANDLE_VALUE);
    EXPECT_EQ(serviceContext.stderrPipeWrite, INVALID_HANDLE_VALUE);
    for (HANDLE handle : handles) {
        EXPECT_FALSE(isOpenHandle(handle));
    }
    EXPECT_EQ(readFile(path("out.log")), "to stdout\n");
    EXPECT_EQ(readFile(path("err.log")), "to stderr\n");
    // Both the supervision loop and the stop sequence may end the writers.
    stopLogWriters(15000);
    EXPECT_EQ(serviceContext.stdoutPipeRead, INVALID_HANDLE_VALUE);
    EXPECT_EQ(serviceContext.stderrPipeRead, INVALID_HANDLE_VALUE);
    stopCapture();
}

// A writer that does not end within the bound: stopLogWriters returns after
// its slices, leaves the writer's read end open for it, and the writer closes
// it once it ends.
TEST_F(LogCaptureTest, StopIsBoundedAndNeverClosesAReadEndInUse)
{
    startCapture();
    HANDLE stderrRead = serviceContext.stderrPipeRead;
    ASSERT_TRUE(writeAll(serviceContext.stderrPipeWrite, "before the stop\n"));
    ASSERT_TRUE(waitForSize(path("err.log"), 16));
    Sleep(200);  // lets the writer settle in its next read before it is held
    ASSERT_NE(SuspendThread(serviceContext.stderrWriterThread), (DWORD)-1);
    ASSERT_TRUE(writeAll(serviceContext.stderrPipeWrite, "still in the pipe\n"));

    stopLogWriters(200);
    EXPECT_EQ(serviceContext.stderrPipeRead, INVALID_HANDLE_VALUE);
    EXPECT_EQ(serviceContext.stderrPipeWrite, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(isOpenHandle(stderrRead));
    EXPECT_EQ(WaitForSingleObject(serviceContext.stdoutWriterThread, 0), WAIT_OBJECT_0);

    ResumeThread(serviceContext.stderrWriterThread);
    EXPECT_EQ(WaitForSingleObject(serviceContext.stderrWriterThread, 30000), WAIT_OBJECT_0);
    EXPECT_FALSE(isOpenHandle(stderrRead));
    EXPECT_EQ(readFile(path("err.log")), "before the stop\nstill in the pipe\n");
    stopCapture();
}

// Holds the writer that raises an event until the test lets it go.
HANDLE writerHeld = NULL;
HANDLE writerReleased = NULL;

void holdingObserver(WORD, DWORD, WORD, const char* const*)
{
    SetEvent(writerHeld);
    WaitForSingleObject(writerReleased, 60000);
}

// A writer held up outside its read (here in the report of an unopenable
// log) while its pipe is full: no wake-up byte can go in without blocking,
// and stopLogWriters still returns within its bound, leaving the read end
// to the writer. Once let go, the writer writes everything that was in the
// pipe.
TEST_F(LogCaptureTest, StopIsBoundedWhileAWriterIsHeldUpWithAFullPipe)
{
    ASSERT_TRUE(setSetting("LogFileSize", "100000"));
    ASSERT_TRUE(CreateDirectoryA(path("out.log").c_str(), NULL));
    writerHeld = CreateEventA(NULL, TRUE, FALSE, NULL);
    writerReleased = CreateEventA(NULL, TRUE, FALSE, NULL);
    eventObserver = holdingObserver;
    startCapture();
    HANDLE stdoutRead = serviceContext.stdoutPipeRead;
    ASSERT_TRUE(writeAll(serviceContext.stdoutPipeWrite, "dropped\n"));
    ASSERT_EQ(WaitForSingleObject(writerHeld, 30000), WAIT_OBJECT_0);
    ASSERT_TRUE(RemoveDirectoryA(path("out.log").c_str()));

    // More than the pipe holds: the feeder blocks once it is full.
    pipe_feed feed = {ownWriteEnd(serviceContext.stdoutPipeWrite), numberedLines(logPipeSize + logPipeSize / 2)};
    HANDLE feeder = CreateThread(NULL, 0, feedPipe, &feed, 0, NULL);
    ASSERT_NE(feeder, (HANDLE)NULL);
    DWORD available = 0;
    DWORD start = GetTickCount();
    while (PeekNamedPipe(stdoutRead, NULL, 0, NULL, &available, NULL) && available < logPipeSize) {
        ASSERT_LT(GetTickCount() - start, 30000u);
        Sleep(10);
    }

    HANDLE stopper = CreateThread(NULL, 0, stopInBackground200, NULL, 0, NULL);
    ASSERT_NE(stopper, (HANDLE)NULL);
    bool returned = WaitForSingleObject(stopper, 30000) == WAIT_OBJECT_0;
    EXPECT_TRUE(returned) << "stopLogWriters blocked on the held-up writer";
    EXPECT_EQ(WaitForSingleObject(serviceContext.stdoutWriterThread, 0), (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(serviceContext.stdoutPipeRead, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(isOpenHandle(stdoutRead));

    SetEvent(writerReleased);
    EXPECT_EQ(WaitForSingleObject(stopper, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(feeder, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(serviceContext.stdoutWriterThread, 30000), WAIT_OBJECT_0);
    EXPECT_FALSE(isOpenHandle(stdoutRead));
    CloseHandle(stopper);
    CloseHandle(feeder);
    stopCapture();
    eventObserver = NULL;
    CloseHandle(writerHeld);
    CloseHandle(writerReleased);
    EXPECT_TRUE(sameText(readFile(path("out.log")), feed.text));
}

TEST_F(LogCaptureTest, WriterWithoutAPipeWritesNothingAndEndsAtTheStop)
{
    // As after a failed CreatePipe: paths set, pipe fields invalid.
    copyText(serviceContext.stdoutLogPath, sizeof serviceContext.stdoutLogPath, path("out.log").c_str());
    prepareLogWriters();
    serviceContext.stdoutWriterThread = CreateThread(NULL, 0, runStdoutWriter, NULL, 0, NULL);
    ASSERT_NE(serviceContext.stdoutWriterThread, (HANDLE)NULL);
    EXPECT_EQ(WaitForSingleObject(serviceContext.stdoutWriterThread, 300), (DWORD)WAIT_TIMEOUT);
    stopLogWriters(15000);
    EXPECT_EQ(WaitForSingleObject(serviceContext.stdoutWriterThread, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(fileExists(path("out.log")));
    stopCapture();
}

TEST_F(LogCaptureTest, WriterThatNeverStartedIsNotWaitedFor)
{
    // As after a failed CreateThread for the standard-error writer.
    copyText(serviceContext.stdoutLogPath, sizeof serviceContext.stdoutLogPath, path("out.log").c_str());
    copyText(serviceContext.stderrLogPath, sizeof serviceContext.stderrLogPath, path("err.log").c_str());
    createLogPipes();
    prepareLogWriters();
    serviceContext.stdoutWriterThread = CreateThread(NULL, 0, runStdoutWriter, NULL, 0, NULL);
    serviceContext.stderrWriterThread = NULL;
    ASSERT_NE(serviceContext.stdoutWriterThread, (HANDLE)NULL);
    ASSERT_TRUE(writeAll(serviceContext.stdoutPipeWrite, "out\n"));
    ASSERT_TRUE(writeAll(serviceContext.stderrPipeWrite, "unread\n"));
    stopLogWriters(15000);
    EXPECT_EQ(WaitForSingleObject(serviceContext.stdoutWriterThread, 0), WAIT_OBJECT_0);
    EXPECT_EQ(serviceContext.stderrPipeRead, INVALID_HANDLE_VALUE);
    EXPECT_EQ(serviceContext.stderrPipeWrite, INVALID_HANDLE_VALUE);
    EXPECT_EQ(readFile(path("out.log")), "out\n");
    EXPECT_FALSE(fileExists(path("err.log")));
    stopCapture();
}

TEST_F(LogCaptureTest, UnopenableLogIsReportedAndTheNextChunkTriesAgain)
{
    ASSERT_TRUE(CreateDirectoryA(path("out.log").c_str(), NULL));
    ASSERT_TRUE(CreateDirectoryA(path("err.log").c_str(), NULL));
    startCapture();
    ASSERT_TRUE(writeAll(serviceContext.stdoutPipeWrite, "lost\n"));
    ASSERT_TRUE(writeAll(serviceContext.stderrPipeWrite, "lost\n"));
    DWORD start = GetTickCount();
    while (eventsWithId(MSG_STDOUT_LOG_NOT_OPENED).empty() || eventsWithId(MSG_STDERR_LOG_NOT_OPENED).empty()) {
        ASSERT_LT(GetTickCount() - start, 30000u);
        Sleep(10);
    }
    struct {
        DWORD id;
        const char* name;
    } rows[] = {{MSG_STDOUT_LOG_NOT_OPENED, "out.log"}, {MSG_STDERR_LOG_NOT_OPENED, "err.log"}};
    for (const auto& row : rows) {
        std::vector<recorded_event> found = eventsWithId(row.id);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].type, EVENTLOG_INFORMATION_TYPE);
        EXPECT_EQ(found[0].strings, (std::vector<std::string>{"main", serviceContext.serviceName, path(row.name)}));
        ASSERT_TRUE(RemoveDirectoryA(path(row.name).c_str()));
    }
    ASSERT_TRUE(writeAll(serviceContext.stdoutPipeWrite, "kept\n"));
    ASSERT_TRUE(writeAll(serviceContext.stderrPipeWrite, "kept\n"));
    stopCapture();
    EXPECT_EQ(readFile(path("out.log")), "kept\n");
    EXPECT_EQ(readFile(path("err.log")), "kept\n");
}

// When not even the built-in path fits (a deep installation root), nothing is
// captured: the output is dropped and counted, never written to a cut path.
TEST_F(LogCaptureTest, LogPathsTooLongEverywhereCaptureNothing)
{
    std::string root = "C:\\" + std::string(240, 'r');
    copyText(serviceContext.modulePath, sizeof serviceContext.modulePath, (root + "\\bin\\orvasvc.exe").c_str());
    // Fits its field, but its numbered names would not: refused.
    std::string longPath = path(std::string(250 - dir.size(), 'n') + ".log");
    ASSERT_LT(longPath.size(), 260u);
    ASSERT_TRUE(setSetting("SystemOut", longPath));
    setupLogs(true);
    EXPECT_EQ(std::string(serviceContext.stdoutLogPath), "");
    EXPECT_EQ(std::string(serviceContext.stderrLogPath), "");
    std::vector<recorded_event> refused = eventsWithId(MSG_LOG_PATH_REFUSED);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].strings, (std::vector<std::string>{"SystemOut", longPath, root + "\\logs\\main-out.log"}));
    ASSERT_EQ(eventsWithId(MSG_STDERR_LOG_NOT_OPENED).size(), 1u);
    EXPECT_EQ(eventsWithId(MSG_STDERR_LOG_NOT_OPENED)[0].strings[2], root + "\\logs\\main-err.log");

    ASSERT_TRUE(writeAll(serviceContext.stdoutPipeWrite, "x\n"));
    ASSERT_TRUE(writeAll(serviceContext.stderrPipeWrite, "yy\n"));
    stopCapture();
    EXPECT_FALSE(fileExists(longPath));
    // The setup's report opened each episode; the writers add the drop and,
    // as they end, the total.
    EXPECT_EQ(eventsWithId(MSG_STDOUT_LOG_NOT_OPENED).size(), 1u);
    EXPECT_EQ(eventsWithId(MSG_STDERR_LOG_NOT_OPENED).size(), 1u);
    EXPECT_EQ(eventsWithId(MSG_LOG_OUTPUT_DROPPED).size(), 2u);
    std::vector<recorded_event> totals = eventsWithId(MSG_LOG_CLOSED_FAILING);
    ASSERT_EQ(totals.size(), 2u);
    EXPECT_EQ(std::stoi(totals[0].strings[1]) + std::stoi(totals[1].strings[1]), 5);
}

// The paths setupLogs resolves, in console mode (no writers needed).
TEST_F(LogCaptureTest, LogPathsComeFromTheTemplatesOrTheSettings)
{
    struct {
        std::string systemOut;  // "-": no value
        std::string systemErr;
        std::string out;
        std::string err;
        std::string refused;  // the settings reported as giving no usable path
    } rows[] = {
        {"-", "-", "C:\\srv\\logs\\main-out.log", "C:\\srv\\logs\\main-err.log", ""},
        {"{default}", "D:\\x\\err.txt", "C:\\srv\\logs\\main-out.log", "D:\\x\\err.txt", ""},
        {"{orva.rootdir}\\o\\{orva.server.name}.log", "E:\\{nothing}e.log", "C:\\srv\\o\\main.log", "E:\\e.log", ""},
        // Relative paths are taken below the installation root.
        {"{default}x", "logs\\{orva.server.name}.err", "C:\\srv\\x", "C:\\srv\\logs\\main.err", ""},
        {"..\\shared\\o.log", "{nothing}", "C:\\srv\\..\\shared\\o.log", "C:\\srv\\logs\\main-err.log", "SystemErr"},
        // Unusable values give the built-in path and one event each.
        {"", "C:\\" + std::string(250, 'n') + ".log", "C:\\srv\\logs\\main-out.log", "C:\\srv\\logs\\main-err.log",
         "SystemOut SystemErr"},
        {"{orva.rootdir}\\" + std::string(240, 'e'), std::string(300, 'l'), "C:\\srv\\logs\\main-out.log",
         "C:\\srv\\logs\\main-err.log", "SystemOut SystemErr"},
    };
    for (const auto& row : rows) {
        resetServiceContext();
        serviceContext.consoleMode = 1;
        copyText(serviceContext.serviceName, sizeof serviceContext.serviceName,
                 keyPath.substr(keyPath.find_last_of('\\') + 1).c_str());
        copyText(serviceContext.modulePath, sizeof serviceContext.modulePath, "C:\\srv\\bin\\orvasvc.exe");
        copyText(serviceContext.serverName, sizeof serviceContext.serverName, "main");
        deleteSetting("SystemOut");
        deleteSetting("SystemErr");
        if (row.systemOut != "-") {
            ASSERT_TRUE(setSetting("SystemOut", row.systemOut));
        }
        if (row.systemErr != "-") {
            ASSERT_TRUE(setSetting("SystemErr", row.systemErr));
        }
        size_t before = eventsWithId(MSG_LOG_PATH_REFUSED).size();
        setupLogs(true);
        EXPECT_EQ(std::string(serviceContext.stdoutLogPath), row.out);
        EXPECT_EQ(std::string(serviceContext.stderrLogPath), row.err);
        std::string refused;
        std::vector<recorded_event> found = eventsWithId(MSG_LOG_PATH_REFUSED);
        for (size_t i = before; i < found.size(); i++) {
            refused += (refused.empty() ? "" : " ") + found[i].strings[0];
            EXPECT_EQ(found[i].strings[2], found[i].strings[0] == "SystemOut" ? row.out : row.err);
        }
        EXPECT_EQ(refused, row.refused) << row.out;
        stopLogWriters(15000);
    }
    // The event names the value that was refused, or why it could not be read.
    std::vector<recorded_event> found = eventsWithId(MSG_LOG_PATH_REFUSED);
    ASSERT_EQ(found.size(), 5u);
    EXPECT_EQ(found[0].strings[1], "");
    EXPECT_EQ(found[1].strings[1], "");
    EXPECT_EQ(found[3].strings[1], "C:\\srv\\" + std::string(240, 'e'));
    EXPECT_EQ(found[4].strings[1], "longer than 259 characters");
}

TEST_F(LogCaptureTest, ConsoleModeMakesPipesButStartsNoWriterAndKeepsTheConsole)
{
    serviceContext.consoleMode = 1;
    setupLogs(true);
    EXPECT_EQ(serviceContext.stdoutWriterThread, INVALID_HANDLE_VALUE);
    EXPECT_EQ(serviceContext.stderrWriterThread, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(isInheritable(serviceContext.stdoutPipeWrite));
    EXPECT_TRUE(isInheritable(serviceContext.stderrPipeWrite));
    EXPECT_FALSE(isInheritable(serviceContext.stdoutPipeRead));
    EXPECT_FALSE(isInheritable(serviceContext.stderrPipeRead));

    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    STARTUPINFOA untouched = startup;
    fillServerStartupInfo(&startup);
    EXPECT_EQ(memcmp(&startup, &untouched, sizeof startup), 0);
    stopLogWriters(15000);
}

TEST_F(LogCaptureTest, ServiceModeHandsThePipesToTheChild)
{
    startCapture();
    EXPECT_TRUE(isInheritable(serviceContext.stdoutPipeWrite));
    EXPECT_TRUE(isInheritable(serviceContext.stderrPipeWrite));
    EXPECT_FALSE(isInheritable(serviceContext.stdoutPipeRead));
    EXPECT_FALSE(isInheritable(serviceContext.stderrPipeRead));
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    fillServerStartupInfo(&startup);
    EXPECT_EQ(startup.dwFlags, (DWORD)STARTF_USESTDHANDLES);
    EXPECT_EQ(startup.hStdOutput, serviceContext.stdoutPipeWrite);
    EXPECT_EQ(startup.hStdError, serviceContext.stderrPipeWrite);
    EXPECT_TRUE(isInheritable(startup.hStdInput));
    stopCapture();
}

}  // namespace
