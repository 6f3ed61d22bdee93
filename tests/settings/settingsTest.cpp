// The settings store against Wine's real registry: each test works on a
// services key of its own, created here and deleted afterwards.

#include <gtest/gtest.h>

#include <windows.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <utility>
#include <vector>

#include <sddl.h>

#include "testService.h"
#include "win32Faults.h"
#include "platform/ownAccount.h"
#include "platform/eventLog.h"
#include "platform/serviceContext.h"
#include "settings/settings.h"
#include "settings/settingsTable.h"

namespace {

std::string uniqueServiceName()
{
    static int counter = 0;
    char name[64];
    snprintf(name, sizeof(name), "orvasettings%lu_%d", (unsigned long)GetCurrentProcessId(), ++counter);
    return name;
}

class SettingsStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetServiceContext();
        strcpy(serviceContext.serviceName, key.name.c_str());
    }
    test_service_key key{"orvasettings"};
};

template <typename Action>
std::string printedBy(Action action)
{
    testing::internal::CaptureStdout();
    action();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// The two lines of a failed registry call: ours, then the system's text.
void expectFailureLines(const std::string& printed, const std::string& firstLine)
{
    ASSERT_EQ(0u, printed.find(firstLine)) << printed;
    std::string rest = printed.substr(firstLine.size());
    EXPECT_GT(rest.size(), 1u) << "the system's text follows: " << printed;
    EXPECT_EQ('\n', rest.back()) << printed;
}

std::string dword(DWORD value)
{
    return std::string((const char*)&value, 4);
}

// ---------------------------------------------------------------- parsing

TEST(ParseNumber, IsLenientDecimalClampedTo32Bits)
{
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {"60", 60},
        {"90s", 90},
        {"  42", 42},
        {"\t-7x", -7},
        {"+75", 75},
        {"-", 0},
        {"+", 0},
        {"--5", 0},
        {"0x10", 0},
        {"1 2", 1},
        {"007", 7},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"99999999999", INT_MAX},
        {"123456789012345678901234567890", INT_MAX},
        {"-123456789012345678901234567890", INT_MIN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, parseNumber(c.text)) << "text \"" << c.text << "\"";
    }
}

// ---------------------------------------------------------------- getters

enum stored_as { absent, asText, asDword };

struct getter_case {
    stored_as kind;
    const char* text;   // stored as REG_SZ when kind is asText
    DWORD number;       // stored as REG_DWORD when kind is asDword
    DWORD expected;     // useDefault: the getter's default
};

const DWORD useDefault = 0;

struct numeric_getter {
    const char* valueName;
    DWORD (*get)();
    DWORD defaultValue;
};

void checkGetter(const test_service_key& key, const numeric_getter& getter, const getter_case* cases,
                 size_t count)
{
    for (size_t i = 0; i < count; i++) {
        const getter_case& c = cases[i];
        key.remove(getter.valueName);
        if (c.kind == asText) {
            key.putText(getter.valueName, c.text);
        } else if (c.kind == asDword) {
            key.putDword(getter.valueName, c.number);
        }
        DWORD expected = c.expected == useDefault ? getter.defaultValue : c.expected;
        DWORD actual = 0;
        std::string printed = printedBy([&] { actual = getter.get(); });
        EXPECT_EQ(expected, actual) << getter.valueName << " stored as \"" << (c.text ? c.text : "")
                                    << "\" (case " << i << ")";
        EXPECT_EQ("", printed) << "a missing or odd value is silent";
    }
}

TEST_F(SettingsStore, TimeoutsAreSecondsWithAMinuteMinimum)
{
    const std::string tooLong = "61" + std::string(300, '0');
    const getter_case cases[] = {
        {absent, NULL, 0, useDefault},
        {asText, "60", 0, 60000},
        {asText, "59", 0, useDefault},
        {asText, "0", 0, useDefault},
        {asText, "", 0, useDefault},
        {asText, "90s", 0, 90000},
        {asText, "abc", 0, useDefault},
        {asText, " 120", 0, 120000},
        // -5 s wraps to 2^32 - 5000 ms, which passes the minimum.
        {asText, "-5", 0, 4294962296u},
        {asText, "4294967", 0, 4294967000u},
        // 4294968 s wraps to 704 ms, below the minimum.
        {asText, "4294968", 0, useDefault},
        // Clamped to 2147483647 s, then wrapped.
        {asText, "99999999999", 0, 4294966296u},
        // Read as the text of its bytes 78 00 00 00, "x", which is 0 s.
        {asDword, NULL, 120, useDefault},
        // Longer than the getter's buffer: unreadable.
        {asText, tooLong.c_str(), 0, useDefault},
    };
    const numeric_getter getters[] = {
        {"StartTimeout", getStartTimeoutMs, 240000},
        {"StopTimeout", getStopTimeoutMs, 180000},
    };
    for (const numeric_getter& getter : getters) {
        checkGetter(key, getter, cases, sizeof(cases) / sizeof(cases[0]));
    }
}

