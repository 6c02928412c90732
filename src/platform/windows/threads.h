// What the Windows files need to know of the helper threads.
#pragma once

#include "platform.h"

// The buffers a thread may use for itself: one set for each worker, which
// its reader shares (it never asks the system beside it but to read), and
// one for the run's own thread.
constexpr int THREAD_SLOTS = MOST_WORKERS + 1;

// The calling thread's set: 0 for the run's own thread, 1 + the worker for a
// worker and its reader.
int thread_slot();

// Ends the part of a worker's job in which an interruption cancels the
// system calls that it waits on (an open that waits for another program's
// opportunistic lock, a read of a share): its contents are complete, and
// what is left to do is to finish them. Nothing on the run's own thread.
void end_cancellable_waits();
