// settingrules.exe: the program's own table of settings, one row a line,
// fields separated by TAB characters, for the tests that hold what the
// commands print against it:
//   <name> <subkey or -> <kind> <default> <minimum> <maximum> <unit> <secret 0/1> <written by>
// kind: text, text number, number, list; written by: administrator,
// command, service.

#include <stdio.h>

#include "settings/settingsTable.h"

int main()
{
    static const char* const kinds[] = {"text", "text number", "number", "list"};
    static const char* const writers[] = {"administrator", "command", "service"};
    for (int i = 0; i < settingCount; i++) {
        const setting_rule* rule = settingRule((setting_id)i);
        printf("%s\t%s\t%s\t%lu\t%lu\t%lu\t%s\t%d\t%s\n", rule->name, rule->subkey != NULL ? rule->subkey : "-",
               kinds[rule->kind], (unsigned long)rule->defaultValue, (unsigned long)rule->minimum,
               (unsigned long)rule->maximum, rule->unit, rule->secret != secretNone ? 1 : 0, writers[rule->writer]);
    }
    return 0;
}
