// The line scanner in the capture itself: real pipes, reader and writer
// threads and log files, with LogTimestamp and OutputTriggers set.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "logTestSupport.h"
#include "multiString.h"
#include "capture/lineStamps.h"
#include "capture/triggerMailbox.h"
#include "platform/eventLog.h"

namespace {

class LogStampTest : public LogTest {
protected:
    bool setRules(const std::vector<std::string>& rules)
    {
        std::string list = multiString(rules);
        return RegSetKeyValueA(HKEY_LOCAL_MACHINE, keyPath.c_str(), "OutputTriggers", REG_MULTI_SZ, list.data(),
                               (DWORD)list.size()) == ERROR_SUCCESS;
    }
};

ULONGLONG nowAsFileTime()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return ((ULONGLONG)now.dwHighDateTime << 32) | now.dwLowDateTime;
}

std::string stampOf(ULONGLONG time)
{
    char text[stampMostSize + 1];
    formatStamp(stampsUtc, time, text);
    return text;
}

// The lines of a log, each split into its stamp (25 bytes in UTC, 24 in
// local time) and its text.
struct stamped_line {
    std::string stamp;
    std::string text;
};
std::vector<stamped_line> stampedLines(const std::string& log, size_t stampSize = 25)
{
    std::vector<stamped_line> lines;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? log.size() : end + 1;
        lines.push_back({line.substr(0, stampSize), line.size() > stampSize ? line.substr(stampSize) : ""});
    }
    return lines;
}

TEST_F(LogStampTest, EachLineIsStampedWithTheTimeItsFirstByteWasRead)
{
    ASSERT_TRUE(setDword("LogTimestamp", 2));
    startCapture();
    ULONGLONG before = nowAsFileTime();
    ASSERT_TRUE(writeAll(captureOf(stdoutStream)->pipeWrite, "a\r\nb"));
    ASSERT_TRUE(waitForSize(path("out.log"), 2 * 25 + 4));
    Sleep(300);
    ULONGLONG restWritten = nowAsFileTime();
    ASSERT_TRUE(writeAll(captureOf(stdoutStream)->pipeWrite, "c\n"));
    ASSERT_TRUE(writeAll(captureOf(stderrStream)->pipeWrite, "50%\r100%\n"));
    stopCapture();
    std::vector<stamped_line> lines = stampedLines(readFile(path("out.log")));
    ASSERT_EQ(2u, lines.size()) << readFile(path("out.log"));
    EXPECT_EQ("a\r", lines[0].text);
    EXPECT_EQ("bc", lines[1].text);
    for (const stamped_line& line : lines) {
        // The stamps are those of the first read, before the rest came.
        EXPECT_LE(stampOf(before - 10000 * 20), line.stamp);
        EXPECT_GT(stampOf(restWritten), line.stamp);
        EXPECT_EQ("Z ", line.stamp.substr(23));
    }
    std::vector<stamped_line> errLines = stampedLines(readFile(path("err.log")));
    ASSERT_EQ(1u, errLines.size());
    EXPECT_EQ("50%\r100%", errLines[0].text);
}

TEST_F(LogStampTest, RotationCountsTheStampsAndCutsNoLineFromItsStamp)
{
    ASSERT_TRUE(setDword("LogTimestamp", 1));
    startCapture();
    // 150 KB of short lines: 500 KB once stamped, so the 200 KB log rotates.
    std::string text;
    for (int i = 0; i < 15000; i++) {
        char line[16];
        snprintf(line, sizeof line, "%09d\n", i);
        text += line;
    }
    ASSERT_TRUE(writeAll(captureOf(stdoutStream)->pipeWrite, text));
    stopCapture();
    std::string all;
    for (const char* name : {"out1.log", "out2.log", "out.log"}) {
        std::string part = readFile(path(name));
        EXPECT_LE(part.size(), 200u * 1024 + 64 * 1024) << name;
        EXPECT_TRUE(part.empty() || part.back() == '\n') << name;
        all += part;
    }
    EXPECT_TRUE(fileExists(path("out1.log")));
    std::vector<stamped_line> lines = stampedLines(all, 24);
    ASSERT_EQ(15000u, lines.size());
    for (size_t i = 0; i < lines.size(); i++) {
        char expected[16];
        snprintf(expected, sizeof expected, "%09d", (int)i);
        ASSERT_EQ(std::string(".") + expected, lines[i].stamp.substr(19, 1) + lines[i].text) << i;
        ASSERT_EQ(' ', lines[i].stamp[23]) << i;
    }
}

