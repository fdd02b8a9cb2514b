#include "vek/vekstats.h"

#include <cstdio>
#include <ctime>

#include "support/msgcat.h"

namespace {

int64_t phase_nanoseconds[PHASE_COUNT];

int64_t now_nanoseconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

} // namespace

phase_timer::phase_timer(link_phase phase) : phase_(phase), start_(now_nanoseconds()) {}

phase_timer::~phase_timer() {
  phase_nanoseconds[phase_] += now_nanoseconds() - start_;
}

void print_phase_times(const char *program) {
  static const char *const names[PHASE_COUNT] = {
      "opening and reading inputs",    "section mapping",        "garbage collection and merging",
      "sizing and address assignment", "relocation and writing", "listings"};
  for (int i = 0; i < PHASE_COUNT; i++) {
    int64_t micros = phase_nanoseconds[i] / 1000;
    std::fprintf(stderr, vek_text("%s: time in %s: %ld.%06ld\n"), program, vek_text(names[i]),
                 long(micros / 1000000), long(micros % 1000000));
  }
}
