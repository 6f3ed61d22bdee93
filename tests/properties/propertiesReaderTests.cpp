// The properties text reader: how lines are told apart and ended, what a
// value keeps, what is traced, and that every failure leaves nothing behind.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "propertiesReader.h"
#include "recordingRequest.h"

namespace {

typedef std::vector<std::pair<std::string, std::string>> pairList;

pairList pairsOf(const propertyTable* table)
{
    pairList pairs;
    for (int32_t i = 0; i < table->count; ++i) {
        pairs.emplace_back(table->slots[i].name, table->slots[i].value);
    }
    return pairs;
}

std::string pairTrace(const std::string& name, const std::string& value)
{
    return "  " + name.substr(0, 100) + " = " + value.substr(0, 200);
}

struct readCase {
    const char* what;
    std::string text;
    pairList pairs;
    std::vector<std::string> skipped; // the lines reported as having no value
};

class ReadPropertiesTest : public testing::TestWithParam<readCase> {};

TEST_P(ReadPropertiesTest, ReadsThePairsInLineOrder)
{
    const readCase& c = GetParam();
    recordingRequest request;
    propertyTable* table = readProperties(request.get(), c.text.c_str());
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(pairsOf(table), c.pairs);

    std::vector<std::string> skips;
    std::vector<std::string> pairTraces;
    for (const std::string& trace : request.ledger().traces) {
        (trace.compare(0, 9, "property ") == 0 ? skips : pairTraces).push_back(trace);
    }
    std::vector<std::string> expectedSkips;
    for (const std::string& line : c.skipped) {
        expectedSkips.push_back("property " + line + " has no value. skipping.");
    }
    std::vector<std::string> expectedPairTraces;
    for (const auto& pair : c.pairs) {
        expectedPairTraces.push_back(pairTrace(pair.first, pair.second));
    }
    EXPECT_EQ(skips, expectedSkips);
    EXPECT_EQ(pairTraces, expectedPairTraces);
    EXPECT_TRUE(request.ledger().errors.empty());

    // One block for the table and one for each name and value.
    EXPECT_EQ(request.ledger().tableAllocations, 1 + 2 * (int)c.pairs.size());
    freePropertyTable(request.get(), table);
    EXPECT_TRUE(request.ledger().live.empty());
}

const std::string longName(150, 'n');
const std::string longValue(300, 'v');

INSTANTIATE_TEST_SUITE_P(
    Reader, ReadPropertiesTest,
    testing::Values(
        readCase{"empty text", "", {}, {}},
        readCase{"comments and empty lines", "# comment\n\n\r\n#other=1\r\n\r#x\n", {}, {}},
        readCase{"no line end", "name=value", {{"name", "value"}}, {}},
        readCase{"further = in the value", "a=b=c\n", {{"a", "b=c"}}, {}},
        readCase{"empty value", "a=\n", {{"a", ""}}, {}},
        readCase{"nothing trimmed", " name = value \t\n", {{" name ", " value \t"}}, {}},
        readCase{"= first keeps it in the name", "=x=y\n", {{"=x", "y"}}, {}},
        readCase{"= alone has no value", "=\nb=2\n", {{"b", "2"}}, {"="}},
        readCase{"space before # is a property", " #x=1\n", {{" #x", "1"}}, {}},
        readCase{"a lone CR does not end a comment", "#c\rx=1\ny=2\n", {{"y", "2"}}, {}},
        readCase{"comment without line end", "a=1\n#last=2", {{"a", "1"}}, {}},
        readCase{"Ctrl+Z first ends the text", "a=1\n\x1a" "b=2\n", {{"a", "1"}}, {}},
        readCase{"Ctrl+Z elsewhere is a byte", "a=1\x1a" "2\nb\x1a=3\n", {{"a", "1\x1a" "2"}, {"b\x1a", "3"}}, {}},
        readCase{"backslash takes the next byte", "a=x\\yz\nb=x\\\\y\nc=\\=\n",
                 {{"a", "xyz"}, {"b", "x\\y"}, {"c", "="}}, {}},
        readCase{"trailing backslash is lost", "a=x\\\nb=\\", {{"a", "x"}, {"b", ""}}, {}},
        readCase{"trailing backslash takes the CR of CR LF", "a=x\\\r\nb=2\r\n", {{"a", "x\r"}, {"b", "2"}}, {}},
        readCase{"CR LF line ends", "a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}, {}},
        readCase{"two CRs before LF keep one", "a=v\r\r\nb=2\n", {{"a", "v\r"}, {"b", "2"}}, {}},
        readCase{"CR at the end of the text", "a=1\r", {{"a", "1"}}, {}},
        readCase{"a name twice gives two pairs", "a=1\na=2\n", {{"a", "1"}, {"a", "2"}}, {}},
        readCase{"line without =", "novalue\nb=2\n", {{"b", "2"}}, {"novalue"}},
        readCase{"line without = ended by CR LF", "no value\r\nb=2\r\n", {{"b", "2"}}, {"no value"}},
        readCase{"line without = ended by a lone CR", "novalue\rb=2\n", {{"b", "2"}}, {"novalue"}},
        readCase{"unfinished line without =", "a=1\nnovalue", {{"a", "1"}}, {}},
        // A lone CR after a value ends the line; the next line keeps its first byte.
        readCase{"lone CR line ends", "a=1\rb=2\rc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, {}},
        readCase{"two lone CRs", "a=1\r\rb=2\n", {{"a", "1"}, {"b", "2"}}, {}},
        readCase{"backslash before a lone CR", "a=x\\\rb=2\n", {{"a", "x"}, {"b", "2"}}, {}},
        readCase{"trace shows 100 and 200 bytes", longName + "=" + longValue + "\n", {{longName, longValue}}, {}}),
    [](const testing::TestParamInfo<readCase>& param) { return "case" + std::to_string(param.index); });

TEST(ReadProperties, AFullTableRefusesFurtherPairsAndReadsOn)
{
    std::string text;
    for (int i = 0; i < 8194; ++i) {
        text += "k" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
    }
    recordingRequest request;
    propertyTable* table = readProperties(request.get(), text.c_str());
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->count, 8192);
    EXPECT_STREQ(table->slots[8191].name, "k8191");
    EXPECT_EQ(request.ledger().errors,
              (std::vector<std::string>{"propertyTable full when trying to add k8192 = v8192",
                                        "propertyTable full when trying to add k8193 = v8193"}));
    EXPECT_EQ(request.ledger().traces.size(), 8194u); // refused pairs are traced too
    freePropertyTable(request.get(), table);
    EXPECT_TRUE(request.ledger().live.empty()) << "refused pairs are released";
}

TEST(ReadProperties, EachFailedAllocationGivesNullAndLeavesNothing)
{
    const char* text = "a=1\nbb=22\n#c\nccc=\n";
    for (int failAt = 1; failAt <= 7; ++failAt) {
        recordingRequest request;
        request.ledger().failAt = failAt;
        EXPECT_EQ(readProperties(request.get(), text), nullptr) << failAt;
        EXPECT_TRUE(request.ledger().live.empty()) << failAt;
        EXPECT_EQ(request.ledger().strayReleases, 0);
        // The table block alone fails quietly.
        EXPECT_EQ(request.ledger().errors,
                  failAt == 1 ? std::vector<std::string>{}
                              : std::vector<std::string>{"readProperties: out of memory"})
            << failAt;
    }
    recordingRequest request;
    request.ledger().failAt = 8;
    propertyTable* table = readProperties(request.get(), text);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->count, 3);
    freePropertyTable(request.get(), table);
}

class LoadPropertiesTest : public testing::Test {
protected:
    void TearDown() override
    {
        if (!path.empty()) {
            remove(path.c_str());
        }
        EXPECT_TRUE(request.ledger().live.empty());
    }
    void writeFile(const char* name, const std::string& content)
    {
        path = testing::TempDir() + name;
        FILE* file = fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr) << path;
        ASSERT_EQ(fwrite(content.data(), 1, content.size(), file), content.size());
        fclose(file);
    }

