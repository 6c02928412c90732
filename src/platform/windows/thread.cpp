// The helper threads on Windows, each on a lane of its own. Jobs are handed
// over and their ends told by two counts, so that a helper given several
// in a row goes from one to the next without a wake; the side that waits
// looks for a few microseconds, in which a hand-over that was all but done
// comes without the cost of a wake, and then sleeps on an event of
// kernel32's: a longer wait would spend a processor's time on nothing.

#include "platform.h"
#include "threads.h"

#include <atomic>
#include <cerrno>
#include <initializer_list>

#include <windows.h>

namespace {

// How long a side looks before it sleeps, in microseconds: about what a
// wake costs, so that looking never costs more than sleeping would have.
constexpr long long SPIN_MICROSECONDS = 4;
// The clock is asked once every so many looks.
constexpr int SPINS_A_CLOCK = 32;
// How often the run's own thread, asleep waiting for a worker after an
// interruption, cancels what the worker waits on: the worker may have begun
// its wait just after the last cancel.
constexpr DWORD CANCEL_AGAIN_MILLISECONDS = 20;

// One side's way to sleep until a count changes. A side that goes to sleep
// says so first and looks once more; the other changes the count first and
// looks whether it must wake it: one of the two sees the other.
struct Sleeper {
    HANDLE woken; // an auto-reset event
    std::atomic<bool> asleep;
};

struct Lane {
    HANDLE thread;
    Sleeper helper_sleeper;
    Sleeper caller_sleeper;
    void (*job)(int lane);
    // What the last job left in the helper's errno and last error, 0 where
    // it set none.
    int job_errno;
    DWORD job_last_error;
    // The jobs handed, counted by the caller, and those done, counted by
    // the helper; each job's data goes with its count. The caller alone
    // counts those it has waited for.
    std::atomic<unsigned> handed;
    std::atomic<unsigned> done;
    unsigned waited_for;
    std::atomic<bool> stopping;
    // The helper's thread, for thread_slot: 0 while none runs.
    std::atomic<DWORD> thread_id;
    // A worker's job may have its waits cancelled: held by whoever changes
    // it or cancels, so that a cancel never reaches a worker that has
    // ended that part of its job.
    CRITICAL_SECTION cancel_lock;
    bool cancellable;
};

Lane lanes[HELPER_LANES];

// What a side waits for: the helper for a job handed and not done, the
// caller for the end of the oldest one it has not waited for.
enum class Awaited { JOB, END };

bool has_come(const Lane& lane, Awaited awaited)
{
    if (lane.stopping.load())
        return true;
    const unsigned done = lane.done.load();
    return awaited == Awaited::JOB ? lane.handed.load() != done : done != lane.waited_for;
}

// The performance counter's ticks in SPIN_MICROSECONDS, asked as the
// first helper starts: the frequency is fixed at boot.
// QueryPerformanceFrequency cannot fail since Windows XP.
long long ticks_of_a_spin()
{
    LARGE_INTEGER frequency;
    (void)QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart * SPIN_MICROSECONDS / 1000000 + 1;
}

long long spin_ticks()
{
    static const long long ticks = ticks_of_a_spin();
    return ticks;
}

long long now_ticks()
{
    LARGE_INTEGER now;
    (void)QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// Whether what is awaited came, or the helper is to stop, within
// SPIN_MICROSECONDS.
bool looked_for(const Lane& lane, Awaited awaited)
{
    const long long until = now_ticks() + spin_ticks();
    do {
        for (int spin = 0; spin < SPINS_A_CLOCK; ++spin) {
            if (has_come(lane, awaited))
                return true;
            YieldProcessor();
        }
    } while (now_ticks() < until);
    return false;
}

bool is_worker_lane(const Lane& lane)
{
    const auto index = &lane - lanes;
    return index >= FIRST_WORKER_LANE && index < COMMITTER_LANE;
}

// CancelSynchronousIo ends the synchronous call the thread waits on, an
// open among them, with ERROR_OPERATION_ABORTED; one that the driver
// cannot cancel goes on to its end.
void cancel_waits_of(Lane& lane)
{
    EnterCriticalSection(&lane.cancel_lock);
    if (lane.cancellable)
        (void)CancelSynchronousIo(lane.thread);
    LeaveCriticalSection(&lane.cancel_lock);
}

// The run's own thread, waiting for a worker, wakes now and then to see
// whether the run was interrupted, and cancels the worker's waits then.
DWORD sleep_a_while(Lane& lane, const Sleeper& sleeper)
{
    if (!is_worker_lane(lane) || &sleeper != &lane.caller_sleeper)
        return INFINITE;
    if (interrupted())
        cancel_waits_of(lane);
    return CANCEL_AGAIN_MILLISECONDS;
}

// Until what is awaited has come, or the helper is to stop. A wake that
// came after the count was seen already is left in the event: the next
// wait looks at the counts again.
void wait_until(Lane& lane, Awaited awaited, Sleeper& sleeper)
{
    if (looked_for(lane, awaited))
        return;
    for (;;) {
        sleeper.asleep.store(true);
        if (has_come(lane, awaited)) {
            sleeper.asleep.store(false);
            return;
        }
        (void)WaitForSingleObject(sleeper.woken, sleep_a_while(lane, sleeper));
    }
}

void wake(Sleeper& sleeper)
{
    if (sleeper.asleep.exchange(false))
        (void)SetEvent(sleeper.woken);
}

void set_cancellable(Lane& lane, bool cancellable)
{
    EnterCriticalSection(&lane.cancel_lock);
    lane.cancellable = cancellable;
    LeaveCriticalSection(&lane.cancel_lock);
}

// A worker's job may be cancelled from its start until it ends
// end_cancellable_waits, and is no more once it is done.
void run_job(Lane& lane, int index)
{
    errno = 0;
    SetLastError(ERROR_SUCCESS);
    if (is_worker_lane(lane))
        set_cancellable(lane, true);
    lane.job(index);
    lane.job_errno = errno;
    lane.job_last_error = GetLastError();
    if (is_worker_lane(lane))
        set_cancellable(lane, false);
}

// The vector paths keep their vectors on the stack, and a 32-bit thread
// starts with its stack aligned to 4 bytes only: the helper aligns it.
__attribute__((force_align_arg_pointer)) DWORD WINAPI run_helper(void* argument)
{
    Lane& lane = *static_cast<Lane*>(argument);
    const int index = static_cast<int>(&lane - lanes);
    for (;;) {
        wait_until(lane, Awaited::JOB, lane.helper_sleeper);
        const unsigned done = lane.done.load();
        if (lane.handed.load() == done) {
            // An ID is the thread's only until it ends.
            lane.thread_id.store(0);
            return 0;
        }
        run_job(lane, index);
        lane.done.store(done + 1);
        wake(lane.caller_sleeper);
    }
}

void close_handles(Lane& lane)
{
    for (HANDLE* handle : {&lane.thread, &lane.helper_sleeper.woken, &lane.caller_sleeper.woken}) {
        if (*handle != nullptr)
            (void)CloseHandle(*handle);
        *handle = nullptr;
    }
}

// The processors of the process's affinity, which Wine takes from the
// Linux one. A process in a processor group of its own sees that group's
// alone, as many as it may use at once anyway.
int usable_processors()
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) == 0)
        return 0;
    int count = 0;
    for (; process != 0; process &= process - 1)
        ++count;
    return count;
}

