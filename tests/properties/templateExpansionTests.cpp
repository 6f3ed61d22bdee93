// Template expansion: lookups with a fall-back and "{default}", placeholders
// replaced or dropped, the server variant's two names, cycles cut off, runaway
// expansions refused, and every working copy released.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "propertiesReader.h"
#include "recordingRequest.h"
#include "templateExpansion.h"
#include "templateExpansionWith.h"

namespace {

// Stands for a null table, which is not the same as "", the text of an empty table: the {default}
// cases depend on the difference.
const char* const noTable = "<no table>";
// Stands for a null result in the expected texts, so that an expected empty string stays distinct
// from it.
const char* const noValue = "<null>";
const char* const cycleMessage = "refers back to itself";

// The defaults of the log paths, as properties text.
const std::string logDefaults = "orva.rootdir=D\n"
                                "orva.server.name=S\n"
                                "orva.systemout={orva.rootdir}\\\\logs\\\\{orva.server.name}-out.log\n"
                                "orva.systemerr={orva.rootdir}\\\\logs\\\\{orva.server.name}-err.log\n";

// Tables for one case, read and released through their own record.
class tableSet {
public:
    // With one argument there is neither a fall-back nor a table of root directories; both
    // pointers are null.
    explicit tableSet(const std::string& primaryText, const std::string& fallbackText = noTable,
                      const std::string& rootsText = noTable)
        : primary(read(primaryText)), fallback(read(fallbackText)), roots(read(rootsText))
    {
    }
    // Tables that were never read are null, which freePropertyTable accepts.
    ~tableSet()
    {
        freePropertyTable(tables.get(), primary);
        freePropertyTable(tables.get(), fallback);
        freePropertyTable(tables.get(), roots);
    }
    tableSet(const tableSet&) = delete;
    tableSet& operator=(const tableSet&) = delete;

