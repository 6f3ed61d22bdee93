// The default logging callback: one line per message, cut at 1021
// characters, ended with CR LF; nothing for an empty message.
#include <stdarg.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "debugLine.h"
#include "propertyTable.h"

namespace {

std::string lineOf(const char* format, ...)
{
    char line[debugLineSize];
    va_list args;
    va_start(args, format);
    int length = formatDebugLine(line, format, args);
    va_end(args);
    EXPECT_EQ((size_t)length, strlen(line));
    return std::string(line, (size_t)length);
}

struct lineCase {
    size_t messageLength;
    size_t sentLength; // before CR LF; 0 sends nothing
};

const lineCase lineCases[] = {{0, 0}, {1, 1}, {1020, 1020}, {1021, 1021}, {1022, 1021}, {5000, 1021}};

std::string messageOf(size_t length)
{
    std::string message;
    for (size_t i = 0; i < length; ++i) {
        message += (char)('a' + i % 26);
    }
    return message;
}

std::string expectedLine(const lineCase& c)
{
    return c.sentLength == 0 ? std::string() : messageOf(c.messageLength).substr(0, c.sentLength) + "\r\n";
}

TEST(DebugLine, CutsAt1021CharactersAndEndsWithCrLf)
{
    for (const lineCase& c : lineCases) {
        EXPECT_EQ(lineOf("%s", messageOf(c.messageLength).c_str()), expectedLine(c)) << c.messageLength;
    }
    EXPECT_EQ(lineOf("  %.100s = %.200s", "orva.rootdir", "C:\\srv"), "  orva.rootdir = C:\\srv\r\n");
    EXPECT_EQ(lineOf("property %.*s has no value. skipping.", 3, "abcdef"), "property abc has no value. skipping.\r\n");
}

#if defined(_WIN32)
TEST(DebugLog, HandsItsLinesToTheDebuggerOutput)
{
    // The debugger output cannot be read back here; the line itself is
    // checked above. This only shows that every kind of message is taken.
    for (const lineCase& c : lineCases) {
        debugLog(nullptr, "%s", messageOf(c.messageLength).c_str());
    }
}
#else
TEST(DebugLog, WritesItsLinesToStandardError)
{
    for (const lineCase& c : lineCases) {
        testing::internal::CaptureStderr();
        debugLog(nullptr, "%s", messageOf(c.messageLength).c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expectedLine(c)) << c.messageLength;
    }
}
#endif

} // namespace
