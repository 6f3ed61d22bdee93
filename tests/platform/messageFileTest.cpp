#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "orvasvcmsg.h"

namespace {

struct event_text_case {
    DWORD id;
    int strings;
};

// Every identifier the service raises, with the number of insertion strings
// it is raised with.
const event_text_case eventTextCases[] = {
    {MSG_SERVER_STARTED, 3},          {MSG_SERVER_STOPPED, 2},
    {MSG_STDOUT_LOG_NOT_OPENED, 3},   {MSG_STDERR_LOG_NOT_OPENED, 3},
    {MSG_SERVER_RESTARTING, 2},       {MSG_LOG_DIRECTORY_NOT_CREATED, 2},
    {MSG_SERVER_ENDED_NO_RESTART, 2}, {MSG_CALL_FAILED, 2},
    {MSG_SERVER_STOPPED_WITH_ERROR, 2}, {MSG_SERVER_START_FAILED_50, 2},
    {MSG_SERVER_START_FAILED, 2},     {MSG_SERVER_START_FAILED_10, 2},
    {MSG_START_TIMEOUT, 4},           {MSG_STOP_THREAD_FAILED, 1},
    {MSG_PROCESS_TERMINATED, 2},      {MSG_LOG_WRITER_NOT_STARTED, 1},
    {MSG_LOG_WRITTEN_AGAIN, 2},       {MSG_LOG_WRITE_FAILED, 4},
    {MSG_LOG_OUTPUT_DROPPED, 2},      {MSG_LOG_ROTATED_AGAIN, 1},
    {MSG_LOG_NOT_ROTATED, 2},         {MSG_LOG_PATH_REFUSED, 3},
    {MSG_LOG_CLOSED_FAILING, 2},       {MSG_SERVER_RESTART_DELAYED, 4},
    {MSG_SETTING_TOO_LONG, 3},        {MSG_ENVIRONMENT_REFUSED, 3},
    {MSG_HEALTH_CHECK_FAILING, 4},    {MSG_HEALTH_CHECK_RECOVERED, 3},
    {MSG_SERVER_HUNG, 5},             {MSG_HEALTH_CHECK_INVALID, 3},
};

TEST(MessageFile, EveryEventHasATextTakingItsStrings)
{
    HMODULE messages = LoadLibraryExA("orvasvcmsg.dll", NULL, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, messages) << "orvasvcmsg.dll beside the tests, error " << GetLastError();
    const char* samples[] = {"<one>", "<two>", "<three>", "<four>"};
    for (const event_text_case& c : eventTextCases) {
        char text[1024] = "";
        DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, messages,
                                      c.id, 0, text, sizeof(text), (va_list*)samples);
        ASSERT_GT(length, 0u) << std::hex << c.id << " has no text, error " << std::dec << GetLastError();
        std::string message(text);
        for (int i = 0; i < 4; i++) {
            bool expected = i < c.strings;
            EXPECT_EQ(expected, message.find(samples[i]) != std::string::npos)
                << std::hex << c.id << ": " << message;
        }
        EXPECT_EQ(std::string::npos, message.find('%')) << message;
    }
    FreeLibrary(messages);
}

}  // namespace
