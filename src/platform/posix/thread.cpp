// The helper thread on POSIX. A job is handed over and its end told by one
// flag; the side that waits for it looks for a while before it sleeps, since
// waking a thread costs more than a block's conversion takes to end.

#include "platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {

// About a tenth of a millisecond of looking, longer than a block's
// conversion waits for its write, as a rule.
constexpr int SPIN_LIMIT = 1 << 14;

// What watch_for_interruption watches and ignores.
constexpr int WATCHED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};

// One side's way to sleep until the flag changes.
struct Sleeper {
    pthread_cond_t woken;
    bool asleep; // guarded by lock
};

pthread_t helper;
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
Sleeper helper_sleeper = {PTHREAD_COND_INITIALIZER, false};
Sleeper caller_sleeper = {PTHREAD_COND_INITIALIZER, false};
void (*helper_job)();
// What the last job left in the helper's errno, 0 where it set none.
int job_errno;
// Set by the caller when it hands a job, cleared by the helper when it is
// done; the job's data goes with it.
std::atomic<bool> job_waiting;
std::atomic<bool> stopping;

void pause_a_moment()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

bool job_is(bool waiting)
{
    return job_waiting.load(std::memory_order_acquire) == waiting || stopping.load(std::memory_order_acquire);
}

// Until job_waiting is as wanted, or the helper is to stop.
void wait_until(bool waiting, Sleeper& sleeper)
{
    for (int spin = 0; spin < SPIN_LIMIT; ++spin) {
        if (job_is(waiting))
            return;
        pause_a_moment();
    }
    (void)pthread_mutex_lock(&lock);
    sleeper.asleep = true;
    while (!job_is(waiting))
        (void)pthread_cond_wait(&sleeper.woken, &lock);
    sleeper.asleep = false;
    (void)pthread_mutex_unlock(&lock);
}

void wake(Sleeper& sleeper)
{
    (void)pthread_mutex_lock(&lock);
    if (sleeper.asleep)
        (void)pthread_cond_signal(&sleeper.woken);
    (void)pthread_mutex_unlock(&lock);
}

extern "C" void* run_helper(void*)
{
    for (;;) {
        wait_until(true, helper_sleeper);
        if (!job_waiting.load(std::memory_order_acquire))
            return nullptr;
        errno = 0;
        helper_job();
        job_errno = errno;
        job_waiting.store(false, std::memory_order_release);
        wake(caller_sleeper);
    }
}

// A helper that can only take turns with the caller gains nothing.
bool has_one_processor()
{
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set) < 2;
#endif
    return sysconf(_SC_NPROCESSORS_ONLN) < 2;
}

} // namespace

// The helper starts with the signals that the run watches or ignores
// blocked, so that an interruption, SIGPIPE and SIGXFSZ all go to the thread
// that writes and asks interrupted(), as they did before there was a
// helper: a wait of the caller's ends, as it did, and the helper's reads of
// a regular file are never cut short by a signal anyway. The signals of a
// fault stay unblocked: blocked, they would leave a faulting thread
// nowhere to go.
bool start_helper(void (*job)())
{
    if (has_one_processor())
        return false;
    helper_job = job;
    job_waiting.store(false);
    stopping.store(false);
    sigset_t watched;
    sigset_t before;
    (void)sigemptyset(&watched);
    for (const int signal_number : WATCHED_SIGNALS)
        (void)sigaddset(&watched, signal_number);
    (void)pthread_sigmask(SIG_BLOCK, &watched, &before);
    const bool started = pthread_create(&helper, nullptr, run_helper, nullptr) == 0;
    (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

// errno is kept as the read or write before left it, whatever the C library
// does with it inside.
void hand_to_helper()
{
    const int error = errno;
    job_waiting.store(true, std::memory_order_release);
    wake(helper_sleeper);
    errno = error;
}

void wait_for_helper()
{
    const int error = errno;
    wait_until(false, caller_sleeper);
    errno = error;
}

void take_helper_errors()
{
    if (job_errno != 0)
        errno = job_errno;
}

void stop_helper()
{
    stopping.store(true, std::memory_order_release);
    wake(helper_sleeper);
    (void)pthread_join(helper, nullptr);
}
