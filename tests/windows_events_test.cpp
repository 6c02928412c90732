// Which console events stop a run, by the session the process runs in:
// Wine gives no logoff, and runs every program in session 1.

#include "platform.h"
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

// Only events that change nothing are answered here: the others stop the
// run. A logoff in session 0 goes on to the next handler, for a service
// the default one, which leaves it alone: one the handler took (TRUE)
// would have Windows end the process without its clean-up.
TEST(ConsoleEvents, ThoseThatStopNothingGoToTheNextHandler)
{
    for (const EventCase& known : EVENT_CASES) {
        if (!known.stops) {
            EXPECT_EQ(answer_console_event(known.event, known.session), FALSE)
                << "event " << known.event << ", session " << known.session;
        }
    }
    EXPECT_FALSE(interrupted());
}

} // namespace
