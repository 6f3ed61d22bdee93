#pragma once
// Fixture of the log capture tests: a service key of its own under
// HKLM\SYSTEM\CurrentControlSet\Services (serviceContext.serviceName), a
// temporary directory, the events raised meanwhile, and
// helpers for files and pipes.

#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include <vector>

#include "testFiles.h"
#include "testService.h"
#include "capture/logCapture.h"
#include "capture/logFiles.h"

// Compares long texts without dumping them: sizes and the first difference.
testing::AssertionResult sameText(const std::string& actual, const std::string& expected);
bool writeFile(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);
bool directoryExists(const std::string& path);
// Removes a directory with everything in it; a link in it is removed
// itself, never what it leads to.
void removeTree(const std::string& path);

// Makes link a symbolic link to the folder target, as a user's junction
// would be, and waits (at most 30 s) until the system shows it as a reparse
// point. Wine makes no link through its own calls (its CreateSymbolicLink
// does nothing, FSCTL_SET_REPARSE_POINT is refused): there the system's ln
// makes it in the Unix folder Wine maps the link's folder to, and Wine shows
// it as a reparse point.
bool plantFolderLink(const std::string& link, const std::string& target);

// Removes the link itself and waits (at most 30 s) until its name is gone.
// Wine's RemoveDirectory would remove the folder it leads to instead: there
// the system's rm removes it.
bool removeFolderLink(const std::string& link);

// Writes all of text into a pipe or file.
bool writeAll(HANDLE handle, const std::string& text);

// The fixture's event seam: records the event for events().
void recordEvent(WORD eventType, DWORD eventId, WORD count, const char* const* strings);

// Waits for each stream's reader and writer thread (at most waitMs each)
// and closes their handles, which stopLogWriters leaves to its caller.
void closeCaptureThreads(DWORD waitMs);

// Polls until the file holds at least size bytes (false after timeoutMs).
bool waitForSize(const std::string& path, ULONGLONG size, DWORD timeoutMs = 30000);

class LogTest : public testing::Test {
protected:
    std::string dir;      // a temporary directory of this test, removed after it
    std::unique_ptr<test_service_key> key;  // the service key of this test, deleted after it
    std::string keyPath;                    // its HKLM path

    void SetUp() override;
    void TearDown() override;

    std::string path(const std::string& name) const { return dir + "\\" + name; }

    bool setSetting(const char* valueName, const std::string& text);
    bool setDword(const char* valueName, DWORD value);
    bool deleteSetting(const char* valueName);
    // -1 when the value is missing.
    long long readDword(const char* valueName);

    // Service mode: SystemOut/SystemErr point into dir, then setupLogs(true).
    void startCapture(const std::string& outName = "out.log", const std::string& errName = "err.log");
    // stopLogWriters, then closes the thread handles it leaves behind.
    void stopCapture(DWORD waitSliceMs = 15000);

    std::vector<recorded_event> events();
    std::vector<recorded_event> eventsWithId(DWORD id);
};

// One log, out.log in the test's folder, written through a log_file of the
// test's own, with the fault seam in place (win32Faults.h, unarmed).
class LogFileTest : public LogTest {
protected:
    log_file log;
    std::string logPath;

    void SetUp() override;
    void TearDown() override;

    // appendLogChunk of the whole text.
    bool append(const std::string& text);

    // The events raised so far, in order, as idText gives them.
    std::vector<std::string> episodeEvents();
};

// An event as "id:first string:last string".
std::string idText(DWORD id, const std::string& first, const std::string& last);

// Lines "<tag> <n>\n" from first to first + count - 1.
std::string lines(const char* tag, int first, int count);