TEST_F(SettingsStore, LogFileSizeAndRotationLimitHaveUnsignedMinimums)
{
    const getter_case sizeCases[] = {
        {absent, NULL, 0, useDefault},
        {asText, "150", 0, useDefault},
        {asText, "199", 0, useDefault},
        {asText, "200", 0, 200},
        {asText, "201kb", 0, 201},
        {asText, "abc", 0, useDefault},
        {asText, "-1", 0, 4294967295u},
        {asText, "99999999999", 0, 2147483647u},
        {asText, "-99999999999", 0, 2147483648u},
        {asDword, NULL, 5000, useDefault},
    };
    const getter_case limitCases[] = {
        {absent, NULL, 0, useDefault},
        {asText, "999", 0, useDefault},
        {asText, "0", 0, useDefault},
        {asText, "1000", 0, 1000},
        {asText, "5000", 0, 5000},
        {asText, "-1", 0, 4294967295u},
    };
    checkGetter(key, {"LogFileSize", getLogFileSizeKb, 200}, sizeCases,
                sizeof(sizeCases) / sizeof(sizeCases[0]));
    checkGetter(key, {"LogFileRotationLimit", getRotationLimit, 1000}, limitCases,
                sizeof(limitCases) / sizeof(limitCases[0]));
}

TEST_F(SettingsStore, CurrentOverwriteLogIsWrittenBackWhatItReturns)
{
    // Absent: 1, and 1 is now stored as a number.
    EXPECT_EQ(1u, getCurrentOverwriteLog());
    EXPECT_EQ(std::make_pair((DWORD)REG_DWORD, dword(1)), key.get("CurrentOverwriteLog"));

    key.putDword("CurrentOverwriteLog", 7);
    EXPECT_EQ(7u, getCurrentOverwriteLog());
    EXPECT_EQ(std::make_pair((DWORD)REG_DWORD, dword(7)), key.get("CurrentOverwriteLog"));

    // Too long for a number: unreadable, so 1 replaces it.
    unsigned long long wide = 9;
    key.put("CurrentOverwriteLog", REG_QWORD, &wide, sizeof(wide));
    EXPECT_EQ(1u, getCurrentOverwriteLog());
    EXPECT_EQ(std::make_pair((DWORD)REG_DWORD, dword(1)), key.get("CurrentOverwriteLog"));

    setCurrentOverwriteLog(12);
    EXPECT_EQ(std::make_pair((DWORD)REG_DWORD, dword(12)), key.get("CurrentOverwriteLog"));
    EXPECT_EQ(12u, getCurrentOverwriteLog());
}

// ---------------------------------------------------------------- accessors

TEST_F(SettingsStore, StringsAreStoredWithTheirTerminator)
{
    EXPECT_TRUE(setStringSetting("Probe", "hello"));
    EXPECT_EQ(std::make_pair((DWORD)REG_SZ, std::string("hello", 6)), key.get("Probe"));

    char buffer[16];
    DWORD size = sizeof(buffer);
    EXPECT_TRUE(getStringSetting("Probe", buffer, &size));
    EXPECT_STREQ("hello", buffer);
    EXPECT_EQ(6u, size);

    EXPECT_TRUE(setDwordSetting("Number", 0x12345678));
    EXPECT_EQ(std::make_pair((DWORD)REG_DWORD, dword(0x12345678)), key.get("Number"));
    DWORD number = 0;
    EXPECT_TRUE(getDwordSetting("Number", &number));
    EXPECT_EQ(0x12345678u, number);
}

