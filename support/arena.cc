// The block arena.

#include "support/arena.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "support/alloc.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ARENA_CHUNKS_FROM_MALLOC 1
#endif
#endif

namespace {

constexpr size_t HEADER_SIZE = sizeof(arena_chunk);
static_assert(HEADER_SIZE % ARENA_ALIGNMENT == 0);
constexpr size_t SMALL_SPACE = ARENA_CHUNK_SIZE - HEADER_SIZE;
static_assert(SMALL_SPACE % ARENA_ALIGNMENT == 0 && SMALL_SPACE >= ARENA_BIG_REQUEST);

char *chunk_space(arena_chunk *chunk) {
  return reinterpret_cast<char *>(chunk) + HEADER_SIZE;
}

bool is_big(const arena_chunk *chunk) {
  return chunk->small_position != nullptr;
}

bool small_chunk_holds(arena_chunk *chunk, const char *position) {
  char *space = chunk_space(chunk);
  return position >= space && position <= space + SMALL_SPACE;
}

void make_current(block_arena *arena, arena_chunk *chunk, char *position) {
  arena->current = chunk;
  arena->next_free = position;
  arena->bytes_left = static_cast<size_t>(chunk_space(chunk) + SMALL_SPACE - position);
}

// Small chunks are cut from 2 MiB regions marked for transparent huge
// pages: a link that fills tens of megabytes of records then takes a few
// dozen page faults instead of thousands, and its random walks over symbol
// and section records miss the TLB far less.  A freed small chunk goes on
// a free list for the next arena; the regions live as long as the process.
// Each thread has its own regions and free list, so that files read on
// the pool's workers take chunks without a lock.  Under AddressSanitizer
// every chunk is its own heap block, so that use of a closed file's records
// is still caught.
#ifdef ARENA_CHUNKS_FROM_MALLOC

arena_chunk *take_small_chunk() {
  return static_cast<arena_chunk *>(std::malloc(ARENA_CHUNK_SIZE));
}

void free_chunk(arena_chunk *chunk) {
  std::free(chunk);
}

#else

constexpr size_t REGION_SIZE = size_t(2) << 20;

thread_local arena_chunk *free_small_chunks;
thread_local char *region_next;
thread_local char *region_end;

bool map_region() {
  char *region = nullptr;
  void *mapped =
      mmap(nullptr, 2 * REGION_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped != MAP_FAILED) {
    // Keep the aligned 2 MiB inside the mapping so that it can be one huge
    // page.
    char *start = static_cast<char *>(mapped);
    region = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(start) + REGION_SIZE - 1) &
                                      ~uintptr_t(REGION_SIZE - 1));
    if (region != start) munmap(start, size_t(region - start));
    munmap(region + REGION_SIZE, size_t(start + 2 * REGION_SIZE - (region + REGION_SIZE)));
    madvise(region, REGION_SIZE, MADV_HUGEPAGE);
  } else {
    region = static_cast<char *>(std::malloc(REGION_SIZE));
    if (!region) return false;
  }
  region_next = region;
  region_end = region + REGION_SIZE;
  return true;
}

arena_chunk *take_small_chunk() {
  if (arena_chunk *chunk = free_small_chunks) {
    free_small_chunks = chunk->older;
    return chunk;
  }
  if (size_t(region_end - region_next) < ARENA_CHUNK_SIZE && !map_region()) return nullptr;
  arena_chunk *chunk = reinterpret_cast<arena_chunk *>(region_next);
  region_next += ARENA_CHUNK_SIZE;
  return chunk;
}

void free_chunk(arena_chunk *chunk) {
  if (is_big(chunk)) {
    std::free(chunk);
    return;
  }
  chunk->older = free_small_chunks;
  free_small_chunks = chunk;
}

#endif

arena_chunk *new_small_chunk(arena_chunk *older) {
  arena_chunk *chunk = take_small_chunk();
  if (!chunk) return nullptr;
  chunk->older = older;
  chunk->small_position = nullptr;
  return chunk;
}

} // namespace

block_arena *arena_create() {
  block_arena *arena = static_cast<block_arena *>(std::malloc(sizeof(block_arena)));
  if (!arena) return nullptr;
  arena_chunk *first = new_small_chunk(nullptr);
  if (!first) {
    std::free(arena);
    return nullptr;
  }
  arena->chunks = first;
  make_current(arena, first, chunk_space(first));
  return arena;
}

void *arena_alloc_new_chunk(block_arena *arena, size_t size) {
  if (size >= ARENA_BIG_REQUEST) {
    if (size > SIZE_MAX - HEADER_SIZE) return nullptr;
    arena_chunk *chunk = static_cast<arena_chunk *>(std::malloc(HEADER_SIZE + size));
    if (!chunk) return nullptr;
    chunk->older = arena->chunks;
    chunk->small_position = arena->next_free;
    arena->chunks = chunk;
    return chunk_space(chunk);
  }
  arena_chunk *chunk = new_small_chunk(arena->chunks);
  if (!chunk) return nullptr;
  arena->chunks = chunk;
  make_current(arena, chunk, chunk_space(chunk) + size);
  return chunk_space(chunk);
}

char *arena_strndup(block_arena *arena, const char *text, size_t length) {
  char *copy = static_cast<char *>(arena_alloc(arena, length + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

void arena_release(block_arena *arena, void *block) {
  char *position = static_cast<char *>(block);

  // Find the chunk that holds the block.
  arena_chunk *holder = arena->chunks;
  while (holder &&
         !(is_big(holder) ? position == chunk_space(holder) : small_chunk_holds(holder, position)))
    holder = holder->older;
  if (!holder)
    support_internal_error("support/arena", __LINE__, "releasing a block the arena does not hold");

  // The small chunk and position that become current. A big block goes
  // back to the position the small chunk had when the big block was made.
  arena_chunk *small = holder;
  char *small_position = position;
  if (is_big(holder)) {
    small_position = holder->small_position;
    small = holder->older;
    while (!small_chunk_holds(small, small_position) || is_big(small))
      small = small->older;
  }

  // Free the chunks newer than the holder (and a big holder itself). A big
  // chunk made while `small` was current, before the released position was
  // reached, is older than the block and survives.
  arena_chunk **link = &arena->chunks;
  arena_chunk *stop = is_big(holder) ? holder->older : holder;
  while (*link != stop) {
    arena_chunk *chunk = *link;
    bool survives = !is_big(holder) && is_big(chunk) &&
                    small_chunk_holds(small, chunk->small_position) &&
                    chunk->small_position <= small_position;
    if (survives) {
      link = &chunk->older;
    } else {
      *link = chunk->older;
      free_chunk(chunk);
    }
  }
  make_current(arena, small, small_position);
}

void arena_delete(block_arena *arena) {
  if (!arena) return;
  for (arena_chunk *chunk = arena->chunks; chunk;) {
    arena_chunk *older = chunk->older;
    free_chunk(chunk);
    chunk = older;
  }
  std::free(arena);
}
