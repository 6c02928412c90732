// The helper thread on Windows. A job is handed over and its end told by one
// flag; the side that waits for it looks for a few microseconds, in which a
// hand-over that was all but done comes without the cost of a wake, and
// then sleeps on an event of kernel32's: a longer wait would spend a
// processor's time on nothing.

#include "platform.h"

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

// One side's way to sleep until the flag changes. A side that goes to sleep
// says so first and looks once more; the other changes the flag first and
// looks whether it must wake it: one of the two sees the other.
struct Sleeper {
    HANDLE woken; // an auto-reset event
    std::atomic<bool> asleep;
};

HANDLE helper;
Sleeper helper_sleeper;
Sleeper caller_sleeper;
void (*helper_job)(int lane);
// What the last job left in the helper's errno and last error, 0 where it
// set none.
int job_errno;
DWORD job_last_error;
// Set by the caller when it hands a job, cleared by the helper when it is
// done; the job's data goes with it.
std::atomic<bool> job_waiting;
std::atomic<bool> stopping;

bool job_is(bool waiting)
{
    return job_waiting.load() == waiting || stopping.load();
}

// The performance counter's ticks in SPIN_MICROSECONDS, asked as the
// helper starts: the frequency is fixed at boot. QueryPerformanceFrequency
// cannot fail since Windows XP.
long long spin_ticks;

long long ticks_of_a_spin()
{
    LARGE_INTEGER frequency;
    (void)QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart * SPIN_MICROSECONDS / 1000000 + 1;
}

long long now_ticks()
{
    LARGE_INTEGER now;
    (void)QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// Whether job_waiting became as wanted, or the helper is to stop, within
// SPIN_MICROSECONDS.
bool looked_for(bool waiting)
{
    const long long until = now_ticks() + spin_ticks;
    do {
        for (int spin = 0; spin < SPINS_A_CLOCK; ++spin) {
            if (job_is(waiting))
                return true;
            YieldProcessor();
        }
    } while (now_ticks() < until);
    return false;
}

// Until job_waiting is as wanted, or the helper is to stop. A wake that came
// after the flag was seen already is left in the event: the next wait looks
// at the flag again.
void wait_until(bool waiting, Sleeper& sleeper)
{
    if (looked_for(waiting))
        return;
    for (;;) {
        sleeper.asleep.store(true);
        if (job_is(waiting)) {
            sleeper.asleep.store(false);
            return;
        }
        (void)WaitForSingleObject(sleeper.woken, INFINITE);
    }
}

void wake(Sleeper& sleeper)
{
    if (sleeper.asleep.exchange(false))
        (void)SetEvent(sleeper.woken);
}

// The vector paths keep their vectors on the stack, and a 32-bit thread
// starts with its stack aligned to 4 bytes only: the helper aligns it.
__attribute__((force_align_arg_pointer)) DWORD WINAPI run_helper(void*)
{
    for (;;) {
        wait_until(true, helper_sleeper);
        if (!job_waiting.load())
            return 0;
        errno = 0;
        SetLastError(ERROR_SUCCESS);
        helper_job(0);
        job_errno = errno;
        job_last_error = GetLastError();
        job_waiting.store(false);
        wake(caller_sleeper);
    }
}

void close_handles()
{
    for (HANDLE* handle : {&helper, &helper_sleeper.woken, &caller_sleeper.woken}) {
        if (*handle != nullptr)
            (void)CloseHandle(*handle);
        *handle = nullptr;
    }
}

// A helper that can only take turns with the caller gains nothing.
bool has_one_processor()
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) == 0)
        return false;
    return (process & (process - 1)) == 0;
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

bool make_helper()
{
    helper_sleeper.woken = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    caller_sleeper.woken = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (helper_sleeper.woken != nullptr && caller_sleeper.woken != nullptr)
        helper = CreateThread(nullptr, 0, run_helper, nullptr, 0, nullptr);
    if (helper != nullptr)
        return true;
    close_handles();
    return false;
}

} // namespace

// One file at a time: the helper has one lane.
int worker_count()
{
    return 1;
}

// msvcrt.dll keeps the state of each thread, errno among it, for any thread
// and frees it when the thread ends: a thread of the system's own does.
bool start_helper(int, void (*job)(int lane))
{
    if (has_one_processor())
        return false;
    const KeptErrors kept = keep_errors();
    helper_job = job;
    spin_ticks = ticks_of_a_spin();
    job_waiting.store(false);
    stopping.store(false);
    helper_sleeper.asleep.store(false);
    caller_sleeper.asleep.store(false);
    const bool started = make_helper();
    restore(kept);
    return started;
}

void hand_to_helper(int)
{
    const KeptErrors kept = keep_errors();
    job_waiting.store(true);
    wake(helper_sleeper);
    restore(kept);
}

void wait_for_helper(int)
{
    const KeptErrors kept = keep_errors();
    wait_until(false, caller_sleeper);
    restore(kept);
}

void take_helper_errors(int)
{
    if (job_errno != 0)
        errno = job_errno;
    if (job_last_error != ERROR_SUCCESS)
        SetLastError(job_last_error);
}

void stop_helper(int)
{
    const KeptErrors kept = keep_errors();
    stopping.store(true);
    wake(helper_sleeper);
    (void)WaitForSingleObject(helper, INFINITE);
    close_handles();
    restore(kept);
}