    recordingRequest request;
    std::string path;
};

TEST_F(LoadPropertiesTest, ReadsTheFileThroughOneScratchBuffer)
{
    writeFile("orva-props-load.properties", "# log settings\r\na=1\r\nb=x\\\\y\n");
    propertyTable* table = loadProperties(request.get(), path.c_str());
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(pairsOf(table), (pairList{{"a", "1"}, {"b", "x\\y"}}));
    EXPECT_EQ(request.ledger().traces.front(), "loadProperties(" + path + ")");
    EXPECT_EQ(request.ledger().scratchAllocations, 1);
    EXPECT_EQ(request.ledger().scratchReleases, 1);
    freePropertyTable(request.get(), table);
}

TEST_F(LoadPropertiesTest, AMissingFileIsReportedWithTheSystemText)
{
    std::string missing = testing::TempDir() + "orva-props-no-such-file.properties";
    errno = 0;
    EXPECT_EQ(loadProperties(request.get(), missing.c_str()), nullptr);
    EXPECT_EQ(request.ledger().traces, std::vector<std::string>{"loadProperties(" + missing + ")"});
    EXPECT_EQ(request.ledger().errors,
              std::vector<std::string>{"could not open " + missing + ": " + strerror(ENOENT)});
}

TEST_F(LoadPropertiesTest, AnEmptyFileGivesNullWithoutAnError)
{
    writeFile("orva-props-empty.properties", "");
    EXPECT_EQ(loadProperties(request.get(), path.c_str()), nullptr);
    EXPECT_EQ(request.ledger().traces.size(), 1u);
    EXPECT_TRUE(request.ledger().errors.empty());
    EXPECT_EQ(request.ledger().scratchAllocations, 0);
}

