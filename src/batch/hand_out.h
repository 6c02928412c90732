// The hand-out of listed files to the workers that convert them beside the
// run's own thread, each worker with a queue of its own.
#pragma once

#include "measurement_convert.h"
#include "name_builder.h"
#include "platform.h"

#include <cstddef>

// A reason with the name of the file it is about.
constexpr std::size_t JOB_REASON_SIZE = NAME_BUFFER_SIZE + 128;

// One listed file, converted by a worker: its names, and what came of it
// for the run's own thread to tell, in the listing's order. The worker
// writes it while it converts the file; the run's own thread reads it only
// once the worker is done.
struct FileJob {
    const char* new_contents_problem;
    DataFileFate fate;
    char input_name[NAME_BUFFER_SIZE];
    char output_name[NAME_BUFFER_SIZE];
    char reason[JOB_REASON_SIZE];
    bool busy; // handed out, not yet told: the run's own thread's alone
    bool has_message;
    bool about_input; // the message names the measurement file
    bool cut_short;
    bool waiting;        // the contents are to be handed to the group
    bool took_data_file; // the new contents are whole and took its place
    ConversionSummary summary;
};

// Starts the workers beside the run's own thread, where the processors
// allow. convert converts a job's file, on its worker, or on the run's own
// thread as worker 0 where none started; tell tells what came of it, on
// the run's own thread, in the listing's order.
void start_workers(void (*convert)(int worker, FileJob& job), void (*tell)(int worker, FileJob& job));

// The job that the next listed file takes, once what came of the file it
// held before is told.
FileJob& free_job();

// Hands the job that free_job gave, its names filled in, to its worker,
// which converts it once those handed to it before are done; where no
// worker started, converts and tells it here and now.
void hand_out_job();

// The job the worker converts.
FileJob& job_of(int worker);

// True where a file in hand is to give a data file that may be name.
bool data_file_in_hand(const char* name);

// Waits for every file in hand and tells each, oldest first.
void finish_jobs();

// Tells every file in hand, and ends the workers.
void stop_workers();
