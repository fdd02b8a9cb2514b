// The worker pool: every index is run exactly once whatever the thread count
// and grain, loops started from a loop body run where they are, the calling
// thread takes part, and the default follows the affinity mask.
#include <atomic>
#include <gtest/gtest.h>
#include <sched.h>
#include <vector>

#include "support/threads.h"

namespace {

struct restore_count {
  ~restore_count() { threads_set_count(0); }
};

TEST(SupportThreads, EveryIndexOnceForEveryCountAndGrain) {
  restore_count restore;
  for (uint32_t threads : {1u, 2u, 4u, 15u}) {
    threads_set_count(threads);
    for (uint32_t grain : {0u, 1u, 7u, 64u, 5000u}) {
      for (uint32_t count : {0u, 1u, 2u, 63u, 1000u, 4097u}) {
        std::vector<std::atomic<uint32_t>> seen(count);
        parallel_for(count, grain, [&](uint32_t i) { seen[i].fetch_add(1); });
        for (uint32_t i = 0; i < count; i++)
          ASSERT_EQ(seen[i].load(), 1u)
              << threads << " threads, grain " << grain << ", index " << i;
      }
    }
  }
}

TEST(SupportThreads, BlocksAreFixedByCountAndGrain) {
  restore_count restore;
  threads_set_count(4);
  std::vector<uint32_t> ends(100, 0);
  threads_for(
      100, 30,
      [](void *context, uint32_t begin, uint32_t end) {
        static_cast<uint32_t *>(context)[begin] = end;
      },
      ends.data());
  EXPECT_EQ(ends[0], 30u);
  EXPECT_EQ(ends[30], 60u);
  EXPECT_EQ(ends[60], 90u);
  EXPECT_EQ(ends[90], 100u);
}

TEST(SupportThreads, NestedLoopRunsOnItsOwnThread) {
  restore_count restore;
  threads_set_count(4);
  std::atomic<uint32_t> total{0};
  std::atomic<bool> moved{false};
  parallel_for(8, 1, [&](uint32_t) {
    uint32_t self = threads_self();
    parallel_for(100, 1, [&](uint32_t i) {
      if (threads_self() != self) moved = true;
      total += i;
    });
  });
  EXPECT_EQ(total.load(), 8u * 4950u);
  EXPECT_FALSE(moved.load());
}

TEST(SupportThreads, WorkersAreNumberedAndTheCallerIsZero) {
  restore_count restore;
  threads_set_count(3);
  EXPECT_EQ(threads_self(), 0u);
  std::vector<std::atomic<uint32_t>> by_thread(3);
  parallel_for(3000, 1, [&](uint32_t) {
    uint32_t self = threads_self();
    ASSERT_LT(self, 3u);
    by_thread[self]++;
  });
  EXPECT_EQ(by_thread[0] + by_thread[1] + by_thread[2], 3000u);
  EXPECT_EQ(threads_self(), 0u);
}

TEST(SupportThreads, DefaultFollowsTheAffinityMask) {
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  uint32_t cores = uint32_t(CPU_COUNT(&mask));
  EXPECT_EQ(threads_available_cores(), cores);
  EXPECT_GE(threads_default_count(), 1u);
  EXPECT_LE(threads_default_count(), cores);
  threads_set_count(0);
  EXPECT_EQ(threads_count(), threads_default_count());
  threads_set_count(1);
  EXPECT_EQ(threads_count(), 1u);
}

} // namespace
