// The table operations and the request record: what each gives back, what
// it allocates and releases through the record, and where it refuses.
#include <stddef.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "propertiesReader.h"
#include "propertyTable.h"
#include "recordingRequest.h"

namespace {

// Puts text into a block from the record's tableAlloc, terminator included: "k12" asks for 4
// bytes. A table that accepts the pointer owns it from then on. The block is written at once, so
// call this only while the record still grants allocations; the out of memory tests set failAt
// after filling.
char* tableCopy(orva_request* request, const std::string& text)
{
    char* copy = (char*)request->tableAlloc(request, (int32_t)text.size() + 1);
    memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Adds pairs k0=v0, k1=v1, ... up to count pairs in all.
void fillTable(orva_request* request, propertyTable* table, int count)
{
    // Starting at the present count keeps number and index equal: a table of 2 filled to 5 gains
    // k2, k3 and k4. A count already reached adds nothing.
    for (int i = table->count; i < count; ++i) {
        std::string number = std::to_string(i);
        // addProperty gives the new pair's index, hence i, and keeps both pointers without
        // copying. A failing ASSERT leaves only fillTable; the calling test goes on with a shorter
        // table.
        ASSERT_EQ(addProperty(request, table, tableCopy(request, "k" + number), tableCopy(request, "v" + number)), i);
    }
}

// Gives each test an empty table made through its own record, and afterwards checks that all
// blocks came back. A test may put another table in place, but it must release the first one and
// read the new one through the same record, because TearDown releases whatever table points to.
class TableTest : public testing::Test {
protected:
    void SetUp() override { table = tableFromText(request.get(), ""); }
    void TearDown() override
    {
        // Must precede the checks, since the table's own block counts as live until now.
        freePropertyTable(request.get(), table);
        EXPECT_TRUE(request.ledger().live.empty()) << "blocks left allocated";
        EXPECT_EQ(request.ledger().strayReleases, 0);
    }
    // Counts from here on, leaving out the setting up.
    void startCounting()
    {
        memoryLedger& books = request.ledger();
        // The live set and strayReleases are kept on purpose: blocks from the setting up must
        // still match their later release, and TearDown judges the whole test. The attempts
        // counter is kept too, so a test using failAt has to reset it.
        books.tableAllocations = books.tableReleases = 0;
        books.errors.clear();
        books.traces.clear();
    }

    recordingRequest request;
    propertyTable* table = nullptr;
};

TEST(RequestRecord, InitRequestInstallsTheDefaultsInOrder)
{
    // Other code fills records by position: eight callbacks, in this order.
    EXPECT_EQ(sizeof(orva_request), 8 * sizeof(void (*)()));
    // The size alone would not notice two callbacks changing places, so each offset is pinned as
    // well.
    EXPECT_EQ(offsetof(orva_request, scratchAlloc), 0 * sizeof(void (*)()));
    EXPECT_EQ(offsetof(orva_request, scratchDup), 1 * sizeof(void (*)()));
    EXPECT_EQ(offsetof(orva_request, scratchFree), 2 * sizeof(void (*)()));
    // The two groups differ in order: scratch has Dup before Free, table has Free before Dup.
    EXPECT_EQ(offsetof(orva_request, tableAlloc), 3 * sizeof(void (*)()));
    EXPECT_EQ(offsetof(orva_request, tableFree), 4 * sizeof(void (*)()));
    EXPECT_EQ(offsetof(orva_request, tableDup), 5 * sizeof(void (*)()));
    EXPECT_EQ(offsetof(orva_request, logError), 6 * sizeof(void (*)()));
    EXPECT_EQ(offsetof(orva_request, logTrace), 7 * sizeof(void (*)()));

    orva_request record;
    // Gives every field a known wrong value, so one that initRequest skipped fails below for
    // certain instead of holding whatever was on the stack.
    memset(&record, 0xA5, sizeof record);
    initRequest(&record);
    EXPECT_EQ(record.scratchAlloc, &defaultAlloc);
    EXPECT_EQ(record.scratchDup, &defaultDup);
    EXPECT_EQ(record.scratchFree, &defaultFree);
    EXPECT_EQ(record.tableAlloc, &defaultAlloc);
    EXPECT_EQ(record.tableFree, &defaultFree);
    EXPECT_EQ(record.tableDup, &defaultDup);
    EXPECT_EQ(record.logError, &debugLog);
    EXPECT_EQ(record.logTrace, &debugLog);
}

TEST(DefaultCallbacks, AllocGivesAtLeastOneByteForEverySize)
{
    // Zero and negative sizes must still give a block with one writable byte. The callbacks are
    // called with a null record throughout, so they may not depend on one.
    for (int32_t size : {INT32_MIN, -1, 0, 1, 4096}) {
        char* block = (char*)defaultAlloc(nullptr, size);
        ASSERT_NE(block, nullptr) << size;
        block[0] = 'x'; // the sanitizers check that the byte is there
        // Only a positive size has a last byte to reach; for size 1 it is the byte already
        // written.
        if (size > 0) {
            block[size - 1] = 'y';
        }
        defaultFree(nullptr, block);
    }
}

TEST(DefaultCallbacks, DupCopiesAndMakesAnEmptyStringOfNull)
{
    const char* source = "C:\\srv";
    char* copy = defaultDup(nullptr, source);
    ASSERT_NE(copy, nullptr);
    // Handing back the source itself would pass the text comparison, and the release below would
    // then free a string literal.
    EXPECT_NE(copy, source);
    EXPECT_STREQ(copy, source);
    defaultFree(nullptr, copy);

    char* empty = defaultDup(nullptr, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    defaultFree(nullptr, empty);
    // Releasing null has to be accepted; the lookup tests pass a null result straight to
    // defaultFree.
    defaultFree(nullptr, nullptr);
}

TEST_F(TableTest, FindPropertyMatchesWholeNamesCaseSensitiveFirstPairFirst)
{
    // A null table counts as one without pairs, not as an error.
    EXPECT_EQ(findProperty(nullptr, "a"), nullptr);
    EXPECT_EQ(findProperty(table, "a"), nullptr);

    // The table from SetUp has to go first, or its block would be reported as left allocated.
    freePropertyTable(request.get(), table);
    table = tableFromText(request.get(), "orva.rootdir=D\ntwice=first\ntwice=second\n");
    // The misses cover another case, a mere beginning of a stored name, a trailing blank and the
    // empty name. The name stored twice shows that the search stops at the first pair.
    struct {
        const char* name;
        const char* value;
    } cases[] = {
        {"orva.rootdir", "D"}, {"Orva.rootdir", nullptr}, {"ORVA.ROOTDIR", nullptr}, {"orva.root", nullptr},
        {"orva.rootdir ", nullptr}, {"twice", "first"}, {"", nullptr},
    };
    for (const auto& c : cases) {
        const char* found = findProperty(table, c.name);
        if (c.value == nullptr) {
            EXPECT_EQ(found, nullptr) << c.name;
        } else {
            EXPECT_STREQ(found, c.value) << c.name;
        }
    }
}

TEST_F(TableTest, SetPropertyStoresCopiesAndAllocatesOnlyForChanges)
{
    std::string name = "orva.rootdir";
    std::string value = "C:\\srv";
    startCounting();
    ASSERT_EQ(setProperty(request.get(), table, name.c_str(), value.c_str()), 0);
    // One copy of the name and one of the value.
    EXPECT_EQ(request.ledger().tableAllocations, 2);
    EXPECT_NE(table->slots[0].name, name.c_str());
    EXPECT_NE(table->slots[0].value, value.c_str());
    // Changing the caller's strings after the call would show through if the table had kept their
    // pointers.
    name[0] = 'X';
    value[0] = 'X';
    EXPECT_STREQ(findProperty(table, "orva.rootdir"), "C:\\srv");

    startCounting();
    // Storing the value already there gives the pair's index again without touching memory.
    EXPECT_EQ(setProperty(request.get(), table, "orva.rootdir", "C:\\srv"), 0);
    EXPECT_EQ(request.ledger().tableAllocations, 0);
    EXPECT_EQ(request.ledger().tableReleases, 0);

    // A new value for a known name replaces only the value: one allocation, one release, and the
    // name's block stays the same. The pointer is kept here to prove that.
    const char* storedName = table->slots[0].name;
    startCounting();
    EXPECT_EQ(setProperty(request.get(), table, "orva.rootdir", "D:\\other"), 0);
    EXPECT_EQ(request.ledger().tableAllocations, 1);
    EXPECT_EQ(request.ledger().tableReleases, 1);
    EXPECT_EQ(table->slots[0].name, storedName);
    EXPECT_STREQ(findProperty(table, "orva.rootdir"), "D:\\other");
    EXPECT_EQ(table->count, 1);

    // An empty value is a value: the pair is stored at index 1 and found as "", whereas a missing
    // name gives null.
    EXPECT_EQ(setProperty(request.get(), table, "second", ""), 1);
    EXPECT_STREQ(findProperty(table, "second"), "");
    EXPECT_TRUE(request.ledger().errors.empty());
}

TEST_F(TableTest, SetPropertyChangesOnlyTheFirstOfTwoPairs)
{
    freePropertyTable(request.get(), table);
    table = tableFromText(request.get(), "a=1\nb=2\na=3\n");
    // Later pairs of the same name keep their values, so slot 2 still holds 3. findProperty also
    // takes the first pair, so it sees the change.
    EXPECT_EQ(setProperty(request.get(), table, "a", "changed"), 0);
    EXPECT_STREQ(table->slots[0].value, "changed");
    EXPECT_STREQ(table->slots[2].value, "3");
    EXPECT_EQ(table->count, 3);
}

TEST_F(TableTest, SetPropertyRefusesANullRecordOrTable)
{
    // With k0 in place, a refused call that wrote anyway would show as a changed value.
    fillTable(request.get(), table, 1);
    startCounting();
#if !defined(_WIN32)
    // Without a record there is no logError to call, so the message is looked for on stderr, and
    // only where the platform is not Windows.
    testing::internal::CaptureStderr();
#endif
    EXPECT_EQ(setProperty(nullptr, table, "k0", "other"), -1);
#if !defined(_WIN32)
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "setProperty: null orva_request\r\n");
#endif
    EXPECT_STREQ(findProperty(table, "k0"), "v0");
    EXPECT_EQ(table->count, 1);

    // Here the record exists, so the refusal arrives through logError, without the line ending
    // seen on stderr.
    EXPECT_EQ(setProperty(request.get(), nullptr, "a", "b"), -1);
    EXPECT_EQ(request.ledger().errors, std::vector<std::string>{"setProperty: null propertyTable"});
    EXPECT_EQ(request.ledger().tableAllocations, 0);
}

// Runs the overloads that take no record. No ledger watches them, so only return values and found
// values can be checked directly.
TEST(ShortForms, UseTheDefaultCallbacks)
{
    propertyTable* table = readProperties("");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(setProperty(table, "orva.server.name", "main"), 0);
    EXPECT_EQ(setProperty(table, "orva.server.name", "other"), 0);
    EXPECT_EQ(setProperty(table, "orva.rootdir", "C:\\srv"), 1);
    EXPECT_STREQ(findProperty(table, "orva.server.name"), "other");
    freePropertyTable(table); // the sanitizers and the heap check the releases
    freePropertyTable(nullptr);
}

// Capacity: 8192 pairs fit, the 8193rd is refused with the table unchanged.
struct capacityCase {
    const char* what;
    int filled;
    // Makes the call under test and gives back its index or -1. It must release any block the
    // table did not take, because the test compares the live blocks.
    int (*act)(orva_request*, propertyTable*);
    int result;
    bool refused; // logged as full, count unchanged
};

// Takes the parameter through WithParamInterface, because TableTest already brings in
// testing::Test and TestWithParam would add a second one.
class CapacityTest : public TableTest, public testing::WithParamInterface<capacityCase> {};

TEST_P(CapacityTest, FullAtEightThousandOneHundredNinetyTwo)
{
    const capacityCase& c = GetParam();
    fillTable(request.get(), table, c.filled);
    // Copied after the filling, so it holds the table and all its names and values. An equal set
    // after a refusal means that nothing was added or released on balance.
    std::set<const void*> before = request.ledger().live;
    startCounting();
    EXPECT_EQ(c.act(request.get(), table), c.result);
    if (c.refused) {
        EXPECT_EQ(table->count, c.filled);
        EXPECT_EQ(request.ledger().errors,
                  std::vector<std::string>{"propertyTable full when trying to add new = value"});
        EXPECT_EQ(request.ledger().live, before);
    } else {
        EXPECT_TRUE(request.ledger().errors.empty());
    }
}

char* ownedText(orva_request* request, const char* text)
{
    return tableCopy(request, text);
}

int setNew(orva_request* request, propertyTable* table)
{
    return setProperty(request, table, "new", "value");
}

// addProperty takes over the two blocks only when it succeeds. On refusal they still belong to the
// caller, and without the releases here the live set would differ from the one before.
int addNew(orva_request* request, propertyTable* table)
{
    char* name = ownedText(request, "new");
    char* value = ownedText(request, "value");
    int index = addProperty(request, table, name, value);
    if (index < 0) { // refused: still ours
        request->tableFree(request, name);
        request->tableFree(request, value);
    }
    return index;
}

// The ownership rule is that of addNew, but appendProperty gets no record and so cannot log
// through one. That is why its refusal has a test of its own below, not a row among the refused
// cases, which expect a message.
int appendNew(orva_request* request, propertyTable* table)
{
    char* name = ownedText(request, "new");
    char* value = ownedText(request, "value");
    int index = appendProperty(table, name, value);
    if (index < 0) {
        request->tableFree(request, name);
        request->tableFree(request, value);
    }
    return index;
}

// fillTable puts k5 at index 5, and replacing its value needs no free slot, so this succeeds even
// in a full table.
int setExisting(orva_request* request, propertyTable* table)
{
    int index = setProperty(request, table, "k5", "replaced");
    EXPECT_STREQ(findProperty(table, "k5"), "replaced");
    return index;
}

// With 8191 pairs the last slot, index 8191, is still free, so the three ways to add all give
// 8191. With 8192 pairs nothing new fits.
INSTANTIATE_TEST_SUITE_P(
    Table, CapacityTest,
    testing::Values(capacityCase{"setProperty at 8191", 8191, setNew, 8191, false},
                    capacityCase{"addProperty at 8191", 8191, addNew, 8191, false},
                    capacityCase{"appendProperty at 8191", 8191, appendNew, 8191, false},
                    capacityCase{"setProperty at 8192", 8192, setNew, -1, true},
                    capacityCase{"addProperty at 8192", 8192, addNew, -1, true},
                    capacityCase{"setProperty of an existing name at 8192", 8192, setExisting, 5, false}),
    [](const testing::TestParamInfo<capacityCase>& param) { return "case" + std::to_string(param.index); });

TEST_F(TableTest, AppendPropertyRefusesAFullTableWithoutWritingPastIt)
{
    fillTable(request.get(), table, 8192);
    EXPECT_EQ(appendNew(request.get(), table), -1);
    EXPECT_EQ(table->count, 8192);
}

TEST_F(TableTest, RemovePropertyAtKeepsTheOrderAndClearsTheVacatedSlot)
{
    startCounting();
    // Index 0 of an empty table is not refused: the result is 0, the number of pairs left, and
    // nothing is released.
    EXPECT_EQ(removePropertyAt(request.get(), table, 0), 0);
    EXPECT_EQ(request.ledger().tableReleases, 0);

    fillTable(request.get(), table, 3);
    startCounting();
    // The result is the count after the removal, 3 - 1 = 2, and the two releases are k0's name and
    // value.
    EXPECT_EQ(removePropertyAt(request.get(), table, 0), 2);
    EXPECT_EQ(request.ledger().tableReleases, 2);
    EXPECT_STREQ(table->slots[0].name, "k1");
    EXPECT_STREQ(table->slots[1].name, "k2");
    // After the shift this slot would still hold k2's pointers, which slot 1 now owns, so it has
    // to be cleared.
    EXPECT_EQ(table->slots[2].name, nullptr);
    EXPECT_EQ(table->slots[2].value, nullptr);

    // Index 1 is now k2, the last pair, so nothing has to move.
    EXPECT_EQ(removePropertyAt(request.get(), table, 1), 1);
    EXPECT_STREQ(table->slots[0].name, "k1");
    EXPECT_EQ(table->slots[1].name, nullptr);
}

TEST_F(TableTest, RemovePropertyAtRefusesAnIndexOutsideTheTable)
{
    fillTable(request.get(), table, 2);
    startCounting();
    // One below the range, the first index past the two pairs, and one past the capacity. Each is
    // refused with -1 and one message.
    for (int32_t index : {-1, 2, 8192}) {
        EXPECT_EQ(removePropertyAt(request.get(), table, index), -1) << index;
    }
    EXPECT_EQ(table->count, 2);
    EXPECT_EQ(request.ledger().tableReleases, 0);
    EXPECT_EQ(request.ledger().errors.size(), 3u);
}

TEST_F(TableTest, RemovePropertyRemovesTheFirstPairOrLeavesTheTableAsItWas)
{
    freePropertyTable(request.get(), table);
    table = tableFromText(request.get(), "a=1\nb=2\na=3\n");
    startCounting();
    // The given value equals the stored one, so nothing is allocated. The result is the number of
    // pairs left, and the later a=3 becomes the one found.
    EXPECT_EQ(removeProperty(request.get(), table, "a", "1"), 2);
    EXPECT_EQ(request.ledger().tableAllocations, 0);
    EXPECT_STREQ(findProperty(table, "a"), "3");
    EXPECT_STREQ(table->slots[0].name, "b");

    // The value does not choose the pair: a=3 goes although another value is given, leaving only
    // b.
    EXPECT_EQ(removeProperty(request.get(), table, "a", "other value"), 1);
    EXPECT_EQ(findProperty(table, "a"), nullptr);

    startCounting();
    // A missing name is first added and then removed, which costs two allocations and two releases
    // and leaves the count at 1.
    EXPECT_EQ(removeProperty(request.get(), table, "missing", "x"), 1);
    EXPECT_EQ(request.ledger().tableAllocations, 2);
    EXPECT_EQ(request.ledger().tableReleases, 2);
    EXPECT_STREQ(table->slots[0].name, "b");
    EXPECT_EQ(table->slots[1].name, nullptr);
}

TEST_F(TableTest, RemovePropertyFailsWhenItsSetPropertyFails)
{
    fillTable(request.get(), table, 8192);
    startCounting();
    // Adding the missing name needs a free slot, so a full table makes the removal fail, with the
    // message of the attempt to add.
    EXPECT_EQ(removeProperty(request.get(), table, "missing", "x"), -1);
    EXPECT_EQ(table->count, 8192);
    EXPECT_EQ(request.ledger().errors,
              std::vector<std::string>{"propertyTable full when trying to add missing = x"});
}

TEST(FreePropertyTable, ReleasesEveryNameAndValueThenTheBlock)
{
    for (int pairs : {0, 1, 3, 8192}) {
        recordingRequest request;
        propertyTable* table = tableFromText(request.get(), "");
        fillTable(request.get(), table, pairs);
        request.ledger().tableReleases = 0;
        freePropertyTable(request.get(), table);
        // Two releases for each pair and one for the table: 1 for an empty table, 16385 for a full
        // one.
        EXPECT_EQ(request.ledger().tableReleases, 2 * pairs + 1) << pairs;
        // The names and values are reached through the table's block, so it has to be the last to
        // go.
        EXPECT_EQ(request.ledger().lastTableRelease, table) << pairs;
        EXPECT_TRUE(request.ledger().live.empty()) << pairs;
    }
    recordingRequest request;
    freePropertyTable(request.get(), nullptr);
    EXPECT_EQ(request.ledger().tableReleases, 0);
}

// Exhausted memory: every allocation setProperty makes may fail; the table
// then stays as it was and nothing is left allocated.
struct failingSetCase {
    const char* name;
    const char* value;
    // Counted from the start of the setProperty call, as the test resets attempts just before it.
    int failAt;
};

class SetPropertyOutOfMemory : public TableTest, public testing::WithParamInterface<failingSetCase> {};

TEST_P(SetPropertyOutOfMemory, LeavesTheTableAsItWas)
{
    const failingSetCase& c = GetParam();
    fillTable(request.get(), table, 2);
    std::set<const void*> before = request.ledger().live;
    startCounting();
    // The filling has already used up attempts, and startCounting leaves that counter alone.
    // Without the reset, failAt 1 would lie in the past and no allocation would fail.
    request.ledger().attempts = 0;
    request.ledger().failAt = c.failAt;
    EXPECT_EQ(setProperty(request.get(), table, c.name, c.value), -1);
    // When the value's copy fails, the name's copy already exists and must have been released
    // again.
    EXPECT_EQ(request.ledger().live, before);
    EXPECT_EQ(table->count, 2);
    EXPECT_STREQ(findProperty(table, "k0"), "v0");
    EXPECT_STREQ(findProperty(table, "k1"), "v1");
    EXPECT_EQ(request.ledger().errors,
              std::vector<std::string>{std::string("setProperty: out of memory for ") + c.name + " = " + c.value});
}

// A known name needs only a copy of the new value, so in the last case the first allocation is
// already the value's, and k1 must keep v1.
INSTANTIATE_TEST_SUITE_P(Table, SetPropertyOutOfMemory,
                         testing::Values(failingSetCase{"new", "value", 1}, // the name's copy
                                         failingSetCase{"new", "value", 2}, // the value's copy
                                         failingSetCase{"k1", "changed", 1}));

} // namespace