    // Must stay declared before the three tables: members are initialised in the order of
    // declaration, and read already uses this record.
    recordingRequest tables;
    propertyTable* primary;
    propertyTable* fallback;
    propertyTable* roots;

private:
    propertyTable* read(const std::string& text)
    {
        return text == noTable ? nullptr : tableFromText(tables.get(), text.c_str());
    }
};

int countContaining(const std::vector<std::string>& messages, const char* part)
{
    int count = 0;
    for (const std::string& message : messages) {
        // Counts messages, not occurrences: a message that has the part twice adds one.
        count += message.find(part) != std::string::npos ? 1 : 0;
    }
    return count;
}

// Checks a result made through the recording record: every working copy but
// the result released, and the messages as expected.
void checkResult(recordingRequest& memory, char* result, const std::string& expected, int cycles,
                 const char* failure)
{
    // The totals cover the record's whole life, so it must be fresh for the one expansion checked.
    // The result is released here and must not be used afterwards.
    memoryLedger& books = memory.ledger();
    if (expected == noValue) {
        EXPECT_EQ(result, nullptr) << result;
        EXPECT_TRUE(books.live.empty());
    } else {
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(std::string(result), expected);
        // A finished text may still hold a lone brace, such as "a{b", but no complete pair. The
        // positions are not wanted, so both pointers are null.
        EXPECT_FALSE(findPlaceholder(result, nullptr, nullptr));
        // Exactly the result may be live; a forgotten working copy would be a second entry.
        EXPECT_EQ(books.live, std::set<const void*>{result});
        memory.get()->scratchFree(memory.get(), result);
    }
    EXPECT_EQ(books.strayReleases, 0);
    EXPECT_EQ(countContaining(books.errors, cycleMessage), cycles);
    if (failure != nullptr) {
        EXPECT_EQ(countContaining(books.errors, failure), 1) << failure;
    }
    // Accounts for every message: one for each cycle cut off and one for a failure, so an
    // unexpected message fails the case.
    EXPECT_EQ(books.errors.size(), (size_t)cycles + (failure != nullptr ? 1 : 0));
}

struct lookupCase {
    const char* what;
    std::string primary;
    std::string fallback;
    const char* name;
    std::string expected;
    int cycles;          // placeholders cut off as cycles
    const char* failure; // the message of a failed lookup
};

class GetPropertyTest : public testing::TestWithParam<lookupCase> {};

TEST_P(GetPropertyTest, ExpandsTheValueFoundFirst)
{
    const lookupCase& c = GetParam();
    tableSet tables(c.primary, c.fallback);
    recordingRequest memory;
    // A primary value that is exactly "{default}" hands the lookup to the fall-back table. In
    // "{default}.log", or with no fall-back table, it is an ordinary placeholder named default. If
    // the fall-back table exists but lacks the name, the result is null, not an empty text.
    char* result = getPropertyWith(memory.get(), tables.primary, tables.fallback, c.name);
    checkResult(memory, result, c.expected, c.cycles, c.failure);

    // The public form gives the same, from the default heap.
    char* same = getProperty(tables.primary, tables.fallback, c.name);
    if (c.expected == noValue) {
        EXPECT_EQ(same, nullptr);
    } else {
        ASSERT_NE(same, nullptr);
        EXPECT_EQ(std::string(same), c.expected);
    }
    // Also reached with null, which defaultFree ignores.
    defaultFree(nullptr, same);
}

// Builds a chain in which each name leads to the next: chainOf(3) gives n0={n1}, n1={n2} and
// n2=end. Expanding n0 nests as many lookups as there are names, its own included, so 256 names
// just fit and 257 are refused.
std::string chainOf(int names)
{
    std::string text;
    for (int i = 0; i + 1 < names; ++i) {
        text += "n" + std::to_string(i) + "={n" + std::to_string(i + 1) + "}\n";
    }
    return text + "n" + std::to_string(names - 1) + "=end\n";
}

// Each level names the next one twice, so the result is 2 to the power of levels x's. With 11
// levels that is 2048 characters from 2 + 4 + ... + 2048 = 4094 placeholders, just under the limit
// of 4096. With 20 levels it would take over two million, so the expansion is refused although it
// nests only 21 lookups.
std::string doublingChain(int levels)
{
    std::string text;
    for (int i = 0; i < levels; ++i) {
        text += "a" + std::to_string(i) + "={a" + std::to_string(i + 1) + "}{a" + std::to_string(i + 1) + "}\n";
    }
    return text + "a" + std::to_string(levels) + "=x\n";
}

const char* const sysout = "orva.systemout";

// Braces pair by position, not by nesting: in "{a{b}c}" the name is "a{b", so V replaces it and
// "c}" stays. A value's lone brace can pair with the text after it: "{a}b}" with a={ becomes "{b}"
// and then Z. Only a name met again inside its own expansion is a cycle: x=a{y}b with y=c{x}d
// drops the inner {x} and gives acdb, while {y}{y} is plain repetition. In the last case two
// values of 40000 bytes make 80000, past the limit of 65536.
INSTANTIATE_TEST_SUITE_P(
    Expansion, GetPropertyTest,
    testing::Values(
        lookupCase{"template from the fall-back", "", logDefaults, sysout, "D\\logs\\S-out.log", 0, nullptr},
        lookupCase{"{default} passes to the fall-back", "orva.systemout={default}\n", logDefaults, sysout,
                   "D\\logs\\S-out.log", 0, nullptr},
        lookupCase{"a plain primary value", "orva.systemout=C:\\\\x.log\n", logDefaults, sysout, "C:\\x.log", 0,
                   nullptr},
        lookupCase{"primary placeholders from the fall-back", "orva.systemout={orva.rootdir}\\\\{orva.server.name}\n",
                   logDefaults, sysout, "D\\S", 0, nullptr},
        lookupCase{"beginning with {default} is no marker", "orva.systemout={default}.log\n",
                   logDefaults + "default=DEF\n", sysout, "DEF.log", 0, nullptr},
        lookupCase{"{default} without fall-back names default", "x={default}\ndefault=val\n", noTable, "x", "val", 0,
                   nullptr},
        lookupCase{"{default} without fall-back or default", "x={default}\n", noTable, "x", "", 0, nullptr},
        lookupCase{"{default} with a fall-back that lacks the name", "x={default}\n", "y=1\n", "x", noValue, 0,
                   nullptr},
        lookupCase{"fall-back values are never the marker", "", "x={default}\ndefault=D\n", "x", "D", 0, nullptr},
        lookupCase{"in neither table", "a=1\n", "b=2\n", "c", noValue, 0, nullptr},
        lookupCase{"no tables at all", noTable, noTable, "c", noValue, 0, nullptr},
        lookupCase{"a missing placeholder is dropped", "x=a{missing}b\n", noTable, "x", "ab", 0, nullptr},
        lookupCase{"an empty placeholder without an empty name", "x=<{}>\n", noTable, "x", "<>", 0, nullptr},
        lookupCase{"} before the first { stays", "x=}a{b}c\nb=B\n", noTable, "x", "}aBc", 0, nullptr},
        lookupCase{"{ without } stays", "x=a{b\nb=B\n", noTable, "x", "a{b", 0, nullptr},
        lookupCase{"braces do not nest", "x={a{b}c}\na{b=V\n", noTable, "x", "Vc}", 0, nullptr},
        lookupCase{"a lone { of a value pairs with the rest", "x={a}b}\na={\nb=Z\n", noTable, "x", "Z", 0, nullptr},
        lookupCase{"values expand recursively", "x={y}\ny={z}!\nz=Z\n", noTable, "x", "Z!", 0, nullptr},
        lookupCase{"a name used twice is no cycle", "x={y}{y}\ny=Y\n", noTable, "x", "YY", 0, nullptr},
        lookupCase{"two ways to one name is no cycle", "x={a}{b}\na={c}\nb={c}\nc=C\n", noTable, "x", "CC", 0,
                   nullptr},
        lookupCase{"a value naming itself", "x=<{x}>\n", noTable, "x", "<>", 1, nullptr},
        lookupCase{"a cycle through another name", "x=a{y}b\ny=c{x}d\n", noTable, "x", "acdb", 1, nullptr},
        lookupCase{"a registry value naming its own property", "orva.systemout={orva.systemout}.bak\n", logDefaults,
                   sysout, ".bak", 1, nullptr},
        lookupCase{"a fall-back value naming itself behind {default}", "x={default}\n", "x=<{x}>\n", "x", "<>", 1,
                   nullptr},
        lookupCase{"a cycle made by a lone {", "x={a}x}\na={\n", noTable, "x", "", 1, nullptr},
        lookupCase{"256 nested lookups", chainOf(256), noTable, "n0", "end", 0, nullptr},
        lookupCase{"257 nested lookups", chainOf(257), noTable, "n0", noValue, 0, "nests deeper than 256 lookups"},
        lookupCase{"11 doublings", doublingChain(11), noTable, "a0", std::string(2048, 'x'), 0, nullptr},
        lookupCase{"20 doublings", doublingChain(20), noTable, "a0", noValue, 0, "more than 4096 placeholders"},
        lookupCase{"longer than 64 KiB", "x={y}{y}\ny=" + std::string(40000, 'y') + "\n", noTable, "x", noValue, 0,
                   "text longer than 65536 bytes"}),
    [](const testing::TestParamInfo<lookupCase>& param) { return "case" + std::to_string(param.index); });

TEST(ExpandTemplate, AnEmptyPlaceholderLooksUpTheEmptyName)
{
    tableSet tables("x=1\n");
    // The pair lands at index 1, behind x. With it "<{}>" becomes "<E>"; without an empty name the
    // same text gives "<>", as a case above shows.
    ASSERT_EQ(setProperty(tables.tables.get(), tables.primary, "", "E"), 1);
    char* result = expandTemplate("<{}>", tables.primary, nullptr);
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, "<E>");
    defaultFree(nullptr, result);
}

