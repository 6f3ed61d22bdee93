#include <gtest/gtest.h>

#include <stdlib.h>
#include <string>

#include "platform/consoleMessages.h"

namespace {

struct message_case {
    int id;
    const char* text;
};

// Administrators' scripts read these texts; they must not drift.
const message_case messageCases[] = {
    {7, "Service \"%s\" removed\n"},
    {8, "Service \"%s\" started\n"},
    {9, "The \"%s\" service did not start.\nPlease examine the Application Event Viewer for more information.\n"},
    {10, "Service \"%s\" stopped\n"},
    {11, "The \"%s\" service could not be stopped.\nPlease example the Application Event Viewer for more information.\n"},
    {12, "%s failed with error status %ld\n"},
    {13, "error %ld\n"},
    {14, "StartServiceCtrlDispatcher being called.\nThis may take several seconds.  Please wait.\n"},
    {23, "Service \"%s\" status is start pending"},
    {24, "Service \"%s\" status is stop pending"},
    {25, "Service \"%s\" status is pending or paused"},
    {26, "Service \"%s\" status is started"},
    {27, "Service \"%s\" status is stopped"},
};

TEST(ConsoleMessages, StringTableHoldsEveryMessageWordForWord)
{
    for (const message_case& c : messageCases) {
        char* text = loadMessage(c.id);
        ASSERT_NE(nullptr, text);
        EXPECT_STREQ(c.text, text) << "entry " << c.id;
        free(text);
    }
}

TEST(ConsoleMessages, MissingEntryLoadsEmpty)
{
    char* text = loadMessage(999);
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("", text);
    free(text);
}

struct last_error_case {
    DWORD code;
    const char* callName;
    const char* firstLine;
    bool systemText;
};

const last_error_case lastErrorCases[] = {
    {ERROR_ACCESS_DENIED, "OpenSCManager", "OpenSCManager failed with error status 5\n", true},
    {ERROR_SERVICE_DOES_NOT_EXIST, NULL, "error 1060\n", true},
    // The top bit set prints negative: the code is formatted as signed 32-bit.
    {0xC0000005, "ReportEvent", "ReportEvent failed with error status -1073741819\n", false},
};

TEST(PrintLastError, PrintsCallNameCodeAndSystemText)
{
    for (const last_error_case& c : lastErrorCases) {
        ::testing::internal::CaptureStdout();
        SetLastError(c.code);
        DWORD returned = printLastError(c.callName);
        DWORD after = GetLastError();
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.code, returned);
        EXPECT_EQ(c.code, after) << "the last error survives printing";
        ASSERT_EQ(0u, out.rfind(c.firstLine, 0)) << out;
        std::string rest = out.substr(strlen(c.firstLine));
        if (c.systemText) {
            // The system's text follows on its own line(s), ending in a line break.
            EXPECT_FALSE(rest.empty()) << out;
            EXPECT_EQ('\n', rest.back());
        }
    }
}

TEST(PrintLastError, NoErrorPrintsNothing)
{
    ::testing::internal::CaptureStdout();
    SetLastError(0);
    EXPECT_EQ(0u, printLastError("OpenSCManager"));
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
}

}  // namespace
