#include "scheduleSetting.h"

#include <string.h>

#include "platform/textBuffers.h"

bool rereadScheduleSetting(schedule_setting* setting, setting_id id, bool weekdaysAllowed, char* problem,
                           size_t problemSize)
{
    char text[sizeof(setting->text)];
    bool present = textSetting(id, text, sizeof(text));
    bool tooLong = !present && GetLastError() == ERROR_MORE_DATA;
    if (!present) {
        text[0] = '\0';
    }
    if (tooLong) {
        copyText(text, sizeof(text), "(too long)");
    }
    if (setting->read && strcmp(text, setting->text) == 0) {
        return false;
    }
    copyText(setting->text, sizeof(setting->text), text);
    setting->read = true;
    bool usable = !tooLong && parseTimeSchedule(text, weekdaysAllowed, &setting->schedule, problem, problemSize);
    if (tooLong) {
        formatText(problem, problemSize, "it is longer than %u characters", (unsigned)(sizeof(text) - 1));
        setting->schedule.count = 0;
    }
    startScheduleClock(&setting->clock, &setting->schedule, localMinuteNow());
    return !usable;
}
