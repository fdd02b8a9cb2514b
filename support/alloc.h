#pragma once
// Memory allocation that never returns failure, and the exit hooks that run
// on every orderly end of the process.
//
// The *_or_die routines report "out of memory allocating N bytes" and end
// the process with status 1 through exit_with_hooks, so callers never check
// their results.

#include <cstddef>

// Remembers `name` for the out-of-memory report and, on the first call, the
// current program break (the report says how much memory was taken since).
void record_program_name(const char *name);

// As malloc/calloc/realloc, but never fail. A size of 0 becomes 1; for
// calloc_or_die a 0 count or size becomes 1 x 1.
void *malloc_or_die(size_t size);
void *calloc_or_die(size_t count, size_t size);
void *realloc_or_die(void *block, size_t size);
char *strdup_or_die(const char *text);

// Prints the out-of-memory report for a request of `size` bytes and ends
// the process through exit_with_hooks(1).
[[noreturn]] void out_of_memory(size_t size);

// Registers `hook` to run when the process ends through exit_with_hooks.
// Returns 0, or -1 when the hook could not be recorded.
int register_exit_hook(void (*hook)());

// Runs every registered hook, newest first, then ends the process with
// `status`. A hook that itself ends the process through exit_with_hooks
// does not run again, and the remaining hooks still run.
[[noreturn]] void exit_with_hooks(int status);

// Consistency failure inside the support library (`unit` names the source,
// as "support/hashtab"): reports the place on
// standard error and ends through exit_with_hooks(1), so that the exit hook
// still removes an unfinished output.
[[noreturn]] void support_internal_error(const char *unit, int line, const char *what);
