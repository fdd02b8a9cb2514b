// Wall time of each phase of a link, for --stats: a slow link shows where
// its time went.
#pragma once

#include <cstdint>

enum link_phase : uint8_t {
  PHASE_READING,  // opening and reading inputs, archive scanning
  PHASE_MAPPING,  // mapping input sections to output sections, orphans
  PHASE_GC_MERGE, // garbage collection, commons, merging
  PHASE_SIZING,   // sizing and address assignment
  PHASE_WRITING,  // relocation and writing the output
  PHASE_LISTINGS, // map and cross-reference listings
  PHASE_COUNT
};

// Adds the wall time from its construction to its destruction to PHASE.
class phase_timer {
public:
  explicit phase_timer(link_phase phase);
  ~phase_timer();
  phase_timer(const phase_timer &) = delete;
  phase_timer &operator=(const phase_timer &) = delete;

private:
  link_phase phase_;
  int64_t start_;
};

// Prints one line per phase to the error stream, each prefixed by PROGRAM.
void print_phase_times(const char *program);
