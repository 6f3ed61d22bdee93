// The line scanner between a stream's queue and its log: time stamps before
// each line, and the output triggers' matching across reads.
#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "capture/lineStamps.h"
#include "multiString.h"
#include "settings/outputTriggers.h"

namespace {

// 2026-03-04 05:06:07.089 UTC as a FILETIME.
ULONGLONG timeOf(WORD hour, WORD minute, WORD second, WORD ms)
{
    SYSTEMTIME at = {2026, 3, 0, 4, hour, minute, second, ms};
    FILETIME fileTime;
    EXPECT_TRUE(SystemTimeToFileTime(&at, &fileTime));
    return ((ULONGLONG)fileTime.dwHighDateTime << 32) | fileTime.dwLowDateTime;
}

struct read_piece {
    std::string bytes;
    ULONGLONG time;
};

struct found_match {
    int rule;
    std::string line;
};

void recordMatch(void* context, int rule, const char* line, DWORD length)
{
    static_cast<std::vector<found_match>*>(context)->push_back({rule, std::string(line, length)});
}

// The reads through one scanner with an output buffer of room bytes,
// coming back for the rest as the writer does.
std::string scanReads(line_scan* scan, const std::vector<read_piece>& reads, DWORD room = 1 << 20)
{
    std::vector<char> out(room);
    std::string written;
    for (const read_piece& read : reads) {
        DWORD at = 0;
        while (at < read.bytes.size()) {
            scan_result result = scanLines(scan, read.bytes.data() + at, (DWORD)read.bytes.size() - at, read.time,
                                           out.data(), room);
            EXPECT_TRUE(result.consumed > 0 || result.produced > 0) << "no progress";
            if (result.consumed == 0 && result.produced == 0) {
                return written;
            }
            written.append(out.data(), result.produced);
            at += result.consumed;
        }
    }
    return written;
}

const ULONGLONG t1 = timeOf(5, 6, 7, 89);
const ULONGLONG t2 = timeOf(23, 59, 59, 999);
const std::string s1 = "2026-03-04 05:06:07.089Z ";
const std::string s2 = "2026-03-04 23:59:59.999Z ";

struct stamp_case {
    const char* name;
    std::vector<read_piece> reads;
    std::string expected;
};

TEST(LineStampsTest, StampsEachLineWithTheTimeItsFirstByteWasRead)
{
    const std::string mb(1024 * 1024, 'x');
    const std::vector<stamp_case> cases = {
        {"a line split across reads gets one stamp", {{"a\nb", t1}, {"c\n", t2}}, s1 + "a\n" + s1 + "bc\n"},
        {"CRLF is kept", {{"one\r\ntwo\r\n", t1}}, s1 + "one\r\n" + s1 + "two\r\n"},
        {"CR alone starts no line", {{"50%\r75%\r100%\n", t1}}, s1 + "50%\r75%\r100%\n"},
        {"the next read's line has the next read's time", {{"a\n", t1}, {"b\n", t2}}, s1 + "a\n" + s2 + "b\n"},
        {"empty lines are lines", {{"\n\n", t1}}, s1 + "\n" + s1 + "\n"},
        {"an open line at the end has its stamp", {{"prompt> ", t1}}, s1 + "prompt> "},
        {"a 1 MB line gets one stamp", {{mb.substr(0, 300000), t1}, {mb.substr(300000) + "\n", t2}},
         s1 + mb + "\n"},
    };
    for (const stamp_case& c : cases) {
        line_scan scan;
        startLineScan(&scan, stampsUtc, triggerStreamOut, NULL, NULL, NULL);
        EXPECT_EQ(c.expected, scanReads(&scan, c.reads)) << c.name;
    }
}

TEST(LineStampsTest, AFullOutputBufferCutsNoStampAndLosesNoByte)
{
    // Room for a stamp and a few bytes: the writer comes back for the rest.
    line_scan scan;
    startLineScan(&scan, stampsUtc, triggerStreamOut, NULL, NULL, NULL);
    std::string text = "first line\nsecond\n\nthird";
    EXPECT_EQ(s1 + "first line\n" + s1 + "second\n" + s1 + "\n" + s1 + "third",
              scanReads(&scan, {{text, t1}}, (DWORD)s1.size() + 3));
}

TEST(LineStampsTest, LocalStampsHaveNoZone)
{
    char text[stampMostSize + 1];
    DWORD length = formatStamp(stampsLocal, t1, text);
    ASSERT_EQ(24u, length);
    EXPECT_EQ(' ', text[23]);
    EXPECT_EQ(std::string::npos, std::string(text).find('Z'));
    EXPECT_EQ(25u, formatStamp(stampsUtc, t1, text));
    EXPECT_EQ(s1, text);
}

TEST(LineStampsTest, StampsOffLeaveTheBytesAsTheyAre)
{
    // Mode 0: the writer appends the bytes it has (the scanner only
    // matches, with no output); written through a buffer they stay the same.
    line_scan scan;
    startLineScan(&scan, stampsOff, triggerStreamOut, NULL, NULL, NULL);
    EXPECT_FALSE(lineScanActive(&scan));
    scan_result result = scanLines(&scan, "a\nb", 3, t1, NULL, 0);
    EXPECT_EQ(3u, result.consumed);
    EXPECT_EQ(0u, result.produced);
    std::string bytes;
    for (int i = 0; i < 256; i++) {
        bytes.push_back((char)i);
    }
    bytes += "\r\n\n\rend";
    startLineScan(&scan, stampsOff, triggerStreamOut, NULL, NULL, NULL);
    EXPECT_EQ(bytes, scanReads(&scan, {{bytes.substr(0, 7), t1}, {bytes.substr(7), t2}}, 16));
}

TEST(LineStampsTest, UTF16OutputIsLeftUnstampedAndToldOnce)
{
    std::vector<found_match> found;
    trigger_rules rules;
    parseTriggerRules("any|a|event|1\0", 15, &rules, NULL);
    ASSERT_EQ(1, rules.count);
    line_scan scan;
    startLineScan(&scan, stampsLocal, triggerStreamErr, &rules, recordMatch, &found);
    const std::string first("\xFF\xFE" "a\0\n\0", 6);
    const std::string second("b\0\n\0", 4);
    std::vector<char> out(64);
    scan_result result = scanLines(&scan, first.data(), 6, t1, out.data(), 64);
    EXPECT_TRUE(result.utf16Found);
    EXPECT_EQ(first, std::string(out.data(), result.produced));
    result = scanLines(&scan, second.data(), 4, t1, out.data(), 64);
    EXPECT_FALSE(result.utf16Found);
    EXPECT_EQ(second, std::string(out.data(), result.produced));
    endLineScan(&scan);
    EXPECT_TRUE(found.empty());
}

trigger_rules rulesOf(const std::vector<std::string>& strings)
{
    std::string list = multiString(strings);
    static trigger_rules rules;
    parseTriggerRules(list.data(), (DWORD)list.size(), &rules, NULL);
    return rules;
}

struct match_case {
    const char* name;
    unsigned stream;
    std::vector<std::string> reads;
    std::vector<found_match> expected;
};

void expectMatches(const trigger_rules& rules)
{
    const std::string oom = "Exception in thread \"main\" java.lang.OutOfMemoryError: Java heap space";
    const std::string longLine = std::string(lineMatchSize - 10, '.') + "java.lang.OutOfMemoryError";
    const std::vector<match_case> cases = {
        {"a pattern split across two reads triggers once", triggerStreamErr,
         {oom.substr(0, 40), oom.substr(40) + "\r\n"}, {{0, oom}}},
        {"a pattern on stdout does not fire an err rule", triggerStreamOut, {oom + "\n"}, {}},
        {"an any rule fires on both", triggerStreamOut, {"Found one Java-level deadlock:\n"},
         {{1, "Found one Java-level deadlock:"}}},
        {"two rules on one line", triggerStreamOut, {"ready; Found one Java-level deadlock\n"},
         {{1, "ready; Found one Java-level deadlock"}, {2, "ready; Found one Java-level deadlock"}}},
        {"a match across two lines is none", triggerStreamOut, {"rea\ndy\n"}, {}},
        {"a longer line matches on its first part", triggerStreamErr, {longLine + "\n"}, {}},
        {"one line, one match", triggerStreamErr, {oom + " " + oom + "\n"}, {{0, oom + " " + oom}}},
        {"the last line of a stream without its end", triggerStreamOut, {"ready"}, {{2, "ready"}}},
    };
    for (const match_case& c : cases) {
        for (stamp_mode mode : {stampsOff, stampsUtc}) {
            std::vector<found_match> found;
            line_scan scan;
            startLineScan(&scan, mode, c.stream, &rules, recordMatch, &found);
            std::vector<read_piece> reads;
            for (const std::string& r : c.reads) {
                reads.push_back({r, t1});
            }
            scanReads(&scan, reads, 4096);
            endLineScan(&scan);
            ASSERT_EQ(c.expected.size(), found.size()) << c.name << " mode " << mode;
            for (size_t i = 0; i < found.size(); i++) {
                EXPECT_EQ(c.expected[i].rule, found[i].rule) << c.name;
                EXPECT_EQ(c.expected[i].line, found[i].line) << c.name;
            }
        }
    }
}

// Both ways a line is looked at: searched for the rules' few first bytes,
// and, with more than four of them (here from rules that never match),
// byte by byte.
TEST(OutputTriggersTest, MatchesWholeLinesAcrossReadsOnTheirStream)
{
    std::vector<std::string> texts = {"err|java.lang.OutOfMemoryError|event,dump,restart|300",
                                      "any|Found one Java-level deadlock|event|60", "out|ready|event|10"};
    trigger_rules searched = rulesOf(texts);
    ASSERT_EQ(3, searched.firstByteCount);
    expectMatches(searched);
    for (const char* never : {"any|#never|event|1", "any|@never|event|1", "any|%never|event|1"}) {
        texts.push_back(never);
    }
    trigger_rules byteByByte = rulesOf(texts);
    ASSERT_EQ(6, byteByByte.firstByteCount);
    expectMatches(byteByByte);
}

}  // namespace
