// The clock of the time settings (LogRotateAt, RestartAt): what they read,
// and when each of their times is due as the local clock moves, daylight
// saving and clocks set by hand included. The clock is fed the minutes the
// local clock shows, so every case runs in any time zone.

#include <gtest/gtest.h>

#include <windows.h>
#include <string>
#include <vector>

#include "settings/timeSchedule.h"

namespace {

local_minute at(WORD year, WORD month, WORD day, WORD hour, WORD minute)
{
    SYSTEMTIME local = {};
    local.wYear = year;
    local.wMonth = month;
    local.wDay = day;
    local.wHour = hour;
    local.wMinute = minute;
    return localMinuteOf(&local);
}

time_schedule parsed(const char* text)
{
    time_schedule schedule;
    char problem[128];
    EXPECT_TRUE(parseTimeSchedule(text, true, &schedule, problem, sizeof(problem))) << text << ": " << problem;
    return schedule;
}

struct reading {
    const char* text;
    bool weekdaysAllowed;
    int count;  // -1: refused
};

TEST(TimeSchedule, ReadsTimesAndWeekdaysAndRefusesAnythingElse)
{
    const reading cases[] = {
        {"", false, 0},
        {"   ", false, 0},
        {"03:00", false, 1},
        {" 3:00 , 23:59", false, 2},
        {"00:00,12:30,23:59", false, 3},
        {"Sun 03:00, mon 4:05", true, 2},
        {"Sat 23:59,12:00", true, 2},
        {"24:00", false, -1},
        {"12:60", false, -1},
        {"12:5", false, -1},
        {"1200", false, -1},
        {"12:000", false, -1},
        {"12:00x", false, -1},
        {"03:00,", false, -1},
        {",03:00", false, -1},
        {"Sun 03:00", false, -1},
        {"Sun03:00", true, -1},
        {"Funday 03:00", true, -1},
        {"Sunday 03:00", true, -1},
        {"-1:00", false, -1},
    };
    for (const reading& c : cases) {
        time_schedule schedule;
        char problem[128];
        bool ok = parseTimeSchedule(c.text, c.weekdaysAllowed, &schedule, problem, sizeof(problem));
        EXPECT_EQ(c.count >= 0, ok) << "\"" << c.text << "\"";
        EXPECT_EQ(c.count >= 0 ? c.count : 0, schedule.count) << "\"" << c.text << "\"";
        EXPECT_EQ(ok, problem[0] == '\0') << "\"" << c.text << "\": " << problem;
    }
    time_schedule schedule = parsed("Sun 03:00, 4:05");
    EXPECT_EQ(0, schedule.times[0].weekday);
    EXPECT_EQ(180, schedule.times[0].minuteOfDay);
    EXPECT_EQ(-1, schedule.times[1].weekday);
    EXPECT_EQ(245, schedule.times[1].minuteOfDay);
}

// The local clock shows now; due says whether a time is due there.
struct tick {
    local_minute now;
    bool due;
};

struct clock_case {
    const char* what;
    const char* schedule;
    local_minute started;
    std::vector<tick> ticks;
};

TEST(TimeSchedule, EachTimeIsDueOnceWhateverTheClockDoes)
{
    const clock_case cases[] = {
        {"a time daylight saving skips is due at the first moment after it",
         "02:30",
         at(2026, 3, 29, 1, 0),
         {{at(2026, 3, 29, 1, 59), false},
          {at(2026, 3, 29, 3, 0), true},
          {at(2026, 3, 29, 3, 1), false},
          {at(2026, 3, 30, 2, 29), false},
          {at(2026, 3, 30, 2, 30), true}}},
        {"a time the end of daylight saving repeats is due once",
         "01:30",
         at(2026, 10, 25, 1, 0),
         {{at(2026, 10, 25, 1, 30), true},
          {at(2026, 10, 25, 1, 59), false},
          {at(2026, 10, 25, 1, 0), false},
          {at(2026, 10, 25, 1, 30), false},
          {at(2026, 10, 25, 2, 0), false},
          {at(2026, 10, 26, 1, 30), true}}},
        {"a clock set back never makes a time due twice",
         "10:00",
         at(2026, 12, 17, 9, 50),
         {{at(2026, 12, 17, 10, 0), true},
          {at(2026, 12, 17, 9, 30), false},
          {at(2026, 12, 17, 10, 0), false},
          {at(2026, 12, 17, 10, 30), false},
          {at(2026, 12, 18, 10, 0), true}}},
        {"what passed before the start is not caught up",
         "10:00",
         at(2026, 12, 17, 10, 5),
         {{at(2026, 12, 17, 10, 6), false}, {at(2026, 12, 18, 9, 59), false}, {at(2026, 12, 18, 10, 0), true}}},
        {"a jump forward over several times makes one due",
         "08:00,12:00,16:00",
         at(2026, 12, 17, 7, 0),
         {{at(2026, 12, 17, 17, 0), true}, {at(2026, 12, 17, 17, 1), false}, {at(2026, 12, 18, 8, 0), true}}},
        {"a weekly time is due on its weekday only",
         "Sun 03:00",
         at(2026, 12, 19, 12, 0),  // a Saturday
         {{at(2026, 12, 20, 2, 59), false},
          {at(2026, 12, 20, 3, 0), true},
          {at(2026, 12, 21, 3, 0), false},
          {at(2026, 12, 26, 3, 0), false},
          {at(2026, 12, 27, 3, 0), true}}},
        {"a clock set back by more than a week starts afresh",
         "10:00",
         at(2030, 1, 1, 10, 5),
         {{at(2026, 12, 17, 9, 0), false}, {at(2026, 12, 17, 9, 59), false}, {at(2026, 12, 17, 10, 0), true}}},
        {"no times, nothing due",
         "",
         at(2026, 12, 17, 9, 0),
         {{at(2026, 12, 17, 10, 0), false}, {at(2026, 12, 18, 10, 0), false}}},
    };
    for (const clock_case& c : cases) {
        time_schedule schedule = parsed(c.schedule);
        schedule_clock clock;
        startScheduleClock(&clock, &schedule, c.started);
        int step = 0;
        for (const tick& t : c.ticks) {
            EXPECT_EQ(t.due, scheduleDue(&clock, &schedule, t.now)) << c.what << ", step " << step;
            step++;
        }
    }
}

TEST(TimeSchedule, TheWaitEndsAtTheNextTimeOrTheCap)
{
    struct wait_case {
        const char* schedule;
        SYSTEMTIME now;  // local
        DWORD expectedMs;
    };
    const wait_case cases[] = {
        {"10:00", {2026, 12, 4, 17, 9, 59, 30, 500}, 29500},
        {"10:00", {2026, 12, 4, 17, 10, 0, 0, 0}, 60000},        // just due: the next is tomorrow
        {"10:00,10:01", {2026, 12, 4, 17, 10, 0, 0, 0}, 60000},  // exactly the cap
        {"10:01", {2026, 12, 4, 17, 10, 0, 59, 999}, 1},
        {"Sun 03:00", {2026, 12, 6, 19, 12, 0, 0, 0}, 60000},
        {"", {2026, 12, 4, 17, 10, 0, 0, 0}, 60000},
    };
    for (const wait_case& c : cases) {
        time_schedule schedule = parsed(c.schedule);
        EXPECT_EQ(c.expectedMs, msUntilNextScheduled(&schedule, &c.now, 60000)) << c.schedule;
    }
}

}  // namespace
