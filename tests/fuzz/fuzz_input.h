// The fuzz input as a file: a handle opened with kest_open_read_custom reads
// the bytes from memory through these functions, as an archive's members
// read through their archive's I/O.
#ifndef VEK_TESTS_FUZZ_FUZZ_INPUT_H
#define VEK_TESTS_FUZZ_FUZZ_INPUT_H

#include <sys/stat.h>

#include <cstdint>
#include <cstring>

#include "kest/kest.h"

struct fuzz_input {
  const uint8_t *data;
  size_t size;
};

// Opening answers the fuzz_input given as the argument.
inline void *fuzz_input_open(kest *, void *argument) {
  return argument;
}

inline int64_t fuzz_input_read(kest *, void *stream, void *buffer, int64_t count,
                               int64_t position) {
  const fuzz_input *input = static_cast<const fuzz_input *>(stream);
  if (position < 0 || uint64_t(position) >= input->size) return 0;
  uint64_t left = input->size - uint64_t(position);
  uint64_t n = uint64_t(count) < left ? uint64_t(count) : left;
  std::memcpy(buffer, input->data + position, n);
  return int64_t(n);
}

inline int fuzz_input_stat(kest *, void *stream, struct stat *status) {
  status->st_size = off_t(static_cast<const fuzz_input *>(stream)->size);
  return 0;
}

// Reports of damaged input are expected; keep them off the terminal.
inline void fuzz_quiet_handler(const char *, ...) {}

#endif
