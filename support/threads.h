#pragma once
// The program's one pool of worker threads.  Work is handed out as a
// parallel loop over an index range; whatever a loop body produces must be
// kept by index, never in the order bodies finish, so that the result is the
// same for every thread count.  No other unit starts threads.

#include <cstdint>

// Sets the number of threads loops use, the calling thread included; 0
// chooses the default (`threads_default_count`).  Takes effect before the
// first loop; the workers are started by the first loop that needs them.
void threads_set_count(uint32_t count);
uint32_t threads_count();

// The cores the process may run on (its affinity mask), capped where more
// threads stop paying for their start-up in a link.
uint32_t threads_default_count();
// The cores the process may run on, uncapped.
uint32_t threads_available_cores();

// Index of the calling thread in the pool: 0 for the thread that started
// the loop, 1 .. threads_count() - 1 for the workers.  For per-thread
// scratch buffers.
uint32_t threads_self();

// Runs body(context, begin, end) over [0, count) split into blocks of at
// most `grain` indices; the blocks are fixed by count and grain alone.  The
// calling thread takes part and returns when every block is done.  Loops do
// not nest: a body that starts a loop runs it on its own thread.
using threads_body = void (*)(void *context, uint32_t begin, uint32_t end);
void threads_for(uint32_t count, uint32_t grain, threads_body body, void *context);

// The same with a callable taking one index.
template <class F> void parallel_for(uint32_t count, uint32_t grain, F &&each) {
  auto run = [](void *context, uint32_t begin, uint32_t end) {
    F &f = *static_cast<F *>(context);
    for (uint32_t i = begin; i < end; i++)
      f(i);
  };
  threads_for(count, grain, run, static_cast<void *>(&each));
}