// Every failed read leaves a terminated string inside the buffer.
TEST_F(SettingsStore, UnreadableStringsLeaveAnEmptyBuffer)
{
    key.putText("Long", "0123456789abcdef");            // 17 bytes with terminator
    key.put("Bare", REG_BINARY, "abc", 3);              // no terminator, room for one
    key.put("BareFull", REG_BINARY, "abcdefgh", 8);     // no terminator, no room
    const struct {
        const char* value;
        bool read;
        const char* text;
        DWORD size;
        DWORD error;
    } cases[] = {
        {"Missing", false, "", 8, ERROR_FILE_NOT_FOUND},
        {"Long", false, "", 8, ERROR_MORE_DATA},
        {"Bare", true, "abc", 4, 0},
        {"BareFull", false, "", 8, ERROR_MORE_DATA},
    };
    for (const auto& c : cases) {
        char buffer[9];
        memset(buffer, 'Z', sizeof(buffer));
        buffer[8] = '\0';
        DWORD size = 8;
        bool read = true;
        DWORD error = 0;
        std::string printed = printedBy([&] {
            read = getStringSetting(c.value, buffer, &size);
            error = GetLastError();
        });
        EXPECT_EQ(c.read, read) << c.value;
        EXPECT_STREQ(c.text, buffer) << c.value;
        if (c.read) {
            EXPECT_EQ(c.size, size) << c.value;
        } else {
            EXPECT_EQ(c.error, error) << c.value;
        }
        EXPECT_EQ("", printed) << "a missing value is silent: " << c.value;
    }
}

TEST_F(SettingsStore, UnreadableNumbersLeaveTheCallersDefault)
{
    unsigned long long wide = 9;
    key.put("Wide", REG_QWORD, &wide, sizeof(wide));
    for (const char* value : {"Missing", "Wide"}) {
        DWORD number = 77;
        std::string printed = printedBy([&] { EXPECT_FALSE(getDwordSetting(value, &number)); });
        EXPECT_EQ(77u, number) << value;
        EXPECT_EQ("", printed) << value;
    }
}

// ---------------------------------------------------------------- the key

TEST(SettingsKey, AMissingKeyIsPrintedAndGivesDefaults)
{
    resetServiceContext();
    strcpy(serviceContext.serviceName, uniqueServiceName().c_str());
    const std::string openFailed = "RegOpenKeyEx failed with error status 2\n";

    DWORD ms = 0;
    std::string printed = printedBy([&] { ms = getStartTimeoutMs(); });
    EXPECT_EQ(240000u, ms);
    expectFailureLines(printed, openFailed);

    bool stored = true;
    printed = printedBy([&] { stored = setStringSetting("StartTimeout", "90"); });
    EXPECT_FALSE(stored);
    expectFailureLines(printed, openFailed);

    // The read and the write-back both fail, and the write-back says so.
    DWORD number = 0;
    printed = printedBy([&] { number = getCurrentOverwriteLog(); });
    EXPECT_EQ(1u, number);
    size_t second = printed.find(openFailed, openFailed.size());
    ASSERT_NE(std::string::npos, second) << printed;
    EXPECT_NE(std::string::npos, printed.find("CurrentOverwriteLog failed with error 2\n", second))
        << printed;
}

// The key path is built in 260 bytes: a name of 225 characters fits (and is
// looked up), a longer one is refused, never cut.
TEST(SettingsKey, NamesThatDoNotFitOrAreEmptyAreRefused)
{
    const struct {
        std::string name;
        const char* firstLine;
    } cases[] = {
        {std::string(225, 'n'), "RegOpenKeyEx failed with error status 2\n"},
        {std::string(226, 'n'), "RegOpenKeyEx failed with error status 206\n"},
        {std::string(259, 'n'), "RegOpenKeyEx failed with error status 206\n"},
        // Empty would name the key of all services.
        {std::string(), "RegOpenKeyEx failed with error status 123\n"},
    };
    for (const auto& c : cases) {
        resetServiceContext();
        strcpy(serviceContext.serviceName, c.name.c_str());
        bool stored = true;
        std::string printed = printedBy([&] { stored = setStringSetting("OrvaProbeValue", "1"); });
        EXPECT_FALSE(stored) << c.name.size();
        expectFailureLines(printed, c.firstLine);
        EXPECT_EQ(std::string(c.name.c_str()), serviceContext.serviceName) << "the name is left alone";
    }
    HKEY services;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, servicesKeyPath, 0, KEY_QUERY_VALUE, &services));
    EXPECT_NE(ERROR_SUCCESS, RegQueryValueExA(services, "OrvaProbeValue", NULL, NULL, NULL, NULL));
    RegCloseKey(services);
}