TEST(ExpandTemplate, ExpandsTextThatIsNoProperty)
{
    // The root directory is found in the primary table and the server name only in the fall-back,
    // so the mixed texts need both. The doubled backslashes of logDefaults are escapes of the
    // properties text and reach the value as single ones.
    tableSet tables("orva.rootdir=D\n", logDefaults);
    struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"{orva.rootdir}\\{orva.server.name}", "D\\S"},
        {"{orva.systemerr}", "D\\logs\\S-err.log"},
    };
    for (const auto& c : cases) {
        recordingRequest memory;
        char* result = expandTemplateWith(memory.get(), c.text, tables.primary, tables.fallback);
        checkResult(memory, result, c.expected, 0, nullptr);
        char* same = expandTemplate(c.text, tables.primary, tables.fallback);
        EXPECT_STREQ(same, c.expected);
        // Text without placeholders is still copied, so the caller can release every result alike.
        EXPECT_NE(same, c.text);
        defaultFree(nullptr, same);
    }
}

TEST(FindPlaceholder, FindsTheFirstOpeningBraceAndTheFirstClosingOneAfterIt)
{
    // The positions are byte offsets into the text. In "{{x}}" the first brace at 0 pairs with the
    // first closing one at 3, and in "}{}" the closing brace before the opening one is passed
    // over.
    struct {
        const char* text;
        bool found;
        size_t open;
        size_t close;
    } cases[] = {
        {"", false, 0, 0},      {"abc", false, 0, 0},   {"}{", false, 0, 0},   {"a{b", false, 0, 0},
        {"a{b}c", true, 1, 3},  {"{{x}}", true, 0, 3},  {"}{}", true, 1, 2},   {"{a}{b}", true, 0, 2},
    };
    for (const auto& c : cases) {
        // No case expects 99, so a position that was never written shows up in the comparison.
        size_t open = 99;
        size_t close = 99;
        EXPECT_EQ(findPlaceholder(c.text, &open, &close), c.found) << c.text;
        // The positions are compared only for a match; what they hold otherwise is left open.
        if (c.found) {
            EXPECT_EQ(open, c.open) << c.text;
            EXPECT_EQ(close, c.close) << c.text;
        }
    }
}

