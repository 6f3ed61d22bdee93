#include "logTestSupport.h"

#include <stdio.h>

#include "testFiles.h"
#include "win32Faults.h"
#include "capture/logCapture.h"
#include "capture/logSetup.h"
#include "capture/logWriter.h"
#include "platform/eventLog.h"
#include "platform/handles.h"
#include "platform/serviceContext.h"
#include "platform/textBuffers.h"

namespace {

// Events come from the writer threads as well as from the test's own.
std::mutex recordLock;
std::vector<recorded_event> recordedEvents;

}  // namespace

void recordEvent(WORD eventType, DWORD eventId, WORD count, const char* const* strings)
{
    recorded_event event;
    event.type = eventType;
    event.id = eventId;
    for (WORD i = 0; i < count; i++) {
        event.strings.push_back(strings[i]);
    }
    std::lock_guard<std::mutex> hold(recordLock);
    recordedEvents.push_back(event);
}

testing::AssertionResult sameText(const std::string& actual, const std::string& expected)
{
    if (actual == expected) {
        return testing::AssertionSuccess();
    }
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) {
        at++;
    }
    return testing::AssertionFailure() << "got " << actual.size() << " bytes, expected " << expected.size()
                                       << "; first difference at " << at << ": got \""
                                       << actual.substr(at, 40) << "\" expected \"" << expected.substr(at, 40)
                                       << "\"";
}

bool writeAll(HANDLE handle, const std::string& text)
{
    size_t at = 0;
    while (at < text.size()) {
        DWORD written = 0;
        if (!WriteFile(handle, text.data() + at, (DWORD)(text.size() - at), &written, NULL)) {
            return false;
        }
        at += written;
    }
    return true;
}

bool writeFile(const std::string& path, const std::string& text)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool written = writeAll(file, text);
    CloseHandle(file);
    return written;
}