// ---------------------------------------------------------------- the table

std::vector<std::vector<std::string>> invalidSettingEvents;

void recordInvalidSetting(WORD, DWORD id, WORD count, const char* const* strings)
{
    if (id == MSG_SETTING_INVALID) {
        invalidSettingEvents.emplace_back(strings, strings + count);
    }
}

class SettingsTable : public SettingsStore {
protected:
    void SetUp() override
    {
        SettingsStore::SetUp();
        resetSettingReports();
        invalidSettingEvents.clear();
        eventObserver = recordInvalidSetting;
    }
    void TearDown() override { eventObserver = NULL; }

    void store(const char* value, DWORD type, const char* text, DWORD number) const
    {
        key.remove(value);
        if (type == REG_SZ || type == REG_EXPAND_SZ) {
            key.put(value, type, text, (DWORD)strlen(text) + 1);
        } else if (type == REG_DWORD) {
            key.putDword(value, number);
        } else if (type == REG_QWORD) {
            unsigned long long wide = number;
            key.put(value, REG_QWORD, &wide, sizeof(wide));
        } else {
            key.put(value, type, &number, sizeof(number));
        }
    }
};

// Numbers as deployment tools write them: REG_DWORD, or the number as text.
// Text is read as the number it spells, never from its raw bytes ("0" would
// be 48); anything else unusable gives the default or the nearest limit and
// is reported.
TEST_F(SettingsTable, NumbersAreReadAsTheyAreMeantOrReported)
{
    const struct {
        setting_id setting;
        DWORD type;
        const char* text;
        DWORD number;
        DWORD expected;
        bool reported;
    } cases[] = {
        {settingNoRestart, REG_SZ, "0", 0, 0, false},
        {settingNoRestart, REG_SZ, "1", 0, 1, false},
        {settingNoRestart, REG_EXPAND_SZ, " 2 ", 0, 2, false},
        {settingNoRestart, REG_SZ, "yes", 0, 0, true},
        {settingNoRestart, REG_SZ, "-1", 0, 0, true},
        {settingNoRestart, REG_SZ, "", 0, 0, true},
        {settingRestartThrottle, REG_SZ, "30", 0, 30, false},
        {settingRestartThrottle, REG_SZ, "30s", 0, 0, true},
        {settingRestartThrottle, REG_DWORD, NULL, 86400001, 86400000, true},
        {settingHealthCheckInterval, REG_SZ, "5", 0, 5, false},
        {settingHealthCheckInterval, REG_DWORD, NULL, 4, 5, true},
        {settingHealthCheckTimeout, REG_SZ, "12345", 0, 3600, true},
        {settingHealthCheckTimeout, REG_DWORD, NULL, 2147484, 3600, true},
        {settingHealthCheckFailures, REG_SZ, "4294967296", 0, 3, true},
        {settingHealthCheckFailures, REG_DWORD, NULL, 0, 1, true},
        {settingKillProcessTree, REG_BINARY, NULL, 0, 1, true},
        {settingPreShutdown, REG_QWORD, NULL, 0, 1, true},
        // 0 is no value below a minimum: it turns the thread dumps off.
        {settingThreadDumpWait, REG_DWORD, NULL, 0, 0, false},
        {settingThreadDumpWait, REG_SZ, "10", 0, 10, false},
        {settingThreadDumpWait, REG_DWORD, NULL, 61, 60, true},
        {settingCurrentOverwriteLog, REG_SZ, "7", 0, 7, false},
        // The text settings keep their lenient reading, and their minimum
        // stands for the default (or the minimum) without a word; another
        // type is no longer read from its raw bytes, and is reported.
        {settingStartTimeout, REG_SZ, "59", 0, 240, false},
        {settingStartTimeout, REG_SZ, "90s", 0, 90, false},
        {settingStartTimeout, REG_DWORD, NULL, 120, 240, true},
        {settingLogFileSize, REG_SZ, "150", 0, 200, false},
        {settingLogFileSize, REG_DWORD, NULL, 5000, 200, true},
    };
    for (const auto& c : cases) {
        const char* name = settingRule(c.setting)->name;
        SCOPED_TRACE(testing::Message() << name << " as " << c.type << " \"" << (c.text ? c.text : "") << "\" "
                                        << c.number);
        store(name, c.type, c.text, c.number);
        resetSettingReports();
        invalidSettingEvents.clear();
        EXPECT_EQ(c.expected, numberSetting(c.setting));
        ASSERT_EQ(c.reported ? 1u : 0u, invalidSettingEvents.size());
        if (c.reported) {
            EXPECT_EQ(name, invalidSettingEvents[0][0]);
            EXPECT_EQ(key.name, invalidSettingEvents[0][1]);
        }
        key.remove(name);
    }
}

