// The block arena.

#include "support/arena.h"

#include <cstdlib>

#include "support/alloc.h"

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

arena_chunk *new_small_chunk(arena_chunk *older) {
  arena_chunk *chunk = static_cast<arena_chunk *>(std::malloc(ARENA_CHUNK_SIZE));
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
      std::free(chunk);
    }
  }
  make_current(arena, small, small_position);
}

void arena_delete(block_arena *arena) {
  if (!arena) return;
  for (arena_chunk *chunk = arena->chunks; chunk;) {
    arena_chunk *older = chunk->older;
    std::free(chunk);
    chunk = older;
  }
  std::free(arena);
}
