// Which console events stop a run, by the session the process runs in:
// Wine gives no logoff, and runs every program in session 1.

#include "windows/events.h"

#include <gtest/gtest.h>

namespace {

struct EventCase {
    DWORD event;
    DWORD session;
    bool stops;
};

const EventCase EVENT_CASES[] = {
    {CTRL_C_EVENT, 1, true},
    {CTRL_BREAK_EVENT, 1, true},
    {CTRL_CLOSE_EVENT, 1, true},
    {CTRL_SHUTDOWN_EVENT, 1, true},
    {CTRL_SHUTDOWN_EVENT, 0, true},
    // The user's own logoff ends the process: the run cleans up first.
    {CTRL_LOGOFF_EVENT, 1, true},
    {CTRL_LOGOFF_EVENT, 2, true},
    // In session 0 a logoff may be any user's: the run goes on.
    {CTRL_LOGOFF_EVENT, 0, false},
    {3, 1, false},
};

TEST(ConsoleEvents, StopTheRunWhereTheyEndTheProcess)
{
    for (const EventCase& known : EVENT_CASES)
        EXPECT_EQ(stops_the_run(known.event, known.session), known.stops)
            << "event " << known.event << ", session " << known.session;
}

} // namespace
