#include "timeSchedule.h"

#include <ctype.h>
#include <string.h>

#include "platform/textBuffers.h"

static const local_minute minutesPerDay = 24 * 60;
static const char* const weekdayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

static const char* skipSpaces(const char* p)
{
    while (*p == ' ' || *p == '\t') {
        p++;
    }
    return p;
}

// A weekday name at p: its number and the text after it, or -1.
static int readWeekday(const char* p, const char** after)
{
    for (int day = 0; day < 7; day++) {
        if (_strnicmp(p, weekdayNames[day], 3) == 0 && !isalpha((unsigned char)p[3])) {
            *after = p + 3;
            return day;
        }
    }
    return -1;
}

// "H:MM" or "HH:MM" at p: the minute of the day and the text after it, or -1.
static int readTimeOfDay(const char* p, const char** after)
{
    int hours = 0;
    int digits = 0;
    while (isdigit((unsigned char)*p) && digits < 2) {
        hours = hours * 10 + (*p++ - '0');
        digits++;
    }
    if (digits == 0 || *p != ':' || !isdigit((unsigned char)p[1]) || !isdigit((unsigned char)p[2]) ||
        isdigit((unsigned char)p[3])) {
        return -1;
    }
    int minutes = (p[1] - '0') * 10 + (p[2] - '0');
    if (hours > 23 || minutes > 59) {
        return -1;
    }
    *after = p + 3;
    return hours * 60 + minutes;
}

// One entry of the list at p, up to a comma or the end.
static bool readEntry(const char* p, bool weekdaysAllowed, schedule_time* time, const char** after)
{
    p = skipSpaces(p);
    time->weekday = -1;
    if (isalpha((unsigned char)*p)) {
        const char* rest = NULL;
        time->weekday = weekdaysAllowed ? readWeekday(p, &rest) : -1;
        if (time->weekday < 0 || (*rest != ' ' && *rest != '\t')) {
            return false;
        }
        p = skipSpaces(rest);
    }
    time->minuteOfDay = readTimeOfDay(p, &p);
    if (time->minuteOfDay < 0) {
        return false;
    }
    p = skipSpaces(p);
    if (*p != ',' && *p != '\0') {
        return false;
    }
    *after = p;
    return true;
}

bool parseTimeSchedule(const char* text, bool weekdaysAllowed, time_schedule* schedule, char* problem,
                       size_t problemSize)
{
    schedule->count = 0;
    problem[0] = '\0';
    const char* p = skipSpaces(text);
    if (*p == '\0') {
        return true;
    }
    for (;;) {
        const char* start = skipSpaces(p);
        schedule_time time;
        const char* after = NULL;
        if (!readEntry(start, weekdaysAllowed, &time, &after)) {
            size_t length = strcspn(start, ",");
            formatText(problem, problemSize, "\"%.*s\" is not a time %s", (int)(length < 40 ? length : 40), start,
                       weekdaysAllowed ? "(HH:MM, or a weekday and HH:MM such as Sun 03:00)" : "(HH:MM)");
            schedule->count = 0;
            return false;
        }
        if (schedule->count == scheduleMaxTimes) {
            formatText(problem, problemSize, "more than %d times", scheduleMaxTimes);
            schedule->count = 0;
            return false;
        }
        schedule->times[schedule->count++] = time;
        if (*after == '\0') {
            return true;
        }
        p = after + 1;
    }
}

local_minute localMinuteOf(const SYSTEMTIME* local)
{
    SYSTEMTIME whole = *local;
    whole.wSecond = 0;
    whole.wMilliseconds = 0;
    FILETIME asFileTime;
    if (!SystemTimeToFileTime(&whole, &asFileTime)) {
        return 0;
    }
    ULARGE_INTEGER ticks;
    ticks.LowPart = asFileTime.dwLowDateTime;
    ticks.HighPart = asFileTime.dwHighDateTime;
    return ticks.QuadPart / (10000000ULL * 60);
}

local_minute localMinuteNow()
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    return localMinuteOf(&now);
}

// 1601-01-01 was a Monday.
static int weekdayOfDay(local_minute day)
{
    return (int)((day + 1) % 7);
}

// The latest minute at or before now on which time falls.
static local_minute latestOf(const schedule_time* time, local_minute now)
{
    local_minute today = now / minutesPerDay;
    local_minute nowInDay = now % minutesPerDay;
    for (local_minute back = 0; back <= 7; back++) {
        if (back > today) {
            break;
        }
        local_minute day = today - back;
        if (back == 0 && (local_minute)time->minuteOfDay > nowInDay) {
            continue;
        }
        if (time->weekday < 0 || weekdayOfDay(day) == time->weekday) {
            return day * minutesPerDay + (local_minute)time->minuteOfDay;
        }
    }
    return 0;
}

// The earliest minute after now on which time falls.
static local_minute nextOf(const schedule_time* time, local_minute now)
{
    local_minute today = now / minutesPerDay;
    local_minute nowInDay = now % minutesPerDay;
    for (local_minute ahead = 0; ahead <= 7; ahead++) {
        local_minute day = today + ahead;
        if (ahead == 0 && (local_minute)time->minuteOfDay <= nowInDay) {
            continue;
        }
        if (time->weekday < 0 || weekdayOfDay(day) == time->weekday) {
            return day * minutesPerDay + (local_minute)time->minuteOfDay;
        }
    }
    return now + 7 * minutesPerDay;
}

local_minute latestScheduledAtOrBefore(const time_schedule* schedule, local_minute now)
{
    local_minute latest = 0;
    for (int i = 0; i < schedule->count; i++) {
        local_minute candidate = latestOf(&schedule->times[i], now);
        if (candidate > latest) {
            latest = candidate;
        }
    }
    return latest;
}

void startScheduleClock(schedule_clock* clock, const time_schedule* schedule, local_minute now)
{
    clock->lastDue = latestScheduledAtOrBefore(schedule, now);
}

bool scheduleDue(schedule_clock* clock, const time_schedule* schedule, local_minute now)
{
    if (schedule->count == 0 || now == 0) {
        return false;
    }
    if (clock->lastDue > now + scheduleSetBackLimitMinutes) {
        startScheduleClock(clock, schedule, now);
        return false;
    }
    local_minute latest = latestScheduledAtOrBefore(schedule, now);
    if (latest == 0 || latest <= clock->lastDue) {
        return false;
    }
    clock->lastDue = latest;
    return true;
}

DWORD msUntilNextScheduled(const time_schedule* schedule, const SYSTEMTIME* now, DWORD capMs)
{
    if (schedule->count == 0) {
        return capMs;
    }
    local_minute minute = localMinuteOf(now);
    local_minute next = 0;
    for (int i = 0; i < schedule->count; i++) {
        local_minute candidate = nextOf(&schedule->times[i], minute);
        if (next == 0 || candidate < next) {
            next = candidate;
        }
    }
    ULONGLONG intoMinuteMs = (ULONGLONG)now->wSecond * 1000 + now->wMilliseconds;
    ULONGLONG untilMs = (next - minute) * 60000ULL - intoMinuteMs;
    return untilMs < capMs ? (DWORD)untilMs : capMs;
}