struct serverCase {
    const char* what;
    std::string primary;
    // Text of a table that maps a server's name to its root directory, as in main=C:\\srv.
    std::string roots;
    const char* serverName;
    const char* text; // expanded with expandServerTemplate
    std::string expected;
    int cycles;
};

class ServerTemplateTest : public testing::TestWithParam<serverCase> {};

TEST_P(ServerTemplateTest, FillsTheServerNameAndRootDirectory)
{
    const serverCase& c = GetParam();
    // The fall-back is an empty table here, not a null one, so every value comes from the primary
    // table, the roots or the server name.
    tableSet tables(c.primary, "", c.roots);
    recordingRequest memory;
    char* result = expandServerTemplateWith(memory.get(), c.text, tables.primary, tables.fallback, tables.roots,
                                            c.serverName);
    checkResult(memory, result, c.expected, c.cycles, nullptr);
}

// The server name and its root directory are expanded like other values, so they can form cycles
// too. The name "a{orva.server.name}b" loses its inner placeholder and gives "ab" with one cut. In
// the last case the name "x{" pairs with the rest of the text: first "x{orva.server.name}tail}",
// then "xx{tail}", then "xx", as tail is unknown. Each pass uses up a closing brace of the
// original text, so this ends without a cut.
INSTANTIATE_TEST_SUITE_P(
    Expansion, ServerTemplateTest,
    testing::Values(
        serverCase{"both special names", "", "main=C:\\\\srv\n", "main",
                   "{orva.server.rootdir}\\logs\\{orva.server.name}-out.log", "C:\\srv\\logs\\main-out.log", 0},
        serverCase{"no root directory for the server", "", "other=C:\\\\srv\n", "main", "<{orva.server.rootdir}>",
                   "<>", 0},
        serverCase{"the arguments win over the tables", "orva.server.name=T\norva.server.rootdir=R\n", "main=C:\n",
                   "main", "{orva.server.rootdir}{orva.server.name}", "C:main", 0},
        serverCase{"nested lookups know the special names", "x={y}\ny={orva.server.name}\n", "", "main", "<{x}>",
                   "<main>", 0},
        serverCase{"special names are case-sensitive", "", "", "main", "<{orva.Server.name}>", "<>", 0},
        serverCase{"a server name with a placeholder", "z=Z\n", "", "{z}", "{orva.server.name}", "Z", 0},
        serverCase{"a root directory naming the server", "", "main=C:\\\\{orva.server.name}\n", "main",
                   "{orva.server.rootdir}", "C:\\main", 0},
        serverCase{"a server name bringing itself back", "", "", "a{orva.server.name}b", "<{orva.server.name}>",
                   "<ab>", 1},
        serverCase{"name and root directory bringing each other back", "",
                   "{orva.server.rootdir}={orva.server.name}\n", "{orva.server.rootdir}", "<{orva.server.name}>",
                   "<>", 1},
        serverCase{"a root directory bringing itself back", "", "main=[{orva.server.rootdir}]\n", "main",
                   "{orva.server.rootdir}", "[]", 1},
        serverCase{"a name that comes back by using up the rest ends without a cut", "", "", "x{",
                   "{orva.server.name}orva.server.name}tail}", "xx", 0}),
    [](const testing::TestParamInfo<serverCase>& param) { return "case" + std::to_string(param.index); });

