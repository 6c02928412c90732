// The helper thread on POSIX. Jobs are handed over and their ends told by
// two counts, so that a helper given several in a row goes from one to the
// next without a wake; the side that waits looks for a few microseconds,
// in which a hand-over that was all but done comes without the cost of a
// wake, and then sleeps: a longer wait would spend a processor's time on
// nothing.

#include "files.h"
#include "platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

namespace {

// How long a side looks before it sleeps: about what a wake costs, so that
// looking never costs more than sleeping would have.
constexpr long SPIN_NANOSECONDS = 4000;
// The clock is asked once every so many looks.
constexpr int SPINS_A_CLOCK = 32;

// What watch_for_interruption watches and ignores.
constexpr int WATCHED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};

// One side's way to sleep until the flag changes.
struct Sleeper {
    pthread_cond_t woken;
    bool asleep; // guarded by lock
};

// One helper thread's state: a lane of its own for each worker's
// conversion and for each worker itself.
struct Lane {
    pthread_t thread;
    pthread_mutex_t lock;
    Sleeper helper_sleeper;
    Sleeper caller_sleeper;
    void (*job)(int lane);
    // What the last job left in the helper's errno, 0 where it set none.
    int job_errno;
    // The jobs handed, counted by the caller, and those done, counted by
    // the helper; each job's data goes with its count. The caller alone
    // counts those it has waited for.
    std::atomic<unsigned> handed;
    std::atomic<unsigned> done;
    unsigned waited_for;
    std::atomic<bool> stopping;
    // thread is a running helper's, for the interruption's handler.
    std::atomic<bool> running;
};

Lane lanes[HELPER_LANES];

void pause_a_moment()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

// What a side waits for: the helper for a job handed and not done, the
// caller for the end of the oldest one it has not waited for.
enum class Awaited { JOB, END };

bool has_come(const Lane& lane, Awaited awaited)
{
    if (lane.stopping.load(std::memory_order_acquire))
        return true;
    const unsigned done = lane.done.load(std::memory_order_acquire);
    if (awaited == Awaited::JOB)
        return lane.handed.load(std::memory_order_acquire) != done;
    return done != lane.waited_for;
}

