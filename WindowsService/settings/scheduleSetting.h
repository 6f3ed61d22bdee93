#pragma once
// A time setting (LogRotateAt, RestartAt) as its user keeps it: read again
// now and then, and when its value has changed, parsed and its clock started
// afresh, so that nothing before the change is caught up.

#include "settingsTable.h"
#include "timeSchedule.h"

struct schedule_setting {
    bool read;               // read once: a value like the last one changes nothing
    char text[256];          // the value as last read ("(too long)" for one that was)
    time_schedule schedule;  // its times; none when it cannot be used
    schedule_clock clock;
};

// Reads the setting id again. A changed value (or the first one) is parsed
// (weekdaysAllowed as parseTimeSchedule takes it) and starts the clock now.
// True when that value cannot be used: problem says why (the setting then
// has no times), for the caller to report once per value.
bool rereadScheduleSetting(schedule_setting* setting, setting_id id, bool weekdaysAllowed, char* problem,
                           size_t problemSize);