TEST(GetServerProperty, LooksUpLikeGetPropertyAndExpandsTheServerNames)
{
    // The primary value passes to the fall-back, whose template needs both the roots table and the
    // server name, so one lookup goes through all the sources.
    tableSet tables("orva.systemout={default}\n",
                    "orva.systemout={orva.server.rootdir}\\\\logs\\\\{orva.server.name}-out.log\n",
                    "main=C:\\\\srv\n");
    char* result = getServerProperty(tables.primary, tables.fallback, tables.roots, "orva.systemout", "main");
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, "C:\\srv\\logs\\main-out.log");
    defaultFree(nullptr, result);
    // A name in neither table gives null, so there is nothing to release.
    EXPECT_EQ(getServerProperty(tables.primary, tables.fallback, tables.roots, "missing", "main"), nullptr);
    // The server name comes from the argument alone, so it expands even with all three tables
    // null.
    char* expanded = expandServerTemplate("{orva.server.name}", nullptr, nullptr, nullptr, "main");
    EXPECT_STREQ(expanded, "main");
    defaultFree(nullptr, expanded);
}

// Exhausted memory at any allocation of a lookup gives null and releases
// every working copy made so far.
TEST(ExpansionOutOfMemory, EachFailedAllocationGivesNullAndLeavesNothing)
{
    tableSet tables("orva.systemout={default}\nx={y}-{orva.systemerr}\ny=<{z}>\nz={orva.rootdir}\n", logDefaults);
    // A first run without failures counts the allocations, so the loop below reaches each one
    // without a fixed number that would go stale.
    recordingRequest counting;
    // From the inside out, z gives D, y gives "<D>", and orva.systemerr brings the rest from the
    // fall-back, so failures are met at several depths.
    char* expected = getPropertyWith(counting.get(), tables.primary, tables.fallback, "x");
    ASSERT_NE(expected, nullptr);
    EXPECT_STREQ(expected, "<D>-D\\logs\\S-err.log");
    int allocations = counting.ledger().scratchAllocations;
    counting.get()->scratchFree(counting.get(), expected);

    for (int failAt = 1; failAt <= allocations; ++failAt) {
        // A fresh record for each round, because attempts has to start from 0 for failAt to mean
        // the same allocation.
        recordingRequest memory;
        memory.ledger().failAt = failAt;
        EXPECT_EQ(getPropertyWith(memory.get(), tables.primary, tables.fallback, "x"), nullptr) << failAt;
        EXPECT_TRUE(memory.ledger().live.empty()) << failAt;
        EXPECT_EQ(memory.ledger().strayReleases, 0);
        // However deep the failed allocation lies, it is reported exactly once and not again by
        // each enclosing lookup.
        EXPECT_EQ(memory.ledger().errors, std::vector<std::string>{"template expansion: out of memory"}) << failAt;
    }
    // The server variant is tried at its first three allocations only. This tableSet has no roots
    // table, so the root directory's placeholder has no value while the server name still has one.
    for (int failAt = 1; failAt <= 3; ++failAt) {
        recordingRequest memory;
        memory.ledger().failAt = failAt;
        EXPECT_EQ(expandServerTemplateWith(memory.get(), "{orva.server.rootdir}/{orva.server.name}", tables.primary,
                                           tables.fallback, tables.roots, "main"),
                  nullptr);
        EXPECT_TRUE(memory.ledger().live.empty()) << failAt;
    }
}

TEST(ExpansionCost, EachPlaceholderCostsOneCopyOfTheText)
{
    // Three values without placeholders of their own keep the passes countable, one for each
    // letter.
    tableSet tables("x={a}{b}{c}\na=A\nb=B\nc=C\n");
    recordingRequest memory;
    char* result = getPropertyWith(memory.get(), tables.primary, nullptr, "x");
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, "ABC");
    // One working copy of x and one of each value, then one copy per pass.
    EXPECT_EQ(memory.ledger().scratchAllocations, 1 + 3 + 3);
    memory.get()->scratchFree(memory.get(), result);
}

} // namespace