long long now_nanoseconds()
{
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Whether what is awaited came, or the helper is to stop, within
// SPIN_NANOSECONDS.
bool looked_for(const Lane& lane, Awaited awaited)
{
    const long long until = now_nanoseconds() + SPIN_NANOSECONDS;
    do {
        for (int spin = 0; spin < SPINS_A_CLOCK; ++spin) {
            if (has_come(lane, awaited))
                return true;
            pause_a_moment();
        }
    } while (now_nanoseconds() < until);
    return false;
}

// How often the run's own thread, asleep waiting for a worker, wakes to
// take an interruption held meanwhile and to ask whether the run was
// interrupted: the interruption's SIGURG may have reached the worker just
// before it began a wait, and is then sent again.
constexpr long BREAK_AGAIN_NANOSECONDS = 20000000;

void sleep_a_while(Lane& lane, Sleeper& sleeper)
{
    take_held_interruption();
    if (interrupted() && &lane - lanes < COMMITTER_LANE)
        (void)pthread_kill(lane.thread, SIGURG);
    timespec until{};
    (void)clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += BREAK_AGAIN_NANOSECONDS;
    if (until.tv_nsec >= 1000000000) {
        until.tv_nsec -= 1000000000;
        ++until.tv_sec;
    }
    (void)pthread_cond_timedwait(&sleeper.woken, &lane.lock, &until);
}

// Until what is awaited has come, or the helper is to stop. The run's own
// thread waits for the workers and the committer, a worker for its reader,
// the thread that commits for the releasers, whose closes end soon.
void wait_until(Lane& lane, Awaited awaited, Sleeper& sleeper)
{
    if (looked_for(lane, awaited))
        return;
    const bool run_waits = &sleeper == &lane.caller_sleeper && &lane - lanes >= FIRST_WORKER_LANE &&
                           &lane - lanes <= COMMITTER_LANE;
    sigset_t before;
    if (run_waits)
        hold_for_a_wait(before);
    (void)pthread_mutex_lock(&lane.lock);
    sleeper.asleep = true;
    while (!has_come(lane, awaited)) {
        if (run_waits)
            sleep_a_while(lane, sleeper);
        else
            (void)pthread_cond_wait(&sleeper.woken, &lane.lock);
    }
    sleeper.asleep = false;
    (void)pthread_mutex_unlock(&lane.lock);
    if (run_waits)
        end_hold_for_a_wait(before);
}

// The signal comes after the unlock, so that the thread woken does not
// wake only to wait for the lock. It cannot be lost: a side that goes to
// sleep looks at the counts under the lock, after the count was changed or
// before this side takes the lock to ask whether it sleeps.
void wake(Lane& lane, Sleeper& sleeper)
{
    (void)pthread_mutex_lock(&lane.lock);
    const bool asleep = sleeper.asleep;
    (void)pthread_mutex_unlock(&lane.lock);
    if (asleep)
        (void)pthread_cond_signal(&sleeper.woken);
}

extern "C" void end_a_wait(int) {}

// Without SA_RESTART, so that a call that waits ends with EINTR. Taken only
// once the run is interrupted: until then SIGURG keeps its action, which
// ignores it, so that one sent from outside (kill -URG, a socket's urgent
// data) ends no call of the run's. Async-signal-safe.
void take_sigurg()
{
    struct sigaction action = {};
    action.sa_handler = end_a_wait;
    (void)sigemptyset(&action.sa_mask);
    (void)sigaction(SIGURG, &action, nullptr);
}

// SIGURG is the workers' alone, and the readers' they start: a worker
// takes it from the run's own thread, which blocks it itself, so that one
// from outside after the interruption cuts short none of its writes.
void unblock_sigurg_in_workers(int index)
{
    if (index < FIRST_WORKER_LANE || index >= COMMITTER_LANE)
        return;
    sigset_t sigurg;
    (void)sigemptyset(&sigurg);
    (void)sigaddset(&sigurg, SIGURG);
    (void)pthread_sigmask(SIG_UNBLOCK, &sigurg, nullptr);
}

extern "C" void* run_helper(void* argument)
{
    Lane& lane = *static_cast<Lane*>(argument);
    const int index = static_cast<int>(&lane - lanes);
    unblock_sigurg_in_workers(index);
    for (;;) {
        wait_until(lane, Awaited::JOB, lane.helper_sleeper);
        const unsigned done = lane.done.load(std::memory_order_relaxed);
        if (lane.handed.load(std::memory_order_acquire) == done)
            return nullptr;
        errno = 0;
        lane.job(index);
        lane.job_errno = errno;
        lane.done.store(done + 1, std::memory_order_release);
        wake(lane, lane.caller_sleeper);
    }
}

#ifdef __linux__
constexpr std::size_t CGROUP_TEXT_SIZE = 4096;
char cgroup_line[CGROUP_TEXT_SIZE];
char cgroup_path[CGROUP_TEXT_SIZE];

// The first line of a file, or false.
bool read_line(const char* name, char* line, std::size_t size)
{
    std::FILE* file = std::fopen(name, "r");
    if (file == nullptr)
        return false;
    const bool got = std::fgets(line, static_cast<int>(size), file) != nullptr;
    (void)std::fclose(file);
    return got;
}

// The first number of a line of a cgroup's file, or false: "max" is none.
bool read_number(const char* name, long long& number)
{
    if (!read_line(name, cgroup_line, sizeof cgroup_line))
        return false;
    char* end = nullptr;
    number = std::strtoll(cgroup_line, &end, 10);
    return end != cgroup_line;
}

// The second number of a cgroup v2 line, "QUOTA PERIOD".
bool read_second_number(long long& number)
{
    const char* blank = std::strchr(cgroup_line, ' ');
    char* end = nullptr;
    number = blank != nullptr ? std::strtoll(blank + 1, &end, 10) : 0;
    return blank != nullptr && end != blank + 1;
}

// The quota of a cgroup v2 ("QUOTA PERIOD", or "max PERIOD" for none),
// and of v1 (cpu.cfs_quota_us, -1 for none, over cpu.cfs_period_us), in
// processors; 0 where there is none or it cannot be read. A v1 hierarchy
// is mounted under its controllers' names ("cpu", "cpu,cpuacct").
double quota_of(const char* controllers, const char* folder)
{
    long long quota = -1;
    long long period = 0;
    char name[2 * CGROUP_TEXT_SIZE];
    if (*controllers == '\0') {
        (void)std::snprintf(name, sizeof name, "%s%s/cpu.max", cgroup_root(), folder);
        if (!read_number(name, quota) || !read_second_number(period))
            return 0;
    } else {
        (void)std::snprintf(name, sizeof name, "%s/%s%s/cpu.cfs_quota_us", cgroup_root(), controllers,
                            folder);
        if (!read_number(name, quota))
            return 0;
        (void)std::snprintf(name, sizeof name, "%s/%s%s/cpu.cfs_period_us", cgroup_root(), controllers,
                            folder);
        if (!read_number(name, period))
            return 0;
    }
    return quota > 0 && period > 0 ? static_cast<double>(quota) / static_cast<double>(period) : 0;
}

bool has_cpu_controller(const char* controllers)
{
    for (const char* at = controllers; *at != '\0';) {
        const std::size_t length = std::strcspn(at, ",");
        if (length == 3 && std::strncmp(at, "cpu", 3) == 0)
            return true;
        at += length + (at[length] == ',' ? 1 : 0);
    }
    return false;
}

void take_smaller(double& smallest, double quota)
{
    if (quota > 0 && (smallest == 0 || quota < smallest))
        smallest = quota;
}

// A quota limits the groups below it too: the smallest of the group's own
// and of every group above it, up to the root of what is mounted. A
// container that mounts its own group there, under a path that names it
// from outside, finds its quota at that root.
double smallest_quota(const char* controllers, char* folder)
{
    double smallest = 0;
    for (;;) {
        take_smaller(smallest, quota_of(controllers, folder));
        char* parent_end = std::strrchr(folder, '/');
        if (parent_end == nullptr)
            return smallest;
        *parent_end = '\0';
    }
}

// A container or a service may be given less than one processor's time
// (docker --cpus=1, systemd's CPUQuota=) while it sees them all: the
// smallest CPU quota of its cgroups, from the lines "ID:CONTROLLERS:PATH"
// of /proc/self/cgroup, CONTROLLERS empty for v2.
double cpu_quota()
{
    std::FILE* groups = std::fopen(own_cgroups_file(), "r");
    if (groups == nullptr)
        return 0;
    double smallest = 0;
    while (std::fgets(cgroup_path, sizeof cgroup_path, groups) != nullptr) {
        cgroup_path[std::strcspn(cgroup_path, "\n")] = '\0';
        char* controllers = std::strchr(cgroup_path, ':');
        char* folder = controllers != nullptr ? std::strchr(controllers + 1, ':') : nullptr;
        if (folder == nullptr)
            continue;
        *folder++ = '\0';
        ++controllers;
        if (*controllers == '\0' || has_cpu_controller(controllers))
            take_smaller(smallest, smallest_quota(controllers, folder));
    }
    (void)std::fclose(groups);
    return smallest;
}
#endif

// The processors the run may use: its affinity, and a cgroup's CPU quota
// in whole processors.
long usable_processors()
{
#ifdef __linux__
    cpu_set_t set;
    const int caller_errno = errno; // the caller's, whatever the files say
    static const double quota = cpu_quota();
    errno = caller_errno;
    if (quota > 0 && quota < 2)
        return 1;
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        count = CPU_COUNT(&set);
    if (quota > 0 && quota < static_cast<double>(count))
        count = static_cast<long>(quota);
    return count;
#else
    return sysconf(_SC_NPROCESSORS_ONLN);
#endif
}

// A helper that can only take turns with the caller gains nothing, and
// under a quota of less than two processors its hand-overs cost time.
bool has_one_processor()
{
    return usable_processors() < 2;
}

} // namespace