// A helper that can only take turns with the caller gains nothing.
bool has_one_processor()
{
    return usable_processors() == 1;
}

// A failed read tells its cause by the last error, and the C library by
// errno: both are kept as the read or write before left them.
struct KeptErrors {
    DWORD last_error;
    int error;
};

KeptErrors keep_errors()
{
    return {GetLastError(), errno};
}

void restore(KeptErrors kept)
{
    SetLastError(kept.last_error);
    errno = kept.error;
}

bool make_helper(Lane& lane)
{
    lane.helper_sleeper.woken = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    lane.caller_sleeper.woken = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD id = 0;
    if (lane.helper_sleeper.woken != nullptr && lane.caller_sleeper.woken != nullptr)
        lane.thread = CreateThread(nullptr, 0, run_helper, &lane, CREATE_SUSPENDED, &id);
    if (lane.thread == nullptr) {
        close_handles(lane);
        return false;
    }
    lane.thread_id.store(id);
    (void)ResumeThread(lane.thread);
    return true;
}

// Made once a lane, before any helper runs, so that a lane started again
// finds it as it left it. Lanes are started by the run's own thread and by
// the workers, each its own reader's.
void make_cancel_locks()
{
    for (Lane& lane : lanes)
        InitializeCriticalSection(&lane.cancel_lock);
}

} // namespace

int worker_count()
{
    const int count = usable_processors();
    if (count < 1)
        return 1;
    return count < MOST_WORKERS ? count : MOST_WORKERS;
}

int thread_slot()
{
    const DWORD self = GetCurrentThreadId();
    for (int index = 0; index < COMMITTER_LANE; ++index)
        if (lanes[index].thread_id.load() == self)
            return 1 + (index < FIRST_WORKER_LANE ? index : index - FIRST_WORKER_LANE);
    return 0;
}

void end_cancellable_waits()
{
    const DWORD self = GetCurrentThreadId();
    for (int index = FIRST_WORKER_LANE; index < COMMITTER_LANE; ++index)
        if (lanes[index].thread_id.load() == self)
            set_cancellable(lanes[index], false);
}

// msvcrt.dll keeps the state of each thread, errno among it, for any thread
// and frees it when the thread ends: a thread of the system's own does.
bool start_helper(int index, void (*job)(int lane))
{
    if (has_one_processor())
        return false;
    static const bool locks_made = (make_cancel_locks(), true);
    (void)locks_made;
    const KeptErrors kept = keep_errors();
    Lane& lane = lanes[index];
    lane.job = job;
    lane.job_errno = 0;
    lane.job_last_error = ERROR_SUCCESS;
    lane.handed.store(0);
    lane.done.store(0);
    lane.waited_for = 0;
    lane.stopping.store(false);
    lane.helper_sleeper.asleep.store(false);
    lane.caller_sleeper.asleep.store(false);
    lane.cancellable = false;
    const bool started = make_helper(lane);
    restore(kept);
    return started;
}

void hand_to_helper(int index)
{
    const KeptErrors kept = keep_errors();
    Lane& lane = lanes[index];
    lane.handed.store(lane.handed.load() + 1);
    wake(lane.helper_sleeper);
    restore(kept);
}

void wait_for_helper(int index)
{
    const KeptErrors kept = keep_errors();
    Lane& lane = lanes[index];
    wait_until(lane, Awaited::END, lane.caller_sleeper);
    ++lane.waited_for;
    restore(kept);
}

void take_helper_errors(int index)
{
    if (lanes[index].job_errno != 0)
        errno = lanes[index].job_errno;
    if (lanes[index].job_last_error != ERROR_SUCCESS)
        SetLastError(lanes[index].job_last_error);
}

void stop_helper(int index)
{
    const KeptErrors kept = keep_errors();
    Lane& lane = lanes[index];
    lane.stopping.store(true);
    wake(lane.helper_sleeper);
    (void)WaitForSingleObject(lane.thread, INFINITE);
    lane.thread_id.store(0);
    close_handles(lane);
    restore(kept);
}
