// The administrator's view of the settings and the values -set stores,
// against Wine's registry and the service's own getters: whatever -set
// accepts the service reads as it stands, whatever it refuses the service
// would report, and a secret never shows.

#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "testService.h"
#include "platform/eventLog.h"
#include "platform/serviceContext.h"
#include "settings/serverEnvironment.h"
#include "settings/settingValues.h"
#include "settings/settingsTable.h"

namespace {

int invalidReports = 0;

void countInvalidSettings(WORD, DWORD id, WORD, const char* const*)
{
    if (id == MSG_SETTING_INVALID) {
        invalidReports++;
    }
}

class SettingValues : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetServiceContext();
        strcpy(serviceContext.serviceName, key.name.c_str());
        resetSettingReports();
        invalidReports = 0;
        eventObserver = countInvalidSettings;
    }
    void TearDown() override { eventObserver = NULL; }

    // -set's value for the words, stored when it is accepted.
    bool set(setting_id id, std::vector<std::string> words, std::string* problem = NULL)
    {
        std::vector<char*> pointers;
        for (std::string& word : words) {
            pointers.push_back(&word[0]);
        }
        setting_value value;
        char text[256];
        bool accepted = encodeSettingValue(id, pointers.data(), (int)pointers.size(), &value, text, sizeof(text));
        if (problem != NULL) {
            *problem = text;
        }
        if (accepted) {
            EXPECT_TRUE(storeSettingValue(id, &value));
            releaseSettingValue(&value);
        }
        return accepted;
    }

    test_service_key key{"orvavalues"};
};

// Every number of the table, at and beyond its limits and as text that is
// no number: -set accepts exactly what the service, finding the same word
// stored as text, reads without a report, and stores it as the number.
TEST_F(SettingValues, SetAcceptsExactlyWhatTheServiceReadsAsItStands)
{
    for (int i = 0; i < settingCount; i++) {
        setting_id id = (setting_id)i;
        const setting_rule* rule = settingRule(id);
        if (rule->kind != kindNumber || rule->writer == writtenByService) {
            continue;
        }
        std::vector<std::string> words = {"abc", "30s", "-1", " 7 ", "", "4294967296", "0x10"};
        for (unsigned long long n : {(unsigned long long)rule->minimum, (unsigned long long)rule->minimum - 1,
                                     (unsigned long long)rule->maximum, (unsigned long long)rule->maximum + 1,
                                     (unsigned long long)rule->defaultValue}) {
            if (n <= MAXDWORD) {
                words.push_back(std::to_string(n));
            }
        }
        for (const std::string& word : words) {
            SCOPED_TRACE(std::string(rule->name) + " \"" + word + "\"");
            key.remove(rule->name);
            resetSettingReports();
            invalidReports = 0;
            bool accepted = set(id, {word});
            DWORD number = strtoul(word.c_str(), NULL, 10);
            EXPECT_EQ(accepted ? (DWORD)REG_DWORD : 0u, key.get(rule->name).first) << "the table's type, or nothing";
            if (accepted) {
                EXPECT_EQ(number, numberSetting(id));
                EXPECT_EQ(0, invalidReports);
            }

            key.putText(rule->name, word);
            resetSettingReports();
            invalidReports = 0;
            DWORD read = numberSetting(id);
            EXPECT_EQ(accepted, invalidReports == 0) << "the service reads the word as text";
            if (accepted) {
                EXPECT_EQ(number, read);
            }
        }
        key.remove(rule->name);
    }
}

