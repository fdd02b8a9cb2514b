#pragma once
// Files that replace their name only once complete.
//
// An output is written under a new temporary name in the directory of its
// final name and renamed over that name after its last byte was written and
// its descriptor closed. Until then an older file of that name stays as it
// was: a failed or interrupted run never leaves a truncated file that looks
// finished, and two runs writing the same name each leave a whole file.
// A final name that is a symbolic link is replaced itself, not written
// through.

// What `replacement_open` answers besides a descriptor.
enum : int {
  REPLACEMENT_FAILED = -1, // errno tells why
  REPLACEMENT_DIRECT = -2, // `name` is a device, pipe or socket: open it itself
};

// Creates the temporary file for `name`, with the permission bits `mode`
// leaves after the file-creation mask, open for reading and writing and
// closed on exec. Answers its descriptor and sets `*slot` (never 0), or one
// of the answers above.
int replacement_open(const char *name, unsigned mode, int *slot);

// The temporary file's name while `slot` is open.
const char *replacement_temporary(int slot);

// Renames the temporary file over its final name (the caller has closed the
// descriptor). On failure the temporary is removed, errno tells why and the
// answer is false. Either way the slot is released.
bool replacement_commit(int slot);

// Removes the temporary file and releases the slot.
void replacement_abandon(int slot);

// Removes every temporary file still open: for the process's exit paths.
void replacement_abandon_all();

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary files before the
// process ends by the signal. A signal the process ignores stays ignored.
void replacement_catch_signals();
