// The table of supervision states in docs/operators-guide.md (4.5) is what
// administrators read the manager's view by: each row must name a state of
// the program's own state machine, in its order, with what that state
// reports and whether it accepts a stop.

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "guideTables.h"
#include "supervision/supervisionState.h"

namespace {

const char* const guidePath = ORVA_GUIDE_PATH;
const char* const tableHeader = "| State | Reported as | Accepts a stop | Left by |";

// The guide's words for each state, in supervision_state order.
const char* const stateNames[] = {"idle",          "first start", "starting (a relaunch)",
                                  "running",       "restart delay", "hang restart",
                                  "stopping",      "ending",        "stopped"};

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
    ASSERT_EQ(sizeof(stateNames) / sizeof(stateNames[0]), rows.size());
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

}  // namespace