TEST_F(LoadPropertiesTest, AFileBufferThatCannotBeAllocatedGivesNull)
{
    writeFile("orva-props-nomem.properties", "a=1\n");
    request.ledger().failAt = 1;
    EXPECT_EQ(loadProperties(request.get(), path.c_str()), nullptr);
    EXPECT_EQ(request.ledger().errors, std::vector<std::string>{"could not allocate a buffer for " + path});
}

TEST_F(LoadPropertiesTest, ATableThatCannotBeAllocatedGivesNullAndReleasesTheBuffer)
{
    writeFile("orva-props-notable.properties", "a=1\n");
    request.ledger().failAt = 2;
    EXPECT_EQ(loadProperties(request.get(), path.c_str()), nullptr);
    EXPECT_EQ(request.ledger().scratchReleases, 1);
}

TEST_F(LoadPropertiesTest, CtrlZAtTheStart)
{
    writeFile("orva-props-ctrlz.properties", "\x1a" "a=1\n");
    propertyTable* table = loadProperties(request.get(), path.c_str());
#if defined(_WIN32)
    // Text mode ends the file at Ctrl+Z, so nothing is read.
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(request.ledger().errors, std::vector<std::string>{"could not read data in " + path});
    EXPECT_EQ(request.ledger().scratchReleases, 1);
#else
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->count, 0);
    freePropertyTable(request.get(), table);
#endif
}

TEST(LoadPropertiesShortForm, UsesTheDefaultCallbacks)
{
    std::string path = testing::TempDir() + "orva-props-short.properties";
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    fputs("orva.server.name=main\n", file);
    fclose(file);
    propertyTable* table = loadProperties(path.c_str());
    remove(path.c_str());
    ASSERT_NE(table, nullptr);
    EXPECT_STREQ(findProperty(table, "orva.server.name"), "main");
    freePropertyTable(table);
}

} // namespace
