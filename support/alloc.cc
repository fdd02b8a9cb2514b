// Allocation that exits on failure, and the exit hooks.

#include "support/alloc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// The first byte of the program's initialised data (defined by the C
// library's start files); the out-of-memory report counts from here when no
// program break was recorded.
extern "C" char __data_start[];

namespace {

const char *recorded_name = "";
char *first_break = nullptr;

constexpr int HOOKS_PER_BLOCK = 32;

struct exit_hook_block {
  exit_hook_block *older;
  int count;
  void (*hooks[HOOKS_PER_BLOCK])();
};

// The first block is static so that registering the first hooks cannot fail.
exit_hook_block first_hook_block;
exit_hook_block *newest_hook_block = &first_hook_block;

} // namespace

void record_program_name(const char *name) {
  recorded_name = name ? name : "";
  if (!first_break) first_break = static_cast<char *>(sbrk(0));
}

void out_of_memory(size_t size) {
  char *start = first_break ? first_break : __data_start;
  char *now = static_cast<char *>(sbrk(0));
  unsigned long taken = now > start ? static_cast<unsigned long>(now - start) : 0;
  std::fprintf(stderr, "\n%s%sout of memory allocating %lu bytes after a total of %lu bytes\n",
               recorded_name, *recorded_name ? ": " : "", static_cast<unsigned long>(size), taken);
  exit_with_hooks(1);
}

void *malloc_or_die(size_t size) {
  if (size == 0) size = 1;
  void *block = std::malloc(size);
  if (!block) out_of_memory(size);
  return block;
}

void *calloc_or_die(size_t count, size_t size) {
  if (count == 0 || size == 0) count = size = 1;
  void *block = std::calloc(count, size);
  if (!block) out_of_memory(count > SIZE_MAX / size ? SIZE_MAX : count * size);
  return block;
}

void *realloc_or_die(void *block, size_t size) {
  if (size == 0) size = 1;
  void *grown = block ? std::realloc(block, size) : std::malloc(size);
  if (!grown) out_of_memory(size);
  return grown;
}

char *strdup_or_die(const char *text) {
  size_t length = std::strlen(text) + 1;
  return static_cast<char *>(std::memcpy(malloc_or_die(length), text, length));
}

int register_exit_hook(void (*hook)()) {
  exit_hook_block *block = newest_hook_block;
  if (block->count == HOOKS_PER_BLOCK) {
    block = static_cast<exit_hook_block *>(std::calloc(1, sizeof(exit_hook_block)));
    if (!block) return -1;
    block->older = newest_hook_block;
    newest_hook_block = block;
  }
  block->hooks[block->count++] = hook;
  return 0;
}

void exit_with_hooks(int status) {
  // Each hook is taken off the list before it runs, so a hook that ends the
  // process again (a fatal message inside it) never runs twice and the
  // others still run.
  for (;;) {
    exit_hook_block *block = newest_hook_block;
    if (block->count == 0) {
      if (!block->older) break;
      newest_hook_block = block->older;
      continue;
    }
    void (*hook)() = block->hooks[--block->count];
    hook();
  }
  std::exit(status);
}

void support_internal_error(const char *unit, int line, const char *what) {
  std::fprintf(stderr, "%s%sinternal error: %s at %s line %d\n", recorded_name,
               *recorded_name ? ": " : "", what, unit, line);
  exit_with_hooks(1);
}