// Only the workers: the run's own thread, on which the handler runs,
// starts and stops them, so that none is ended while it is sent the
// signal. The readers beside them are started by the workers, and never
// wait but for a regular file's read, which a signal does not cut short;
// the committer's group is complete, and is put in place whole.
void break_helpers_waits()
{
    take_sigurg();
    for (int index = FIRST_WORKER_LANE; index < COMMITTER_LANE; ++index)
        if (lanes[index].running.load(std::memory_order_acquire))
            (void)pthread_kill(lanes[index].thread, SIGURG);
}

// The helper starts with the signals that the run watches or ignores
// blocked, so that an interruption, SIGPIPE and SIGXFSZ all go to the thread
// that writes and asks interrupted(), as they did before there was a
// helper: a wait of the caller's ends, as it did, and the helper's reads of
// a regular file are never cut short by a signal anyway. The signals of a
// fault stay unblocked: blocked, they would leave a faulting thread
// nowhere to go.
bool start_helper(int index, void (*job)(int lane))
{
    if (has_one_processor())
        return false;
    Lane& lane = lanes[index];
    static pthread_mutex_t lanes_made = PTHREAD_MUTEX_INITIALIZER;
    (void)pthread_mutex_lock(&lanes_made);
    // Made once a lane, so that a lane started again finds them as it left them.
    static bool made[HELPER_LANES];
    if (!made[index]) {
        (void)pthread_mutex_init(&lane.lock, nullptr);
        (void)pthread_cond_init(&lane.helper_sleeper.woken, nullptr);
        (void)pthread_cond_init(&lane.caller_sleeper.woken, nullptr);
        made[index] = true;
    }
    (void)pthread_mutex_unlock(&lanes_made);
    lane.job = job;
    lane.job_errno = 0;
    lane.helper_sleeper.asleep = false;
    lane.caller_sleeper.asleep = false;
    lane.handed.store(0);
    lane.done.store(0);
    lane.waited_for = 0;
    lane.stopping.store(false);
    sigset_t watched;
    sigset_t before;
    (void)sigemptyset(&watched);
    for (const int signal_number : WATCHED_SIGNALS)
        (void)sigaddset(&watched, signal_number);
    (void)pthread_sigmask(SIG_BLOCK, &watched, &before);
    const bool started = pthread_create(&lane.thread, nullptr, run_helper, &lane) == 0;
    (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
    lane.running.store(started, std::memory_order_release);
    return started;
}

namespace {

// Each worker holds a few descriptors at once, and each of the two groups
// wants room for one waiting file at least, and the releasers for one
// replaced file: with too few for two workers, the run's own thread
// converts every file, as with one processor.
int workers_the_descriptors_allow()
{
    const rlim_t limit = descriptor_limit();
    if (limit == 0 || limit == RLIM_INFINITY)
        return MOST_WORKERS;
    const rlim_t besides = DESCRIPTORS_KEPT + 2 * DESCRIPTORS_A_WAITING_FILE + 1;
    if (limit < besides + 2 * DESCRIPTORS_A_WORKER)
        return 1;
    const rlim_t allowed = (limit - besides) / DESCRIPTORS_A_WORKER;
    return allowed < MOST_WORKERS ? static_cast<int>(allowed) : MOST_WORKERS;
}

} // namespace

int worker_count()
{
    const long count = usable_processors();
    const int allowed = workers_the_descriptors_allow();
    if (count < 1)
        return 1;
    return count < allowed ? static_cast<int>(count) : allowed;
}

// errno is kept as the read or write before left it, whatever the C library
// does with it inside.
void hand_to_helper(int index)
{
    Lane& lane = lanes[index];
    const int error = errno;
    lane.handed.store(lane.handed.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    wake(lane, lane.helper_sleeper);
    errno = error;
}

void wait_for_helper(int index)
{
    Lane& lane = lanes[index];
    const int error = errno;
    wait_until(lane, Awaited::END, lane.caller_sleeper);
    ++lane.waited_for;
    errno = error;
}

void take_helper_errors(int index)
{
    if (lanes[index].job_errno != 0)
        errno = lanes[index].job_errno;
}

void stop_helper(int index)
{
    Lane& lane = lanes[index];
    lane.stopping.store(true, std::memory_order_release);
    wake(lane, lane.helper_sleeper);
    lane.running.store(false, std::memory_order_release);
    (void)pthread_join(lane.thread, nullptr);
}