TEST_F(LogStampTest, ALineCutByAnotherWritersLineGoesOnWithItsStamp)
{
    // Both streams into one log: standard output's open line is written
    // before its rest, standard error's line comes between; the rest goes
    // on after the cut-line marker with the stamp its line began with.
    ASSERT_TRUE(setDword("LogTimestamp", 2));
    startCapture("both.log", "both.log");
    ASSERT_TRUE(writeAll(captureOf(stdoutStream)->pipeWrite, "abc"));
    ASSERT_TRUE(waitForSize(path("both.log"), 25 + 3));
    Sleep(50);
    ASSERT_TRUE(writeAll(captureOf(stderrStream)->pipeWrite, "x\n"));
    ASSERT_TRUE(waitForSize(path("both.log"), 25 + 3 + 1 + 25 + 2));
    Sleep(50);
    ASSERT_TRUE(writeAll(captureOf(stdoutStream)->pipeWrite, "def\n"));
    stopCapture();
    std::vector<stamped_line> lines = stampedLines(readFile(path("both.log")));
    ASSERT_EQ(3u, lines.size()) << readFile(path("both.log"));
    EXPECT_EQ("abc", lines[0].text) << readFile(path("both.log"));
    EXPECT_EQ("x", lines[1].text);
    EXPECT_EQ("def", lines[2].text);
    EXPECT_EQ(lines[0].stamp, lines[2].stamp);
    EXPECT_EQ("Z ", lines[1].stamp.substr(23));
}

TEST_F(LogStampTest, ModeZeroWritesTheBytesAsTheyCame)
{
    ASSERT_TRUE(setRules({"out|needle|event|60"}));
    startCapture();
    std::string bytes;
    for (int i = 0; i < 256; i++) {
        bytes.push_back((char)i);
    }
    bytes += "\r\nneedle\n\rend";
    ASSERT_TRUE(writeAll(captureOf(stdoutStream)->pipeWrite, bytes));
    stopCapture();
    EXPECT_TRUE(sameText(readFile(path("out.log")), bytes));
}

TEST_F(LogStampTest, AMatchSplitAcrossWritesIsPostedOnceAndOnlyForItsStream)
{
    ASSERT_TRUE(setRules({"err|java.lang.OutOfMemoryError|event,dump,restart|300", "bad rule"}));
    ASSERT_TRUE(setDword("LogTimestamp", 2));
    startCapture();
    ASSERT_NE(nullptr, triggerMailboxSignal());
    ASSERT_TRUE(writeAll(captureOf(stdoutStream)->pipeWrite, "java.lang.OutOfMemoryError on stdout\n"));
    ASSERT_TRUE(writeAll(captureOf(stderrStream)->pipeWrite, "Exception: java.lang.OutOf"));
    Sleep(300);  // past the writer's wait for the line's rest: the line goes in two pieces
    ASSERT_TRUE(writeAll(captureOf(stderrStream)->pipeWrite, "MemoryError: Java heap space\r\n"));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(triggerMailboxSignal(), 30000));
    stopCapture();
    trigger_match match;
    ASSERT_TRUE(takeTriggerMatch(&match));
    EXPECT_EQ(0, match.rule);
    EXPECT_EQ(triggerStreamErr, match.stream);
    EXPECT_EQ(std::string("Exception: java.lang.OutOfMemoryError: Java heap space"), match.line);
    EXPECT_FALSE(takeTriggerMatch(&match));
    EXPECT_EQ(1u, eventsWithId(MSG_OUTPUT_TRIGGER_REFUSED).size());
    // The stamp went before the line's first piece, once.
    std::vector<stamped_line> lines = stampedLines(readFile(path("err.log")));
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("Exception: java.lang.OutOfMemoryError: Java heap space\r", lines[0].text);
}

}  // namespace
