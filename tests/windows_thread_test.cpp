// The helper threads on Windows: each worker's buffers are its own, and an
// interruption ends what a worker waits on. A program of its own: an
// interruption, once come, stays for the rest of the process.

#include "platform.h"
#include "windows/events.h"
#include "windows/threads.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace {

int slots[HELPER_LANES];

void record_slot(int lane)
{
    slots[lane] = thread_slot();
}

// A worker and its reader may use their buffers at once with every other
// worker's: each worker has a slot of its own, which its reader shares, and
// none has the run's own thread's.
TEST(HelperThreads, EachWorkerHasASlotOfItsOwnThatItsReaderShares)
{
    for (int lane = 0; lane < COMMITTER_LANE; ++lane) {
        slots[lane] = -1;
        ASSERT_TRUE(start_helper(lane, record_slot)) << "lane " << lane << ": the test needs two processors";
    }
    for (int lane = 0; lane < COMMITTER_LANE; ++lane)
        hand_to_helper(lane);
    for (int lane = 0; lane < COMMITTER_LANE; ++lane) {
        wait_for_helper(lane);
        stop_helper(lane);
    }
    EXPECT_EQ(thread_slot(), 0);
    for (int worker = 0; worker < MOST_WORKERS; ++worker) {
        const int slot = slots[FIRST_WORKER_LANE + worker];
        EXPECT_GT(slot, 0) << "worker " << worker;
        EXPECT_LT(slot, THREAD_SLOTS) << "worker " << worker;
        EXPECT_EQ(slots[worker], slot) << "the reader of worker " << worker;
        for (int other = 0; other < worker; ++other)
            EXPECT_NE(slots[FIRST_WORKER_LANE + other], slot) << "workers " << other << " and " << worker;
    }
}

HANDLE pipe_read = nullptr;
DWORD read_error = ERROR_SUCCESS;

void read_the_pipe(int)
{
    char byte = 0;
    DWORD count = 0;
    read_error = ReadFile(pipe_read, &byte, 1, &count, nullptr) != 0 ? ERROR_SUCCESS : GetLastError();
}

// A worker's job may wait on what never comes: a read of a share whose
// server no longer answers, here a pipe that nothing is ever written to.
// The run's own thread, waiting for the worker, cancels the wait once it
// is interrupted, and the job ends with the cancel's error.
TEST(HelperThreads, AnInterruptionEndsTheWaitOfAWorkersJob)
{
    HANDLE pipe_write = nullptr;
    ASSERT_NE(CreatePipe(&pipe_read, &pipe_write, nullptr, 0), 0);
    ASSERT_TRUE(start_helper(FIRST_WORKER_LANE, read_the_pipe)) << "the test needs two processors";
    hand_to_helper(FIRST_WORKER_LANE);
    note_interruption();
    wait_for_helper(FIRST_WORKER_LANE);
    stop_helper(FIRST_WORKER_LANE);
    EXPECT_EQ(read_error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    CloseHandle(pipe_write);
    CloseHandle(pipe_read);
}

} // namespace