// Texts up to the most the service reads whole, and lists by the
// environment's own rules.
TEST_F(SettingValues, TextsAndListsAreJudgedAsTheyAreRead)
{
    for (int i = 0; i < settingCount; i++) {
        setting_id id = (setting_id)i;
        const setting_rule* rule = settingRule(id);
        if (rule->kind != kindText) {
            continue;
        }
        SCOPED_TRACE(rule->name);
        std::string longest(rule->capacity - 1, 'x');
        std::vector<char> buffer(rule->capacity);
        ASSERT_TRUE(set(id, {longest}));
        EXPECT_TRUE(textSetting(id, buffer.data(), rule->capacity));
        EXPECT_EQ(longest, buffer.data());
        std::string problem;
        EXPECT_FALSE(set(id, {longest + "x"}, &problem));
        EXPECT_EQ("it is longer than " + std::to_string(rule->capacity - 1) + " characters", problem);
        EXPECT_FALSE(set(id, {"a", "b"})) << "one word";
    }

    std::string problem;
    ASSERT_TRUE(set(settingEnvironment, {"A=1", "B=%A%x"}));
    auto stored = key.get("Environment");
    EXPECT_EQ((DWORD)REG_MULTI_SZ, stored.first);
    EXPECT_EQ(std::string("A=1\0B=%A%x\0\0", 12), stored.second);
    environment_block block;
    bool refused = false;
    EXPECT_TRUE(makeServerEnvironment(&block, &refused));
    EXPECT_FALSE(refused);

    EXPECT_FALSE(set(settingEnvironment, {"A=1", "noequals"}, &problem));
    EXPECT_EQ("a string is not of the form NAME=VALUE (\"noequals\")", problem);
    EXPECT_FALSE(set(settingEnvironment, {"=x"}));
    EXPECT_FALSE(set(settingEnvironment, {"A=1", ""}, &problem)) << "an empty string would end the list";
    EXPECT_EQ(std::string("A=1\0B=%A%x\0\0", 12), key.get("Environment").second) << "the refused ones left nothing";

    // A rule the service would skip is refused, with the first one named.
    ASSERT_TRUE(set(settingOutputTriggers, {"err|java.lang.OutOfMemoryError|event,dump,restart|300", "any|Deadlock|event|60"}));
    EXPECT_FALSE(set(settingOutputTriggers, {"err|OutOfMemoryError|event,restart,stop|300", "out|x|y", "any|ok|event|5"},
                     &problem));
    EXPECT_EQ("the string \"err|OutOfMemoryError|event,restart,stop|300\" is no rule: it lists both restart and stop, "
              "and 1 more strings are left out",
              problem);
    EXPECT_EQ(std::string("err|java.lang.OutOfMemoryError|event,dump,restart|300\0any|Deadlock|event|60\0\0", 77),
              key.get("OutputTriggers").second);
}

struct viewed {
    setting_source source;
    DWORD number;
    std::string text;  // the value in force; a list's strings joined by '|'
    bool hasText;
    std::string problem;
    std::string stored;
};

viewed view(setting_id id)
{
    setting_view v;
    EXPECT_TRUE(viewSetting(id, &v));
    viewed result = {v.source, v.number, "", v.text != NULL, v.problem,
                     v.stored != NULL ? std::string(v.stored, v.storedSize) : ""};
    if (v.text != NULL && settingRule(id)->kind == kindTextList) {
        for (const char* p = v.text; *p != '\0'; p += strlen(p) + 1) {
            result.text += (result.text.empty() ? "" : "|") + std::string(p);
        }
    } else if (v.text != NULL) {
        result.text = v.text;
    }
    releaseSettingView(&v);
    return result;
}

