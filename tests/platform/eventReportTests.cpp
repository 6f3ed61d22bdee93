// reportEvent and reportError: what an event carries, as the reporting seam
// sees it on its way to ReportEventA.

#include <stdio.h>

#include "recordingFixture.h"
#include "platform/eventLog.h"
#include "platform/serviceContext.h"

namespace {

class EventReportTest : public RecordingTest {};

struct strings_case {
    const char* what;
    WORD count;
    std::vector<std::string> expected;
};

TEST_F(EventReportTest, StringsAreCutToTenAndNullBecomesNotSpecified)
{
    const strings_case cases[] = {
        {"twelve strings", 12, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
        {"null strings", 3, {"1", "Not Specified", "3"}},
        {"no strings", 0, {}},
    };
    reportEvent(EVENTLOG_WARNING_TYPE, MSG_SERVER_RESTARTING, cases[0].count, "1", "2", "3", "4", "5", "6", "7",
                "8", "9", "10", "11", "12");
    reportEvent(EVENTLOG_ERROR_TYPE, MSG_SERVER_START_FAILED, cases[1].count, "1", (const char*)NULL, "3");
    reportEvent(EVENTLOG_INFORMATION_TYPE, MSG_SERVER_STOPPED, cases[2].count);
    std::vector<recorded_event> raised = events();
    ASSERT_EQ(3u, raised.size());
    const WORD types[] = {EVENTLOG_WARNING_TYPE, EVENTLOG_ERROR_TYPE, EVENTLOG_INFORMATION_TYPE};
    const DWORD ids[] = {MSG_SERVER_RESTARTING, MSG_SERVER_START_FAILED, MSG_SERVER_STOPPED};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(types[i], raised[i].type) << cases[i].what;
        EXPECT_EQ(ids[i], raised[i].id) << cases[i].what;
        EXPECT_EQ(cases[i].expected, raised[i].strings) << cases[i].what;
    }
}

TEST_F(EventReportTest, TypeIsTheCallersNotTheIdentifiersSeverity)
{
    // 0x80010201 carries warning severity and 0xC0010202 error severity,
    // yet both go out as information events.
    reportEvent(EVENTLOG_INFORMATION_TYPE, MSG_SERVER_ENDED_NO_RESTART, 2, "a", "b");
    reportEvent(EVENTLOG_INFORMATION_TYPE, MSG_LOG_WRITER_NOT_STARTED, 1, "8");
    std::vector<recorded_event> raised = events();
    ASSERT_EQ(2u, raised.size());
    EXPECT_EQ(0x80010201u, raised[0].id);
    EXPECT_EQ(0xC0010202u, raised[1].id);
    EXPECT_EQ(EVENTLOG_INFORMATION_TYPE, raised[0].type);
    EXPECT_EQ(EVENTLOG_INFORMATION_TYPE, raised[1].type);
}

std::string systemText(DWORD code)
{
    char* text = NULL;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  NULL, code, 0, (LPSTR)&text, 256, NULL);
    std::string result = length > 0 && text != NULL ? std::string(text, length) : std::string();
    if (text != NULL) {
        LocalFree(text);
    }
    return result;
}

struct error_case {
    DWORD code;
    bool hasText;
    const char* decimal;  // second string when the system has no text
};

TEST_F(EventReportTest, FailedCallCarriesTheSystemTextOrTheSignedDecimalCode)
{
    const error_case cases[] = {
        {ERROR_ACCESS_DENIED, true, NULL},
        {ERROR_FILE_NOT_FOUND, true, NULL},
        {0x20001234, false, "536875572"},
        {0xE0001234, false, "-536866252"},
    };
    for (const error_case& c : cases) {
        ASSERT_EQ(c.hasText, !systemText(c.code).empty()) << c.code;
        reportError(EVENTLOG_ERROR_TYPE, "CreateProcess", c.code);
    }
    std::vector<recorded_event> raised = events();
    ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), raised.size());
    for (size_t i = 0; i < raised.size(); i++) {
        const error_case& c = cases[i];
        SCOPED_TRACE(testing::Message() << "code " << c.code);
        EXPECT_EQ(MSG_CALL_FAILED, raised[i].id);
        EXPECT_EQ(EVENTLOG_ERROR_TYPE, raised[i].type);
        ASSERT_EQ(2u, raised[i].strings.size());
        EXPECT_EQ("CreateProcess", raised[i].strings[0]);
        if (c.hasText) {
            // The system's own text, its line break included.
            EXPECT_EQ(systemText(c.code), raised[i].strings[1]);
            EXPECT_EQ('\n', raised[i].strings[1].back());
        } else {
            EXPECT_EQ(c.decimal, raised[i].strings[1]);
        }
    }
}

}  // namespace