// Time settings go to every wait in 64-bit milliseconds.
TEST_F(SettingsTable, TimesAreMillisecondsInSixtyFourBits)
{
    key.putDword("HealthCheckTimeout", 3600);
    EXPECT_EQ(3600000ull, millisecondsSetting(settingHealthCheckTimeout));
    key.putDword("RestartThrottle", 86400000);
    EXPECT_EQ(86400000ull, millisecondsSetting(settingRestartThrottle));
    EXPECT_EQ(30000ull, millisecondsSetting(settingHealthCheckInterval)) << "absent: the default";
    key.putText("StartTimeout", "-5");
    EXPECT_EQ(4294962296ull, millisecondsSetting(settingStartTimeout)) << "the designed 32-bit wrap";
}

// Read at every use, by every thread: a bad value is reported once, and
// again only once it has been corrected in between.
TEST_F(SettingsTable, ABadValueIsReportedOnceUntilCorrected)
{
    key.putText("HealthCheckFailures", "many");
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(3u, numberSetting(settingHealthCheckFailures));
    }
    EXPECT_EQ(1u, invalidSettingEvents.size());
    key.putText("HealthCheckFailures", "4");
    EXPECT_EQ(4u, numberSetting(settingHealthCheckFailures));
    key.putDword("HealthCheckFailures", 0);
    EXPECT_EQ(1u, numberSetting(settingHealthCheckFailures));
    EXPECT_EQ(1u, numberSetting(settingHealthCheckFailures));
    ASSERT_EQ(2u, invalidSettingEvents.size());
    EXPECT_EQ((std::vector<std::string>{"HealthCheckFailures", key.name, "0 is below the least value, 1", "1"}),
              invalidSettingEvents[1]);
}

// Text settings take text only: a value of another type is absent, and
// reported, rather than read as the characters of its bytes.
TEST_F(SettingsTable, TextOfAnotherTypeIsAbsent)
{
    char buffer[MAX_PATH];
    key.putDword("OrvaServer", 0x6e69616d);  // the bytes of "main"
    EXPECT_FALSE(textSetting(settingOrvaServer, buffer, sizeof(buffer)));
    EXPECT_STREQ("", buffer);
    ASSERT_EQ(1u, invalidSettingEvents.size());
    EXPECT_EQ("it is REG_DWORD, not REG_SZ", invalidSettingEvents[0][2]);
    key.put("OrvaServer", REG_EXPAND_SZ, "main", 5);
    EXPECT_TRUE(textSetting(settingOrvaServer, buffer, sizeof(buffer)));
    EXPECT_STREQ("main", buffer);
    key.putText("OrvaServer", std::string(300, 'n').c_str());
    EXPECT_FALSE(textSetting(settingOrvaServer, buffer, sizeof(buffer)));
    EXPECT_EQ((DWORD)ERROR_MORE_DATA, GetLastError()) << "too long is told apart from absent";
}

