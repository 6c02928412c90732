// Interruptions and other signals on POSIX, and the standard descriptors.

#include "files.h"
#include "platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int INTERRUPTIONS[] = {SIGINT, SIGTERM, SIGHUP};

// Written by the handler on the run's own thread, read by every worker: a
// lock-free atomic is safe in a handler and between threads alike.
std::atomic<int> interruption;
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may write it");

extern "C" void record_interruption(int signal_number)
{
    int none = 0;
    (void)interruption.compare_exchange_strong(none, signal_number, std::memory_order_relaxed);
    const int caller_errno = errno;
    break_helpers_waits();
    errno = caller_errno;
}

// A signal ignored at the start (nohup, a background job of a script) is
// meant to be ignored, and stays so. One blocked at the start is never
// delivered to a handler either: it is not taken while the run waits.
bool has_default_action(int signal_number, const sigset_t& blocked)
{
    struct sigaction current;
    return sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
           sigismember(&blocked, signal_number) != 1;
}

sigset_t interruption_set()
{
    sigset_t set;
    (void)sigemptyset(&set);
    for (const int signal_number : INTERRUPTIONS)
        (void)sigaddset(&set, signal_number);
    return set;
}

// The interruptions that record_interruption takes: those not ignored from
// the start.
sigset_t taken_interruptions;

// Standard input opened for writing, standard output and standard error for
// reading: each stream's use of it fails, with EBADF, as on a closed one.
constexpr int NULL_DEVICE_ACCESS[] = {O_WRONLY, O_RDONLY, O_RDONLY};

bool is_closed(int fd)
{
    return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

} // namespace

// The lowest free number is the one open takes: the descriptors are opened
// in order, each on its own number. Where /dev/null cannot be opened, the
// root directory holds the number: reading and writing it fail alike.
void keep_standard_descriptors()
{
    (void)descriptor_limit(); // raised before anything is opened
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (is_closed(fd) && open("/dev/null", NULL_DEVICE_ACCESS[fd]) == -1)
            (void)open("/", O_RDONLY | O_DIRECTORY);
    make_room_for_descriptors();
}

// Without SA_RESTART, so that a wait ends when an interruption comes.
void watch_for_interruption()
{
    struct sigaction action = {};
    action.sa_handler = record_interruption;
    action.sa_mask = interruption_set();
    (void)sigemptyset(&taken_interruptions);
    sigset_t blocked;
    (void)sigemptyset(&blocked);
    (void)pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    for (const int signal_number : INTERRUPTIONS)
        if (has_default_action(signal_number, blocked) && sigaction(signal_number, &action, nullptr) == 0)
            (void)sigaddset(&taken_interruptions, signal_number);
    // A reader that goes away, or a file-size limit, makes the write fail
    // and the run say so, instead of killing it with the listing left.
    (void)std::signal(SIGPIPE, SIG_IGN);
    (void)std::signal(SIGXFSZ, SIG_IGN);
    // SIGURG, with which an interruption ends the workers' waits, is
    // theirs alone (break_helpers_waits): blocked here, so that one sent
    // from outside never reaches this thread's writes.
    sigset_t sigurg;
    (void)sigemptyset(&sigurg);
    (void)sigaddset(&sigurg, SIGURG);
    (void)pthread_sigmask(SIG_BLOCK, &sigurg, nullptr);
}

void hold_for_a_wait(sigset_t& before)
{
    (void)pthread_sigmask(SIG_BLOCK, &taken_interruptions, &before);
}

void take_held_interruption()
{
    const timespec none = {0, 0};
    const int caller_errno = errno;
    const int signal_number = sigtimedwait(&taken_interruptions, nullptr, &none);
    if (signal_number > 0)
        record_interruption(signal_number);
    errno = caller_errno;
}

void end_hold_for_a_wait(const sigset_t& before)
{
    take_held_interruption();
    (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

bool interrupted()
{
    return interruption.load(std::memory_order_relaxed) != 0;
}

void hold_interruptions()
{
    const sigset_t set = interruption_set();
    (void)sigprocmask(SIG_BLOCK, &set, nullptr);
}

// Unblocked with its default action back, a signal that came again during
// the clean-up ends the process at once; otherwise raising it does. The
// caller sees death by that signal.
void end_interrupted()
{
    const int signal_number = interruption.load(std::memory_order_relaxed);
    (void)std::signal(signal_number, SIG_DFL);
    sigset_t set;
    (void)sigemptyset(&set);
    (void)sigaddset(&set, signal_number);
    (void)sigprocmask(SIG_UNBLOCK, &set, nullptr);
    (void)raise(signal_number);
    // cppcheck-suppress unreachableCode ; reached only if the signal did not end the process
    _exit(128 + signal_number);
}
