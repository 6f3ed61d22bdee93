// The tables of supervision states in docs/operators-guide.md (4.5) are
// what administrators read the manager's view by: each row of the first
// must name a state of the program's own state machine, in its order, with
// what that state reports and whether it accepts a stop; the second says,
// cell by cell, where each change leads from each state, or that it is
// refused there.

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "guideTables.h"
#include "supervision/supervisionState.h"

namespace {

const char* const guidePath = ORVA_GUIDE_PATH;
const char* const tableHeader = "| State | Reported as | Accepts a stop | Left by |";

// The guide's words for each state, in supervision_state order.
const char* const stateNames[] = {"idle",          "first start",  "starting (a relaunch)",
                                  "running",       "restart delay", "hang restart",
                                  "planned restart", "stopping",    "ending",
                                  "stopped"};
const size_t stateCount = sizeof(stateNames) / sizeof(stateNames[0]);

const char* const transitionsHeader =
    "| From | launch | poll | started | ended | hang | wait | stop | failure | NoRestart | finished | dump | planned | "
    "exit action |";
// The changes in the order of the table's columns.
const supervision_event columnEvents[] = {eventLaunching, eventStartPoll, eventStarted,   eventServerEnded,
                                          eventHung,      eventProgress,  eventStopAsked, eventFailed,
                                          eventNoRestart, eventFinished,  eventDumpAsked, eventPlanned,
                                          eventExitAction};
const size_t eventCount = sizeof(columnEvents) / sizeof(columnEvents[0]);

// A state as a cell of the second table names it: its name without what
// follows in parentheses.
std::string shortName(size_t state)
{
    std::string name = stateNames[state];
    size_t cut = name.find(" (");
    return cut == std::string::npos ? name : name.substr(0, cut);
}

std::string reportedAs(DWORD publicState)
{
    switch (publicState) {
    case 0:
        return "nothing yet";
    case SERVICE_START_PENDING:
        return "START_PENDING";
    case SERVICE_RUNNING:
        return "RUNNING";
    case SERVICE_STOP_PENDING:
        return "STOP_PENDING";
    default:
        return "STOPPED";
    }
}

TEST(SupervisionStatesInTheGuide, EveryRowIsTheProgramsState)
{
    std::string problem;
    std::vector<guide_row> rows = readGuideTable(guidePath, tableHeader, &problem);
    ASSERT_TRUE(problem.empty()) << problem;
    ASSERT_EQ(stateCount, rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        const std::vector<std::string>& c = rows[i].cells;
        SCOPED_TRACE(testing::Message() << "line " << rows[i].line);
        ASSERT_EQ(4u, c.size());
        EXPECT_EQ(stateNames[i], c[0]);
        bool acceptsStop = false;
        DWORD publicState = publicStateOf((supervision_state)i, &acceptsStop);
        EXPECT_EQ(reportedAs(publicState), c[1]);
        // Idle reports nothing, so it accepts nothing from the manager; a
        // console's stop is held (its cell says so). Stopped has no cell.
        if (publicState == 0 || publicState == SERVICE_STOPPED) {
            continue;
        }
        EXPECT_EQ(acceptsStop ? "yes" : "no", c[2].substr(0, c[2].find_first_of(" (")));
    }
}

TEST(SupervisionStatesInTheGuide, EveryCellOfTheTransitionsIsTheProgramsChange)
{
    std::string problem;
    std::vector<guide_row> rows = readGuideTable(guidePath, transitionsHeader, &problem);
    ASSERT_TRUE(problem.empty()) << problem;
    ASSERT_EQ(stateCount, rows.size());
    for (size_t from = 0; from < rows.size(); from++) {
        const std::vector<std::string>& c = rows[from].cells;
        SCOPED_TRACE(testing::Message() << "line " << rows[from].line);
        ASSERT_EQ(eventCount + 1, c.size());
        EXPECT_EQ(stateNames[from], c[0]);
        for (size_t e = 0; e < eventCount; e++) {
            supervision_state to = supervisionIdle;
            bool taken = nextSupervisionState((supervision_state)from, columnEvents[e], &to);
            EXPECT_EQ(taken ? shortName(to) : std::string("-"), c[e + 1]) << "column " << e + 1;
        }
    }
}

}  // namespace