// What -show tells of each kind: the value in force, where it comes from,
// and what is wrong with a value the service cannot use.
TEST_F(SettingValues, TheViewIsWhatTheServiceUses)
{
    viewed absent = view(settingStartTimeout);
    EXPECT_EQ(sourceDefault, absent.source);
    EXPECT_EQ(240u, absent.number);

    key.putText("StartTimeout", "90s");
    EXPECT_EQ(sourceRegistry, view(settingStartTimeout).source);
    EXPECT_EQ(90u, view(settingStartTimeout).number);
    key.putText("StartTimeout", "0");
    EXPECT_EQ(sourceDefault, view(settingStartTimeout).source) << "what -starttimeout stores for the default";

    key.putDword("StopTimeout", 120);
    viewed wrongType = view(settingStopTimeout);
    EXPECT_EQ(sourceInvalid, wrongType.source);
    EXPECT_EQ(180u, wrongType.number);
    EXPECT_EQ("it is REG_DWORD, not REG_SZ", wrongType.problem);
    EXPECT_EQ(180u, (DWORD)(millisecondsSetting(settingStopTimeout) / 1000)) << "and the service agrees";

    key.putDword("HealthCheckInterval", 2);
    viewed belowMinimum = view(settingHealthCheckInterval);
    EXPECT_EQ(sourceInvalid, belowMinimum.source);
    EXPECT_EQ(5u, belowMinimum.number);
    EXPECT_EQ("2 is below the least value, 5", belowMinimum.problem);

    EXPECT_EQ("{orva.rootdir}\\logs\\{orva.server.name}-out.log", view(settingSystemOut).text);
    key.putDword("OrvaServer", 7);
    EXPECT_EQ(sourceInvalid, view(settingOrvaServer).source);
    EXPECT_FALSE(view(settingOrvaServer).hasText);

    key.put("Environment", REG_SZ, "A=1", 4);
    EXPECT_EQ(sourceInvalid, view(settingEnvironment).source);
    EXPECT_EQ("it is REG_SZ, not REG_MULTI_SZ", view(settingEnvironment).problem);
    key.put("Environment", REG_MULTI_SZ, "A=1\0B=2\0", 9);
    EXPECT_EQ("A=1|B=2", view(settingEnvironment).text);

    key.put("OutputTriggers", REG_MULTI_SZ, "any|ok|event|5\0err|x|event|0\0", 31);
    viewed badRule = view(settingOutputTriggers);
    EXPECT_EQ(sourceInvalid, badRule.source);
    EXPECT_EQ("the string \"err|x|event|0\" is no rule: its cooldown is not a number of seconds from 1 to 86400",
              badRule.problem);
}

// Neither -show nor -get nor -set's confirmation ever holds a secret: the
// credentials whole, whatever their type, and the credential words of
// Parameters.
TEST_F(SettingValues, SecretsNeverShow)
{
    ASSERT_TRUE(set(settingStopPassword, {"hunter2"}));
    ASSERT_TRUE(set(settingStopUserName, {"operator7"}));
    auto stored = key.get("Credentials\\Password");
    EXPECT_EQ("hunter2", std::string(stored.second.c_str())) << "stored as it is";
    viewed password = view(settingStopPassword);
    EXPECT_EQ(sourceRegistry, password.source);
    EXPECT_EQ(secretMask, password.text);
    EXPECT_EQ(std::string(secretMask, sizeof(secretMask)), password.stored);
    EXPECT_EQ(secretMask, view(settingStopUserName).text);

    key.put("Credentials\\Password", REG_BINARY, "hunter2", 7);
    EXPECT_EQ(std::string::npos, view(settingStopPassword).stored.find("hunter")) << "of another type too";

    key.putText("Parameters", "-config\tx\t-password\thunter2\t-username\tops\t-password");
    viewed parameters = view(settingParameters);
    EXPECT_EQ("-config\tx\t-password\t********\t-username\t********\t-password", parameters.text);
    EXPECT_EQ(std::string::npos, parameters.stored.find("hunter2"));

    char* shown = shownText(settingParameters, "-password\thunter2\t-other");
    EXPECT_STREQ("-password\t********\t-other", shown);
    free(shown);
    shown = shownText(settingStopPassword, "hunter2");
    EXPECT_STREQ(secretMask, shown);
    free(shown);
}

// A stored value of the guarded subkey goes there, the subkey made guarded
// first; -unset takes any value away, and says when there was none.
TEST_F(SettingValues, CredentialsGoIntoTheGuardedSubkeyAndUnsetRemoves)
{
    ASSERT_TRUE(set(settingStopPassword, {"p"}));
    EXPECT_EQ((DWORD)REG_SZ, key.get("Credentials\\Password").first);
    EXPECT_EQ(0u, key.get("Password").first) << "not in the service's key itself";
    EXPECT_TRUE(removeSettingValue(settingStopPassword));
    EXPECT_FALSE(removeSettingValue(settingStopPassword));
    EXPECT_EQ((DWORD)ERROR_FILE_NOT_FOUND, GetLastError());
    EXPECT_EQ(sourceDefault, view(settingStopPassword).source);
}

}  // namespace