// The Credentials key's guard at a start: what the list lacks of SYSTEM
// and the Administrators in full (and, at a start of the service, of its
// own account reading) is added, an administrator's own grants stay, and
// nothing inherited from the service's key (which every user reads) does.
class CredentialsGuard : public SettingsStore {
protected:
    std::string path() const { return key.path + "\\Credentials"; }
    void makeKey(const char* sddl)
    {
        PSECURITY_DESCRIPTOR descriptor = NULL;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor, NULL));
        HKEY made;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, path().c_str(), 0, NULL, 0,
                                                 WRITE_DAC | READ_CONTROL, NULL, &made, NULL));
        EXPECT_EQ(ERROR_SUCCESS,
                  RegSetKeySecurity(made, DACL_SECURITY_INFORMATION, descriptor));
        RegCloseKey(made);
        LocalFree(descriptor);
    }
    std::string accessList() const
    {
        HKEY guarded;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path().c_str(), 0, READ_CONTROL, &guarded) != ERROR_SUCCESS) {
            return "(no key)";
        }
        char descriptor[1024];
        DWORD size = sizeof(descriptor);
        LONG result = RegGetKeySecurity(guarded, DACL_SECURITY_INFORMATION, descriptor, &size);
        RegCloseKey(guarded);
        char* text = NULL;
        if (result != ERROR_SUCCESS || !ConvertSecurityDescriptorToStringSecurityDescriptorA(
                                           descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, NULL)) {
            return "(unreadable)";
        }
        std::string list = text;
        LocalFree(text);
        return list;
    }
};

TEST_F(CredentialsGuard, CompletesTheListAndKeepsAnAdministratorsGrants)
{
    char own[256] = "";
    ASSERT_TRUE(ownAccountSidText(own, sizeof(own))) << "the test runs as an account of its own";
    const std::string ownRead = std::string("(A;OICI;KR;;;") + own + ")";
    const struct {
        const char* what;
        bool service;  // a start of the service, not -console
        const char* before;
        std::string after;
    } rows[] = {
        {"as -install made it", false, "D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)", "D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)"},
        {"an administrator's grant for a service account stays", false,
         "D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)(A;OICI;KA;;;NS)",
         "D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)(A;OICI;KA;;;NS)"},
        {"made by hand: inherited entries go, the missing come", false,
         "D:AI(A;ID;KR;;;BU)(A;OICIID;KA;;;SY)(A;OICIID;KA;;;BA)", "D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)"},
        {"a refusal stays first", false, "D:P(D;;KA;;;AN)(A;OICI;KA;;;BA)",
         "D:P(D;;KA;;;AN)(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)"},
        {"at a start of the service its own account reads", true, "D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)",
         "D:P" + ownRead + "(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, path().c_str());
        makeKey(row.before);
        serviceContext.consoleMode = row.service ? 0 : 1;
        const char* failedCall = "none";
        EXPECT_TRUE(protectCredentialsKey(false, &failedCall)) << failedCall;
        EXPECT_EQ(row.after, accessList());
    }
    serviceContext.consoleMode = 0;
}

// An account that may read the key but not change its list (no
// administrator): a complete list is used silently; one that lacks what the
// guard would add is said, with the refused open; a key it cannot even
// open is said the same way. The fault seam plays Windows' refusals.
TEST_F(CredentialsGuard, AnAccountThatMayNotChangeTheListSaysWhy)
{
    installWin32Faults();
    const struct {
        const char* what;
        call_fault* fault;
        const char* before;
        bool guarded;
    } rows[] = {
        {"complete, read only", &credentialsWriteDacFault, "D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)", true},
        {"lacking SYSTEM, read only", &credentialsWriteDacFault, "D:P(A;OICI;KA;;;BA)", false},
        {"not readable at all", &credentialsOpenFault, "D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)", false},
    };
    serviceContext.consoleMode = 1;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, path().c_str());
        makeKey(row.before);
        armFault(row.fault, 1, 1000, ERROR_ACCESS_DENIED);
        const char* failedCall = "none";
        bool guarded = false;
        DWORD error = 0;
        std::string printed = printedBy([&] {
            guarded = protectCredentialsKey(false, &failedCall);
            error = GetLastError();
        });
        EXPECT_EQ("", printed);
        EXPECT_EQ(row.guarded, guarded);
        if (!row.guarded) {
            EXPECT_STREQ("RegOpenKeyEx", failedCall);
            EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, error);
        }
        armFault(row.fault, 0, 0, 0);
        EXPECT_EQ(row.before, accessList()) << "left as it stands";
    }
    serviceContext.consoleMode = 0;
    clearWin32Faults();
}

}  // namespace
