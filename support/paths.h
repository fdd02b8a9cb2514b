#pragma once
// File-name services.

// The part of `path` after its last '/', or the whole path.
const char *last_path_component(const char *path);

// The canonical absolute form of `path` (symbolic links resolved) in a
// malloc_or_die block, or a copy of `path` when that fails.
char *canonical_path(const char *path);

// Removes `path` only when it is a regular file or a symbolic link
// (examined without following links). Returns 0 on success, non-zero when
// nothing was removed.
int remove_if_ordinary(const char *path);

// Relocates the configured directory `target_dir` relative to where the
// running program `program` (argv[0], looked up along PATH when it has no
// '/') really is, given that it was configured to live in `bin_dir`.
// Answers a new malloc_or_die string, or null when any argument is null,
// the program runs from `bin_dir`, or the two directories share no leading
// component.
char *relocated_prefix(const char *program, const char *bin_dir, const char *target_dir);
