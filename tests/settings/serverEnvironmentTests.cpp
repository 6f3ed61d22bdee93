// The server's environment: the Environment setting laid over the
// controller's own, as a block CreateProcessA takes.

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "multiString.h"
#include "settings/serverEnvironment.h"

namespace {

std::vector<std::string> strings(const char* text)
{
    std::vector<std::string> result;
    for (const char* p = text; *p != '\0'; p += strlen(p) + 1) {
        result.push_back(p);
    }
    return result;
}

const std::string inherited = multiString({"=C:=C:\\srv", "Path=C:\\Windows", "TEMP=C:\\Temp", "windir=C:\\Windows"});

TEST(ServerEnvironment, SettingsAreLaidOverTheInheritedOnesInOrder)
{
    struct {
        std::vector<std::string> settings;
        std::vector<std::string> expected;
    } rows[] = {
        // Added, sorted by name without regard to case.
        {{"JAVA_HOME=C:\\jdk"}, {"=C:=C:\\srv", "JAVA_HOME=C:\\jdk", "Path=C:\\Windows", "TEMP=C:\\Temp",
                                 "windir=C:\\Windows"}},
        // Replaced whatever the case of the name; the new spelling is kept.
        {{"temp=D:\\t"}, {"=C:=C:\\srv", "Path=C:\\Windows", "temp=D:\\t", "windir=C:\\Windows"}},
        // Expanded against what is set so far, in order.
        {{"PATH=%PATH%;C:\\extra", "A=%path%|%TEMP%"},
         {"=C:=C:\\srv", "A=C:\\Windows;C:\\extra|C:\\Temp", "PATH=C:\\Windows;C:\\extra", "TEMP=C:\\Temp",
          "windir=C:\\Windows"}},
        // Unknown references and lone percent signs stay as they are; values may hold "=".
        {{"X=%NOPE%;50%;%%", "Y=a=b"},
         {"=C:=C:\\srv", "Path=C:\\Windows", "TEMP=C:\\Temp", "windir=C:\\Windows", "X=%NOPE%;50%;%%", "Y=a=b"}},
        // An empty value is a value.
        {{"TEMP="}, {"=C:=C:\\srv", "Path=C:\\Windows", "TEMP=", "windir=C:\\Windows"}},
    };
    for (const auto& row : rows) {
        std::string settings = multiString(row.settings);
        environment_block built;
        const char* offending = "x";
        ASSERT_EQ(environmentUsable, buildEnvironmentBlock(inherited.c_str(), settings.data(),
                                                           (DWORD)settings.size(), &built, &offending));
        EXPECT_EQ(nullptr, offending);
        EXPECT_EQ(row.expected, strings(built.text)) << row.settings[0];
        EXPECT_EQ(multiString(row.expected).size(), built.size);
    }
}

TEST(ServerEnvironment, BadStringsAndOversizeAreRefusedWhole)
{
    struct {
        std::vector<std::string> settings;
        environment_fault fault;
        const char* offending;
    } rows[] = {
        {{"A=1", "NOEQUALS"}, environmentNoName, "NOEQUALS"},
        {{"=value"}, environmentNoName, "=value"},
        // The block would pass 64 KiB.
        {{"A=" + std::string(40000, 'a'), "B=%A%"}, environmentTooLarge, "B=%A%"},
    };
    for (const auto& row : rows) {
        std::string settings = multiString(row.settings);
        environment_block built;
        const char* offending = NULL;
        EXPECT_EQ(row.fault, buildEnvironmentBlock(inherited.c_str(), settings.data(), (DWORD)settings.size(),
                                                   &built, &offending));
        ASSERT_NE(nullptr, offending);
        EXPECT_STREQ(row.offending, offending);
        EXPECT_EQ(0u, built.size) << "nothing half built";
    }
}

}  // namespace
