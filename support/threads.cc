// The worker pool: fixed workers started once, sleeping on a condition
// variable between loops.  A loop publishes its body and block count; every
// thread, the caller included, takes blocks from one atomic counter until
// none are left, and the caller waits until the last block is finished.
// The workers are never joined: the process may end with them asleep.
#include "support/threads.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Past this many threads the serial parts of a link dominate and each
// extra thread only adds start-up and contention.
constexpr uint32_t DEFAULT_CAP = 8;
constexpr uint32_t MAXIMUM_THREADS = 1024;

struct loop {
  threads_body body = nullptr;
  void *context = nullptr;
  uint32_t count = 0;
  uint32_t grain = 1;
  uint32_t blocks = 0;
  uint32_t threads = 1; // threads it may use, the caller included
  std::atomic<uint32_t> next{0};
  std::atomic<uint32_t> unfinished{0};
};

struct pool {
  std::mutex lock;
  std::condition_variable wake; // a new loop was published
  std::condition_variable done; // the loop's last block finished
  loop *current = nullptr;
  uint64_t generation = 0;
  uint32_t started = 0; // workers running
  uint32_t busy = 0;    // workers inside the current loop
};

uint32_t requested = 0; // 0: the default
pool *the_pool = nullptr;
thread_local uint32_t self_index = 0;
thread_local bool in_loop = false;

// Takes blocks of `work` until none are left.
void run_blocks(loop *work) {
  for (;;) {
    uint32_t block = work->next.fetch_add(1, std::memory_order_relaxed);
    if (block >= work->blocks) break;
    uint64_t begin = uint64_t(block) * work->grain;
    uint64_t end = begin + work->grain < work->count ? begin + work->grain : work->count;
    work->body(work->context, uint32_t(begin), uint32_t(end));
    work->unfinished.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void worker(pool *p, uint32_t index) {
  self_index = index;
  in_loop = true;
  uint64_t seen = 0;
  std::unique_lock<std::mutex> guard(p->lock);
  for (;;) {
    p->wake.wait(guard, [&] { return p->generation != seen; });
    seen = p->generation;
    loop *work = p->current;
    // Workers started for an earlier, larger count sit this one out.
    if (!work || index >= work->threads) continue;
    p->busy++;
    guard.unlock();
    run_blocks(work);
    guard.lock();
    if (--p->busy == 0) p->done.notify_all();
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
  loop work;
  work.body = body;
  work.context = context;
  work.count = count;
  work.grain = grain;
  work.blocks = blocks;
  work.threads = threads;
  work.unfinished.store(blocks, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> guard(p->lock);
    start_workers(p, threads);
    p->current = &work;
    p->generation++;
  }
  p->wake.notify_all();
  in_loop = true;
  run_blocks(&work);
  in_loop = false;
  // The loop lives on this stack: it is over when every block is done and
  // no worker is still inside it.  Workers pick a loop up under the lock, so
  // once it is unpublished none can reach it.
  std::unique_lock<std::mutex> guard(p->lock);
  p->done.wait(
      guard, [&] { return p->busy == 0 && work.unfinished.load(std::memory_order_acquire) == 0; });
  p->current = nullptr;
}
