// The table of registry values in docs/operators-guide.md (3.1) is what
// administrators set by: each row must say what the program's own table of
// settings does, and every setting must have its row.

#include <gtest/gtest.h>

#include <windows.h>

#include <stdlib.h>

#include <set>
#include <string>

#include "guideTables.h"
#include "settings/settingsTable.h"

namespace {

const char* const guidePath = ORVA_GUIDE_PATH;
const char* const tableHeader =
    "| Value | Type | Unit | Default (when absent) | Minimum | Maximum | Written by | Used |";

// A value as the guide names it: a subkey's value after the subkey.
std::string documentedName(const setting_rule& rule)
{
    return rule.subkey != NULL ? std::string(rule.subkey) + "\\" + rule.name : std::string(rule.name);
}

// The first decimal number of a cell, or -1 for one that starts with none.
long long leadingNumber(const std::string& cell)
{
    if (cell.empty() || cell[0] < '0' || cell[0] > '9') {
        return -1;
    }
    return strtoll(cell.c_str(), NULL, 10);
}

// What a limit's cell must say: "none", or the number first.
void expectLimit(const std::string& cell, DWORD value, bool none, const char* what, int line)
{
    if (none) {
        EXPECT_EQ("none", cell) << what << ", line " << line;
    } else {
        EXPECT_EQ((long long)value, leadingNumber(cell)) << what << ", line " << line;
    }
}

TEST(SettingsTableInTheGuide, EveryRowIsTheProgramsRule)
{
    std::string problem;
    std::vector<guide_row> rows = readGuideTable(guidePath, tableHeader, &problem);
    ASSERT_TRUE(problem.empty()) << problem;
    std::set<std::string> documented;
    for (const guide_row& row : rows) {
        const std::vector<std::string>& c = row.cells;
        ASSERT_EQ(8u, c.size()) << "line " << row.line;
        ASSERT_TRUE(c[0].size() > 2 && c[0].front() == '`' && c[0].back() == '`') << "line " << row.line;
        std::string name = c[0].substr(1, c[0].size() - 2);
        documented.insert(name);
        const setting_rule* rule = NULL;
        for (const setting_rule& candidate : settingRules) {
            if (name == documentedName(candidate)) {
                rule = &candidate;
            }
        }
        ASSERT_NE(nullptr, rule) << name << " is in the guide, not in the program (line " << row.line << ")";
        SCOPED_TRACE(name);

        const char* type = rule->kind == kindNumber     ? "REG_DWORD"
                           : rule->kind == kindTextList ? "REG_MULTI_SZ"
                                                        : "REG_SZ";
        EXPECT_EQ(0u, c[1].find(type)) << c[1];
        EXPECT_EQ(rule->kind == kindTextNumber, c[1].find("decimal text") != std::string::npos) << c[1];
        EXPECT_EQ(rule->unit, c[2]);
        bool numeric = rule->kind == kindNumber || rule->kind == kindTextNumber;
        if (numeric) {
            EXPECT_EQ((long long)rule->defaultValue, leadingNumber(c[3])) << "default, line " << row.line;
        }
        if (rule->defaultText != NULL) {
            EXPECT_NE(std::string::npos, c[3].find(std::string("`") + rule->defaultText + "`")) << c[3];
        }
        bool unlimited = !numeric || (rule->minimum == 0 && rule->maximum == MAXDWORD);
        expectLimit(c[4], rule->minimum, unlimited || rule->minimum == 0, "minimum", row.line);
        expectLimit(c[5], rule->maximum, unlimited || rule->maximum == MAXDWORD, "maximum", row.line);
        switch (rule->writer) {
        case writtenByCommand:
            EXPECT_EQ(0u, c[6].find("`orvasvc -")) << c[6];
            break;
        case writtenByService:
            EXPECT_EQ(0u, c[6].find("the service itself")) << c[6];
            break;
        case writtenByAdministrator:
            EXPECT_NE(std::string::npos, c[6].find("administrator")) << c[6];
            break;
        }
    }
    for (const setting_rule& rule : settingRules) {
        EXPECT_EQ(1u, documented.count(documentedName(rule))) << documentedName(rule)
                                                                << " is in the program, not in the guide";
    }
}

}  // namespace
