// A replaced data file's inode is released at its last close: its blocks
// are freed, and on a file system mounted with discard each freed range is
// discarded then and there, which costs some tens of microseconds a file.
// Made by the rename, one file after another on the committer, that cost
// would be most of a run over existing data files. The old file's
// descriptor is kept through the rename instead, and a few releaser
// threads close a group's at once while the next group is committed. A
// close of a file that nothing was written through (only read, or opened
// for writing where it could not be read, and never written) has nothing
// to say about any data file: its failure is no failure of the run.

#include "release.h"

#include "platform.h"

#include <cstddef>

#include <unistd.h>

namespace {

// The closes gathered before they are handed over; a group's files at
// most, and where more come, they are handed over as they fill it.
constexpr std::size_t PENDING_MOST = 1024;
// A releaser's share of them.
constexpr std::size_t SHARE_MOST = (PENDING_MOST + RELEASERS - 1) / RELEASERS;
// So few that starting threads for them would cost more than it saves.
constexpr std::size_t ALONE_MOST = 4;

struct Releaser {
    int fds[SHARE_MOST];
    std::size_t count;
    bool started;
    bool handed; // a job not waited for yet
};

// The thread that commits gathers and hands over: the committer, or the
// run's own thread once it has waited for the committer.
int pending[PENDING_MOST];
std::size_t pending_count;
Releaser releasers[RELEASERS];
enum ReleasersState { NOT_ASKED, STARTED, NOT_STARTED };
ReleasersState state = NOT_ASKED;

void close_all(const int* fds, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        (void)close(fds[i]); // only a replaced file's: see above
}

void release_handed(int lane)
{
    const Releaser& releaser = releasers[lane - FIRST_RELEASER_LANE];
    close_all(releaser.fds, releaser.count);
}

// All of them, or none: with none, the closes are made where they are
// gathered.
bool has_releasers()
{
    if (state == NOT_ASKED) {
        state = STARTED;
        for (int i = 0; i < RELEASERS; ++i) {
            releasers[i].started = start_helper(FIRST_RELEASER_LANE + i, release_handed);
            if (!releasers[i].started)
                state = NOT_STARTED;
        }
    }
    return state == STARTED;
}

void wait_for_releaser(int i)
{
    if (releasers[i].handed)
        wait_for_helper(FIRST_RELEASER_LANE + i);
    releasers[i].handed = false;
}

// In turn, so that each gets as many.
void share_out()
{
    for (int i = 0; i < RELEASERS; ++i) {
        wait_for_releaser(i);
        releasers[i].count = 0;
    }
    for (std::size_t n = 0; n < pending_count; ++n) {
        Releaser& releaser = releasers[n % RELEASERS];
        releaser.fds[releaser.count++] = pending[n];
    }
    for (int i = 0; i < RELEASERS; ++i) {
        if (releasers[i].count == 0)
            continue;
        releasers[i].handed = true;
        hand_to_helper(FIRST_RELEASER_LANE + i);
    }
}

} // namespace

void release_replaced(int fd)
{
    if (pending_count == PENDING_MOST)
        hand_releases();
    pending[pending_count++] = fd;
}

void hand_releases()
{
    if (pending_count == 0)
        return;
    if (state == STARTED || (pending_count > ALONE_MOST && has_releasers()))
        share_out();
    else
        close_all(pending, pending_count);
    pending_count = 0;
}

void finish_releases()
{
    hand_releases();
    for (int i = 0; i < RELEASERS; ++i) {
        wait_for_releaser(i);
        if (releasers[i].started)
            stop_helper(FIRST_RELEASER_LANE + i);
        releasers[i].started = false;
    }
    state = NOT_ASKED;
}
