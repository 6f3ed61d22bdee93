#pragma once
// Times of day a setting names ("HH:MM" every day, "Sun HH:MM" once a week,
// a comma-separated list of them), and when the next of them is due by the
// local clock. One clock for every such setting, so all of them follow the
// same rules when the clock changes:
//  - a time the clock skips (daylight saving begins) is due once, at the
//    first moment after it;
//  - a time the clock passes twice (daylight saving ends, or the clock is
//    set back) is due once: a time is due only when it comes after the
//    last one that was due;
//  - times that passed before the clock started (the service was stopped)
//    are not caught up, and a clock that jumps forward over several times
//    makes one of them due, not each.
// Local times are counted in minutes since 1601 as the local clock shows
// them, so the rules above hold whatever the time zone does.

#include <windows.h>

#include <stddef.h>

const int scheduleMaxTimes = 32;

// One time of a schedule: a minute of the day, every day or on one weekday.
struct schedule_time {
    int weekday;      // -1: every day; 0 Sunday ... 6 Saturday
    int minuteOfDay;  // 0 ... 1439
};

struct time_schedule {
    int count;  // 0: no times (the setting is off)
    schedule_time times[scheduleMaxTimes];
};

// A minute of the local clock, counted from 1601-01-01 00:00 local time.
typedef ULONGLONG local_minute;

// Reads text: times "H:MM" or "HH:MM" (hours 0-23), each with a weekday
// first ("Sun 03:00"; Sun Mon Tue Wed Thu Fri Sat, any case) when
// weekdaysAllowed, separated by commas, spaces around them allowed. Empty
// text is a schedule without times. False when any part is wrong, with
// what is wrong in problem (and no times in *schedule).
bool parseTimeSchedule(const char* text, bool weekdaysAllowed, time_schedule* schedule, char* problem,
                       size_t problemSize);

// The clock of one schedule: the time last due.
struct schedule_clock {
    local_minute lastDue;  // 0: no time has been due yet
};

// The minute a local SYSTEMTIME falls in; the local clock's minute now.
local_minute localMinuteOf(const SYSTEMTIME* local);
local_minute localMinuteNow();

// The latest time of the schedule at or before now; 0 when it has none.
local_minute latestScheduledAtOrBefore(const time_schedule* schedule, local_minute now);

// Starts the clock at now: what was due before is not caught up.
void startScheduleClock(schedule_clock* clock, const time_schedule* schedule, local_minute now);

// True when a time of the schedule after the last one due has come by now;
// it becomes the last one due (one, however many passed).
bool scheduleDue(schedule_clock* clock, const time_schedule* schedule, local_minute now);

// How long until the next time of the schedule, from a local time now
// (seconds and milliseconds count), at most capMs: the clock may change
// meanwhile, so whoever waits looks again at least every capMs.
DWORD msUntilNextScheduled(const time_schedule* schedule, const SYSTEMTIME* now, DWORD capMs);

// A clock set back by more than this (longer than a week, the longest
// period of a schedule) starts afresh from the time it now shows: it would
// otherwise wait for the time it left to come round again.
const local_minute scheduleSetBackLimitMinutes = 8 * 24 * 60;
