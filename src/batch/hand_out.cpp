// The files go round the workers in turn, and each worker has a queue of
// JOBS_A_WORKER of them: it goes from one file to the next while the run's
// own thread tells the ones before, and sleeps only once its queue is
// empty. Files are told in the order they were handed out, each once its
// worker is done with it.

#include "hand_out.h"

#include "measurement_convert.h"
#include "platform.h"

#include <algorithm>
#include <iterator>

namespace {

// A worker's files in hand, taken in turn.
struct Worker {
    FileJob jobs[JOBS_A_WORKER];
    // The one it converts now, or takes next: the worker's own to change.
    int converting;
};

Worker workers[MOST_WORKERS];
// How many workers convert files beside the run's own thread: none where
// one processor converts one file at a time, on the run's own thread.
int workers_started;
// The slot of the job that the next listed file takes. Slots go round the
// workers, and round each one's jobs, so that the oldest job in hand is
// always the next.
int next_slot;
void (*convert_job)(int worker, FileJob& job);
void (*tell_job)(int worker, FileJob& job);

int slot_count()
{
    return workers_started > 0 ? workers_started * JOBS_A_WORKER : 1;
}

int worker_of(int slot)
{
    return workers_started > 0 ? slot % workers_started : 0;
}

FileJob& job_in(int slot)
{
    return workers[worker_of(slot)].jobs[workers_started > 0 ? slot / workers_started : 0];
}

void finish_slot(int slot)
{
    FileJob& job = job_in(slot);
    if (!job.busy)
        return;
    const int worker = worker_of(slot);
    if (workers_started > 0)
        wait_for_helper(FIRST_WORKER_LANE + worker);
    job.busy = false;
    tell_job(worker, job);
}

void convert_in_worker(int lane)
{
    const int worker = lane - FIRST_WORKER_LANE;
    Worker& own = workers[worker];
    convert_job(worker, own.jobs[own.converting]);
    own.converting = (own.converting + 1) % JOBS_A_WORKER;
}

} // namespace

// Fewer than two workers convert no faster than the run's own thread alone.
void start_workers(void (*convert)(int worker, FileJob& job), void (*tell)(int worker, FileJob& job))
{
    convert_job = convert;
    tell_job = tell;
    const int wanted = worker_count();
    workers_started = 0;
    next_slot = 0;
    for (Worker& worker : workers)
        worker.converting = 0;
    while (wanted > 1 && workers_started < wanted &&
           start_helper(FIRST_WORKER_LANE + workers_started, convert_in_worker))
        ++workers_started;
    if (workers_started == 1) {
        stop_helper(FIRST_WORKER_LANE);
        workers_started = 0;
    }
    share_blocks_among(workers_started > 0 ? workers_started : 1);
}

FileJob& free_job()
{
    finish_slot(next_slot);
    return job_in(next_slot);
}

void hand_out_job()
{
    FileJob& job = job_in(next_slot);
    job.busy = true;
    if (workers_started == 0) {
        convert_job(0, job);
        job.busy = false;
        tell_job(0, job);
        return;
    }
    const int worker = worker_of(next_slot);
    next_slot = (next_slot + 1) % slot_count();
    hand_to_helper(FIRST_WORKER_LANE + worker);
}

FileJob& job_of(int worker)
{
    return workers[worker].jobs[workers[worker].converting];
}

bool data_file_in_hand(const char* name)
{
    return std::any_of(std::begin(workers), std::end(workers), [name](const Worker& worker) {
        return std::any_of(std::begin(worker.jobs), std::end(worker.jobs), [name](const FileJob& job) {
            return job.busy && may_be_same_data_file(job.output_name, name);
        });
    });
}

void finish_jobs()
{
    const int count = slot_count();
    for (int i = 0; i < count; ++i)
        finish_slot((next_slot + i) % count);
}

void stop_workers()
{
    finish_jobs();
    for (int i = 0; i < workers_started; ++i)
        stop_helper(FIRST_WORKER_LANE + i);
    workers_started = 0;
}