bool fileExists(const std::string& path)
{
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool directoryExists(const std::string& path)
{
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

namespace {

typedef char*(CDECL* unix_file_name)(LPCWSTR);
typedef WCHAR*(CDECL* dos_file_name)(const char*);

// Wine's calls between Windows and Unix paths; NULL outside Wine.
FARPROC wineCall(const char* name)
{
    return GetProcAddress(GetModuleHandleA("kernel32.dll"), name);
}

// The Unix name of a Windows path: of its folder, which must exist, and its
// last component as spelt.
std::string unixPath(const std::string& path)
{
    unix_file_name unixName = (unix_file_name)(void (*)(void))wineCall("wine_get_unix_file_name");
    size_t cut = path.find_last_of('\\');
    std::string folder = path.substr(0, cut);
    std::wstring wide(folder.begin(), folder.end());
    char* name = unixName(wide.c_str());
    std::string result = name != NULL ? std::string(name) + "/" + path.substr(cut + 1) : "";
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

// Starts a program of the Unix system with its arguments (each quoted).
// Wine hands back no process for it, only whether it started: the caller
// waits for what the program does.
bool startUnix(const char* program, const std::vector<std::string>& arguments)
{
    dos_file_name dosName = (dos_file_name)(void (*)(void))wineCall("wine_get_dos_file_name");
    WCHAR* wideProgram = dosName(program);
    if (wideProgram == NULL) {
        return false;
    }
    char programPath[MAX_PATH];
    bool named = WideCharToMultiByte(CP_ACP, 0, wideProgram, -1, programPath, sizeof programPath, NULL, NULL) > 0;
    HeapFree(GetProcessHeap(), 0, wideProgram);
    std::string line = program;
    for (const std::string& argument : arguments) {
        line += " \"" + argument + "\"";
    }
    std::vector<char> writable(line.begin(), line.end());
    writable.push_back('\0');
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    ZeroMemory(&process, sizeof process);
    if (!named ||
        !CreateProcessA(programPath, writable.data(), NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
        return false;
    }
    for (HANDLE handle : {process.hProcess, process.hThread}) {
        if (handle != NULL) {
            CloseHandle(handle);
        }
    }
    return true;
}

// Polls until done() holds, for at most 30 s.
template <typename Test>
bool waitUntil(Test done)
{
    ULONGLONG deadline = GetTickCount64() + 30000;
    while (!done()) {
        if (GetTickCount64() > deadline) {
            return false;
        }
        Sleep(10);
    }
    return true;
}

}  // namespace

bool plantFolderLink(const std::string& link, const std::string& target)
{
    if (wineCall("wine_get_unix_file_name") == NULL) {
        return CreateSymbolicLinkA(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) != FALSE;
    }
    return startUnix("/bin/ln", {"-s", unixPath(target), unixPath(link)}) && waitUntil([&link] {
               DWORD attributes = GetFileAttributesA(link.c_str());
               return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
           });
}

bool removeFolderLink(const std::string& link)
{
    if (wineCall("wine_get_unix_file_name") == NULL) {
        return RemoveDirectoryA(link.c_str()) != FALSE;
    }
    // Its folder may be gone, and with it its attributes: the listing of its
    // own folder tells when the name is gone.
    return startUnix("/bin/rm", {unixPath(link)}) && waitUntil([&link] {
               WIN32_FIND_DATAA found;
               HANDLE search = FindFirstFileA(link.c_str(), &found);
               if (search != INVALID_HANDLE_VALUE) {
                   FindClose(search);
               }
               return search == INVALID_HANDLE_VALUE;
           });
}

void removeTree(const std::string& path)
{
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((path + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::string name = found.cFileName;
            if (name == "." || name == "..") {
                continue;
            }
            std::string child = path + "\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                removeFolderLink(child);
            } else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                removeTree(child);
            } else {
                SetFileAttributesA(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(child.c_str());
            }
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    RemoveDirectoryA(path.c_str());
}

bool waitForSize(const std::string& path, ULONGLONG size, DWORD timeoutMs)
{
    DWORD start = GetTickCount();
    while (fileSize(path) < size) {
        if (GetTickCount() - start > timeoutMs) {
            return false;
        }
        Sleep(10);
    }
    return true;
}

void LogTest::SetUp()
{
    resetServiceContext();
    resetLogCapture();
    {
        std::lock_guard<std::mutex> hold(recordLock);
        recordedEvents.clear();
    }
    eventObserver = recordEvent;

    key.reset(new test_service_key("OrvaLogTest"));
    keyPath = key->path;
    const char* name = key->name.c_str();
    ASSERT_TRUE(copyText(serviceContext.serviceName, sizeof serviceContext.serviceName, name));

    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
    dir = std::string(temp) + "orvalogs-" + name;
    removeTree(dir);
    ASSERT_TRUE(CreateDirectoryA(dir.c_str(), NULL)) << dir;

    // The program "lives" in <dir>\bin, so the installation root is dir.
    std::string modulePath = dir + "\\bin\\orvasvc.exe";
    ASSERT_TRUE(copyText(serviceContext.modulePath, sizeof serviceContext.modulePath, modulePath.c_str()));
    ASSERT_TRUE(copyText(serviceContext.serverName, sizeof serviceContext.serverName, "main"));
}

void LogTest::TearDown()
{
    // A test that failed half-way must not leave threads running.
    stopCapture();
    eventObserver = NULL;
    key.reset();
    removeTree(dir);
}

bool LogTest::setSetting(const char* valueName, const std::string& text)
{
    return key->putText(valueName, text);
}

bool LogTest::setDword(const char* valueName, DWORD value)
{
    return key->putDword(valueName, value);
}

bool LogTest::deleteSetting(const char* valueName)
{
    return key->remove(valueName);
}

long long LogTest::readDword(const char* valueName)
{
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, keyPath.c_str(), valueName, RRF_RT_REG_DWORD, NULL, &value, &size) !=
        ERROR_SUCCESS) {
        return -1;
    }
    return value;
}

void LogTest::startCapture(const std::string& outName, const std::string& errName)
{
    ASSERT_TRUE(setSetting("SystemOut", path(outName)));
    ASSERT_TRUE(setSetting("SystemErr", path(errName)));
    setupLogs(true);
    for (log_stream stream : {stdoutStream, stderrStream}) {
        ASSERT_TRUE(isOpenHandle(captureOf(stream)->reader));
        ASSERT_TRUE(isOpenHandle(captureOf(stream)->writer));
    }
}

void LogTest::stopCapture(DWORD waitSliceMs)
{
    stopLogWriters(waitSliceMs);
    closeCaptureThreads(30000);
}

void closeCaptureThreads(DWORD waitMs)
{
    for (log_stream stream : {stdoutStream, stderrStream}) {
        for (HANDLE* thread : {&captureOf(stream)->reader, &captureOf(stream)->writer}) {
            if (isOpenHandle(*thread)) {
                // A thread left running on purpose by a test is its to finish.
                WaitForSingleObject(*thread, waitMs);
            }
            closeHandle(thread);
        }
    }
}

std::vector<recorded_event> LogTest::events()
{
    std::lock_guard<std::mutex> hold(recordLock);
    return recordedEvents;
}

std::vector<recorded_event> LogTest::eventsWithId(DWORD id)
{
    std::vector<recorded_event> found;
    for (const recorded_event& event : events()) {
        if (event.id == id) {
            found.push_back(event);
        }
    }
    return found;
}

void LogFileTest::SetUp()
{
    LogTest::SetUp();
    installWin32Faults();
    logPath = path("out.log");
    openLogFile(&log, logPath.c_str(), MSG_STDOUT_LOG_NOT_OPENED);
}

void LogFileTest::TearDown()
{
    clearWin32Faults();
    endLogFile(&log);
    LogTest::TearDown();
}

bool LogFileTest::append(const std::string& text)
{
    return appendLogChunk(&log, text.data(), (DWORD)text.size());
}

std::vector<std::string> LogFileTest::episodeEvents()
{
    std::vector<std::string> found;
    for (const recorded_event& event : events()) {
        found.push_back(idText(event.id, event.strings[0], event.strings.back()));
    }
    return found;
}

std::string idText(DWORD id, const std::string& first, const std::string& last)
{
    char text[16];
    snprintf(text, sizeof text, "%08lx", (unsigned long)id);
    return std::string(text) + ":" + first + ":" + last;
}

std::string lines(const char* tag, int first, int count)
{
    std::string text;
    for (int i = first; i < first + count; i++) {
        text += std::string(tag) + " " + std::to_string(i) + "\n";
    }
    return text;
}
