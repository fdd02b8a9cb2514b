#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "support/alloc.h"
#include "support/arena.h"
#include "support/threads.h"

namespace {

struct ArenaDeleter {
  void operator()(block_arena *a) const { arena_delete(a); }
};
using ArenaPtr = std::unique_ptr<block_arena, ArenaDeleter>;

int chunk_count(const block_arena *a) {
  int n = 0;
  for (const arena_chunk *c = a->chunks; c; c = c->older)
    ++n;
  return n;
}

// Fills the whole block, so a block shorter than asked for would damage its neighbour or trip a
// sanitizer, and reused memory is known not to be zero.
char *alloc(block_arena *a, size_t size) {
  char *p = static_cast<char *>(arena_alloc(a, size));
  EXPECT_NE(p, nullptr);
  if (p) std::memset(p, 0xa5, size);
  return p;
}

TEST(SupportArena, BlocksAreAlignedAndContiguous) {
  ArenaPtr a(arena_create());
  ASSERT_NE(a, nullptr);
  const struct {
    // Sizes round up to a multiple of 8, so 9 takes 16 and 20 takes 24. Size 0 still takes 8,
    // which keeps two empty blocks at different addresses.
    size_t size, rounded;
  } cases[] = {{0, 8}, {1, 8}, {4, 8}, {8, 8}, {9, 16}, {20, 24}, {511, 512}};
  for (auto c : cases) {
    char *first = alloc(a.get(), c.size);
    char *second = alloc(a.get(), 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 8, 0u);
    // The gap between two neighbouring blocks is the rounded size of the first.
    EXPECT_EQ(second - first, static_cast<ptrdiff_t>(c.rounded)) << c.size;
  }
  EXPECT_EQ(chunk_count(a.get()), 1);
}

TEST(SupportArena, BigRequestGetsItsOwnChunk) {
  ArenaPtr a(arena_create());
  alloc(a.get(), a->bytes_left - 100);
  char *small = alloc(a.get(), 16);
  char *big = alloc(a.get(), 600); // does not fit in the 84 bytes left
  char *after = alloc(a.get(), 16);
  EXPECT_EQ(chunk_count(a.get()), 2);
  EXPECT_EQ(after, small + 16); // the small chunk stays current
  EXPECT_EQ(reinterpret_cast<uintptr_t>(big) % 8, 0u);
}

TEST(SupportArena, BigRequestThatFitsIsCutFromTheSmallChunk) {
  ArenaPtr a(arena_create());
  char *first = alloc(a.get(), 16);
  // Size alone does not force a separate chunk: there is room here, so the block directly follows
  // the first one.
  EXPECT_EQ(alloc(a.get(), 600), first + 16);
  EXPECT_EQ(chunk_count(a.get()), 1);
}

TEST(SupportArena, FullChunkStartsANewOne) {
  ArenaPtr a(arena_create());
  size_t space = a->bytes_left;
  // The chunk header is part of ARENA_CHUNK_SIZE, so usable space is the rest.
  EXPECT_EQ(space + sizeof(arena_chunk), ARENA_CHUNK_SIZE);
  alloc(a.get(), space - 8);
  alloc(a.get(), 8);
  // A request for exactly the remaining 8 bytes is met from the same chunk; only the next one
  // opens a new chunk.
  EXPECT_EQ(a->bytes_left, 0u);
  EXPECT_EQ(chunk_count(a.get()), 1);
  char *next = alloc(a.get(), 8);
  EXPECT_EQ(chunk_count(a.get()), 2);
  EXPECT_EQ(a->bytes_left, space - 8);
  EXPECT_EQ(next + 8, a->next_free);
}

TEST(SupportArena, ReleaseFreesTheBlockAndEverythingAfter) {
  ArenaPtr a(arena_create());
  alloc(a.get(), 100);
  char *mark = alloc(a.get(), 40);
  for (int i = 0; i < 200; ++i)
    alloc(a.get(), 100); // several more small chunks
  alloc(a.get(), 5000);  // and a big one
  EXPECT_GT(chunk_count(a.get()), 3);
  arena_release(a.get(), mark);
  EXPECT_EQ(chunk_count(a.get()), 1);
  // The same address comes back, so the release rewound to the start of the block and not to its
  // end.
  EXPECT_EQ(alloc(a.get(), 40), mark);
}

TEST(SupportArena, ReleaseKeepsOlderBigChunks) {
  ArenaPtr a(arena_create());
  char *early = alloc(a.get(), 16);
  // Uses up nearly all of the small chunk, so the 1000 bytes below need their own chunk while 16
  // more still fit here.
  alloc(a.get(), a->bytes_left - 200);
  char *big = alloc(a.get(), 1000);
  char *late = alloc(a.get(), 16);
  alloc(a.get(), 2000); // made after `late`: goes with it
  ASSERT_EQ(chunk_count(a.get()), 3);
  arena_release(a.get(), late);
  // The 2000-byte chunk is newer than late and goes; the 1000-byte one is older and stays beside
  // the small chunk.
  EXPECT_EQ(chunk_count(a.get()), 2);
  std::memset(big, 1, 1000); // still ours (the sanitizer build checks)
  EXPECT_EQ(alloc(a.get(), 16), late);
  arena_release(a.get(), early);
  EXPECT_EQ(chunk_count(a.get()), 1);
  EXPECT_EQ(a->next_free, early);
}

TEST(SupportArena, ReleasingABigBlockRewindsTheSmallChunk) {
  ArenaPtr a(arena_create());
  // Leaves 40 bytes in the small chunk: too few for 700, enough for the 16 that follow.
  size_t first = a->bytes_left - 40;
  char *before = alloc(a.get(), first);
  char *big = alloc(a.get(), 700);
  alloc(a.get(), 16); // allocated after the big block: released with it
  alloc(a.get(), 800);
  arena_release(a.get(), big);
  EXPECT_EQ(chunk_count(a.get()), 1);
  // The released block was not in the small chunk, yet that chunk must return to where it stood
  // when the big block was made, which takes back the 16 bytes too.
  EXPECT_EQ(a->next_free, before + first);
}

TEST(SupportArena, HelpersZeroAndCopy) {
  ArenaPtr a(arena_create());
  char *first = alloc(a.get(), 64);
  arena_release(a.get(), first); // the space is now dirty
  // Eight 8-byte elements take the same 64 bytes just released, which still hold the 0xa5 fill, so
  // zeros can only come from arena_array.
  uint64_t *array = arena_array<uint64_t>(a.get(), 8);
  ASSERT_NE(array, nullptr);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(array[i], 0u);
  EXPECT_STREQ(arena_strndup(a.get(), "section.text", 8), "section.");
  // SIZE_MAX / 4 elements of 8 bytes overflow size_t. The arena answers null here and does not end
  // the process as the or_die functions do.
  EXPECT_EQ(arena_array<uint64_t>(a.get(), SIZE_MAX / 4), nullptr);
  EXPECT_EQ(arena_alloc(a.get(), SIZE_MAX), nullptr);
}

// Arenas used at once from the pool's threads (each by one thread) never
// share memory: every block keeps the bytes its owner wrote.
TEST(SupportArena, ArenasOfDifferentThreadsDoNotOverlap) {
  threads_set_count(4);
  constexpr uint32_t ARENAS = 64;
  std::vector<int> bad(ARENAS, 0);
  parallel_for(ARENAS, 1, [&](uint32_t index) {
    ArenaPtr a(arena_create());
    std::vector<unsigned char *> blocks;
    for (int i = 0; i < 3000; i++) {
      size_t size = 8 + (i * 37 + index) % 600;
      auto *block = static_cast<unsigned char *>(arena_alloc(a.get(), size));
      if (!block) {
        bad[index]++;
        return;
      }
      std::memset(block, int(index), size);
      block[0] = (unsigned char)(size & 0xff);
      block[1] = (unsigned char)(size >> 8);
      blocks.push_back(block);
    }
    for (unsigned char *block : blocks) {
      size_t size = block[0] | size_t(block[1]) << 8;
      for (size_t k = 2; k < size; k++)
        if (block[k] != (unsigned char)index) {
          bad[index]++;
          break;
        }
    }
  });
  threads_set_count(0);
  for (uint32_t i = 0; i < ARENAS; i++)
    EXPECT_EQ(bad[i], 0) << "arena " << i;
}

TEST(SupportArenaDeathTest, ReleasingAForeignBlockIsAnInternalError) {
  ArenaPtr a(arena_create());
  alloc(a.get(), 16);
  // A stack address lies in no chunk of the arena.
  int local = 0;
  EXPECT_EXIT(
      {
        register_exit_hook([] { std::fputs("[exit hook]", stderr); });
        arena_release(a.get(), &local);
      },
      ::testing::ExitedWithCode(1),
      "internal error: .* at support/arena line [0-9]+\n\\[exit hook\\]$");
}

} // namespace
