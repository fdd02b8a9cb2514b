#pragma once
// The block arena: many small blocks freed together (or rolled back to a
// mark with arena_release). Used for everything that belongs to an open
// file, the link hash table's entries and the front end's script records.
//
// Blocks are aligned to 8 bytes. Small requests are cut from chunks of
// ARENA_CHUNK_SIZE bytes; a request of ARENA_BIG_REQUEST bytes or more gets
// a chunk of its own, and the current small chunk stays in use.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

constexpr size_t ARENA_ALIGNMENT = 8;
constexpr size_t ARENA_CHUNK_SIZE = 4064;
constexpr size_t ARENA_BIG_REQUEST = 512;

struct arena_chunk {
  arena_chunk *older;
  // Small chunks: null. Big chunks: the free position of the current small
  // chunk when this chunk was made, so that a release can tell whether the
  // chunk is older or newer than the released block.
  char *small_position;
};

struct block_arena {
  arena_chunk *chunks;  // newest first
  arena_chunk *current; // the small chunk that small requests are cut from
  char *next_free;      // free position in `current`
  size_t bytes_left;    // bytes left after `next_free` in `current`
};

// Makes an arena with its first small chunk; null when memory is exhausted.
block_arena *arena_create();

// Out-of-line part of arena_alloc: a new chunk is needed.
void *arena_alloc_new_chunk(block_arena *arena, size_t rounded_size);

// Allocates `size` bytes (rounded up to a multiple of 8; 0 counts as 8);
// null when memory is exhausted.
inline void *arena_alloc(block_arena *arena, size_t size) {
  if (size > SIZE_MAX - ARENA_ALIGNMENT) return nullptr;
  size = size == 0 ? ARENA_ALIGNMENT : (size + ARENA_ALIGNMENT - 1) & ~(ARENA_ALIGNMENT - 1);
  if (size <= arena->bytes_left) {
    char *block = arena->next_free;
    arena->next_free += size;
    arena->bytes_left -= size;
    return block;
  }
  return arena_alloc_new_chunk(arena, size);
}

// Zero-filled arena_alloc.
inline void *arena_zalloc(block_arena *arena, size_t size) {
  void *block = arena_alloc(arena, size);
  if (block) std::memset(block, 0, size);
  return block;
}

// A zero-filled array of `count` records of a trivial type; null when
// memory is exhausted or the size overflows.
template <typename T> T *arena_array(block_arena *arena, size_t count) {
  static_assert(std::is_trivially_destructible_v<T> && alignof(T) <= ARENA_ALIGNMENT);
  if (count > SIZE_MAX / sizeof(T)) return nullptr;
  return static_cast<T *>(arena_zalloc(arena, count * sizeof(T)));
}

// A copy of `length` bytes of `text` with a terminating NUL.
char *arena_strndup(block_arena *arena, const char *text, size_t length);

// Frees `block` and everything allocated after it. A block that the arena
// did not hand out ends the process as an internal error.
void arena_release(block_arena *arena, void *block);

// Frees every chunk and the arena record.
void arena_delete(block_arena *arena);
