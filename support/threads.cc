// The worker pool: fixed workers started once, sleeping on a condition
// variable between loops.  A loop is published in the pool's one loop
// record; every thread, the caller included, takes blocks from a ticket
// that carries the loop's generation beside the next block, so that a
// worker waking late, after its loop is over, takes nothing from the next
// one by mistake.  The caller waits only for the blocks to be finished,
// never for idle workers to be scheduled: on a busy machine a worker may
// wake long after the work is done.  The workers are never joined: the
// process may end with them asleep.
#include "support/threads.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace {

// Past this many threads the serial parts of a link dominate and each
// extra thread only adds start-up and contention.
constexpr uint32_t DEFAULT_CAP = 8;
constexpr uint32_t MAXIMUM_THREADS = 1024;

// The loop being run.  Its fields change only while no block of it is
// unfinished; a thread reads them after taking a block, which keeps the
// loop from ending.
struct loop {
  std::atomic<threads_body> body{nullptr};
  std::atomic<void *> context{nullptr};
  std::atomic<uint32_t> count{0};
  std::atomic<uint32_t> grain{1};
  std::atomic<uint32_t> blocks{0};
  std::atomic<uint32_t> threads{1}; // threads it may use, the caller included
  // generation << 32 | next block
  std::atomic<uint64_t> ticket{0};
  std::atomic<uint32_t> unfinished{0};
};

struct pool {
  std::mutex lock;
  std::condition_variable wake; // a new loop was published
  std::condition_variable done; // the loop's last block finished
  loop work;
  uint32_t generation = 0; // of the loop published last, under the lock
  uint32_t started = 0;    // workers running
};

uint32_t requested = 0; // 0: the default
pool *the_pool = nullptr;
thread_local uint32_t self_index = 0;
thread_local bool in_loop = false;

// Takes blocks of loop `generation` until none are left.
void run_blocks(pool *p, uint32_t generation) {
  loop &work = p->work;
  for (;;) {
    uint64_t ticket = work.ticket.load(std::memory_order_acquire);
    if (uint32_t(ticket >> 32) != generation) return;
    uint32_t block = uint32_t(ticket);
    if (block >= work.blocks.load(std::memory_order_relaxed)) return;
    if (!work.ticket.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel)) continue;
    uint32_t grain = work.grain.load(std::memory_order_relaxed);
    uint32_t count = work.count.load(std::memory_order_relaxed);
    uint64_t begin = uint64_t(block) * grain;
    uint64_t end = begin + grain < count ? begin + grain : count;
    work.body.load(std::memory_order_relaxed)(work.context.load(std::memory_order_relaxed),
                                              uint32_t(begin), uint32_t(end));
    if (work.unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard<std::mutex> guard(p->lock);
      p->done.notify_all();
    }
  }
}

void worker(pool *p, uint32_t index) {
  self_index = index;
  in_loop = true;
  uint32_t seen = 0;
  std::unique_lock<std::mutex> guard(p->lock);
  for (;;) {
    p->wake.wait(guard, [&] { return p->generation != seen; });
    seen = p->generation;
    // Workers started for an earlier, larger count sit this one out.
    if (index >= p->work.threads.load(std::memory_order_relaxed)) continue;
    guard.unlock();
    run_blocks(p, seen);
    guard.lock();
  }
}

// Starts the workers up to `wanted` threads in all.
void start_workers(pool *p, uint32_t wanted) {
  while (p->started + 1 < wanted) {
    p->started++;
    std::thread(worker, p, p->started).detach();
  }
}

} // namespace

void threads_set_count(uint32_t count) {
  requested = count > MAXIMUM_THREADS ? MAXIMUM_THREADS : count;
}

uint32_t threads_available_cores() {
  cpu_set_t mask;
  if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
    int cores = CPU_COUNT(&mask);
    if (cores > 0) return uint32_t(cores);
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? uint32_t(online) : 1;
}

uint32_t threads_default_count() {
  uint32_t cores = threads_available_cores();
  return cores < DEFAULT_CAP ? cores : DEFAULT_CAP;
}

uint32_t threads_count() {
  return requested ? requested : threads_default_count();
}

uint32_t threads_self() {
  return self_index;
}

void threads_for(uint32_t count, uint32_t grain, threads_body body, void *context) {
  if (count == 0) return;
  if (grain == 0) grain = 1;
  uint32_t blocks = uint32_t((uint64_t(count) + grain - 1) / grain);
  uint32_t threads = threads_count();
  if (threads <= 1 || blocks == 1 || in_loop) {
    body(context, 0, count);
    return;
  }
  if (!the_pool) the_pool = new pool;
  pool *p = the_pool;
  loop &work = p->work;
  uint32_t generation;
  {
    std::lock_guard<std::mutex> guard(p->lock);
    start_workers(p, threads);
    generation = ++p->generation;
    work.body.store(body, std::memory_order_relaxed);
    work.context.store(context, std::memory_order_relaxed);
    work.count.store(count, std::memory_order_relaxed);
    work.grain.store(grain, std::memory_order_relaxed);
    work.blocks.store(blocks, std::memory_order_relaxed);
    work.threads.store(threads, std::memory_order_relaxed);
    work.unfinished.store(blocks, std::memory_order_relaxed);
    work.ticket.store(uint64_t(generation) << 32, std::memory_order_release);
  }
  p->wake.notify_all();
  in_loop = true;
  run_blocks(p, generation);
  in_loop = false;
  std::unique_lock<std::mutex> guard(p->lock);
  p->done.wait(guard, [&] { return work.unfinished.load(std::memory_order_acquire) == 0; });
}
